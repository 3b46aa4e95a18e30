// The process-wide store of trusted roots, shared by every exchange's own TLS context.
#pragma once

#include <cstdint>

typedef struct x509_store_st X509_STORE;

namespace ORQM {

// A reference to the current store (the caller owns one reference and hands it on,
// e.g. to the TLS client, which frees it with its context), or null when the roots
// cannot be read. The store is built on first use and rebuilt once it is older than
// kTrustStoreMaxAgeMs, so roots added to or removed from the system are picked up.
X509_STORE* AcquireTrustStore();

constexpr uint32_t kTrustStoreMaxAgeMs = 60u * 60u * 1000u;

// Platform part: fills a new store from the system's trusted roots.
bool LoadSystemRoots(X509_STORE* store);

// Starts the TLS library for the module, once; call it before anything else of the
// library runs. The library then has no clean-up of its own at process exit: that
// clean-up would pull its state from under a handshake still running on the worker
// or on a host thread while the process ends. The system reclaims it instead.
void PrepareTlsLibrary();

// Platform part: hands what PrepareTlsLibrary started to the module's unload, where
// the library is the module's own.
void ReleaseTlsLibraryAtUnload();

}  // namespace ORQM
