// The process-wide store of trusted roots, shared by every exchange's own TLS context.
#include "transport/TrustStore.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <mutex>

#include "support/Lifetime.h"
#include "support/platform/Platform.h"

namespace ORQM {

namespace {

// The cached store and the tick at which it was built. Exchanges take their own
// reference under the mutex, so a rebuild never frees a store that a handshake uses:
// the old store lives on until its last context lets go of it.
struct TrustCache {
    std::mutex mutex;
    X509_STORE* store = nullptr;
    uint32_t builtAt = 0;
    // At unload: contexts of finished exchanges have given their references back, so
    // this is the last one.
    ~TrustCache() { X509_STORE_free(store); }
};

TrustCache& Cache() {
    // Kept until the module unloads: a release from a host's global destructor, or an
    // exchange still running while the process ends, comes after the statics' end.
    static TrustCache* const cache = ZelLib::KeepUntilUnload(new TrustCache);
    return *cache;
}

// Signed difference: a store built by another thread after `now` was read counts as
// fresh, and the tick counter's wrap-around does not age a store.
bool IsFresh(uint32_t builtAt, uint32_t now) {
    return static_cast<int32_t>(now - builtAt) < static_cast<int32_t>(kTrustStoreMaxAgeMs);
}

}  // namespace

X509_STORE* AcquireTrustStore() {
    TrustCache& cache = Cache();
    const uint32_t now = ZelLib::platform::TickCount();
    {
        std::lock_guard<std::mutex> guard(cache.mutex);
        if (cache.store && IsFresh(cache.builtAt, now)) {
            X509_STORE_up_ref(cache.store);
            return cache.store;
        }
    }
    // Build outside the lock: reading the roots is the slow part, and exchanges that
    // still hold the old store must not wait for it.
    X509_STORE* fresh = X509_STORE_new();
    if (!fresh || !LoadSystemRoots(fresh)) {
        X509_STORE_free(fresh);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(cache.mutex);
    if (cache.store && IsFresh(cache.builtAt, now)) {
        // Another thread rebuilt it meanwhile; keep theirs.
        X509_STORE_free(fresh);
    } else {
        X509_STORE_free(cache.store);
        cache.store = fresh;
        cache.builtAt = now;
    }
    X509_STORE_up_ref(cache.store);
    return cache.store;
}

void PrepareTlsLibrary() {
    static const bool prepared = [] {
        const uint64_t options =
            OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS;
        if (OPENSSL_init_ssl(options, nullptr) != 1) {
            // The library starts itself again at its first use, as it would have anyway.
            return false;
        }
        ReleaseTlsLibraryAtUnload();
        return true;
    }();
    (void)prepared;
}

namespace {

// At load, before any other constructor that starts the library: the HTTP library's
// own start-up (a constructor of its shared object on POSIX, a static of the unit that
// includes it on Windows) would otherwise start it with the clean-up at exit. On POSIX
// the module is linked to be initialised before the objects loaded with it.
__attribute__((constructor(101))) void PrepareTlsLibraryAtLoad() { PrepareTlsLibrary(); }

}  // namespace

}  // namespace ORQM
