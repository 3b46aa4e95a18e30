// On Windows the trusted roots are the system's "ROOT" store (which also shows the
// user's own roots), copied into OpenSSL's store once per rebuild.
#include "transport/TrustStore.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <wincrypt.h>

#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "support/Lifetime.h"
#include "support/ZelLog.h"
#include "support/platform/Platform.h"

namespace ORQM {

namespace {

// A folder below the system directory: only administrators can create it, so no
// user can slip roots in through it. Usually it does not exist, and then it adds
// nothing; it is there so the TLS client's per-context folder load finds its lookup
// already in place and leaves the shared store as it is.
std::string ProtectedCertFolder() {
    wchar_t system[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return std::string();
    }
    const std::wstring folder = std::wstring(system, length) + L"\\ORQPort-OpenSSL\\certs";
    return ZelLib::platform::Utf16ToUtf8(reinterpret_cast<const char16_t*>(folder.c_str()), folder.size());
}

const std::string& CertFolder() {
    static const std::string* const folder = ZelLib::KeepUntilUnload(new std::string(ProtectedCertFolder()));
    return *folder;
}

}  // namespace

bool LoadSystemRoots(X509_STORE* store) {
    const std::string& folder = CertFolder();
    if (folder.empty()) {
        return false;
    }
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (!lookup || X509_LOOKUP_add_dir(lookup, folder.c_str(), X509_FILETYPE_PEM) != 1) {
        return false;
    }

    HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
    if (!system) {
        return false;
    }
    size_t added = 0;
    PCCERT_CONTEXT context = nullptr;
    while ((context = CertEnumCertificatesInStore(system, context)) != nullptr) {
        const unsigned char* der = context->pbCertEncoded;
        X509* cert = d2i_X509(nullptr, &der, static_cast<long>(context->cbCertEncoded));
        if (!cert) {
            continue;  // one certificate OpenSSL cannot read does not spoil the rest
        }
        // A duplicate (the same root in the machine and the user store) is refused
        // by OpenSSL and changes nothing.
        if (X509_STORE_add_cert(store, cert) == 1) {
            ++added;
        }
        X509_free(cert);
    }
    CertCloseStore(system, 0);
    if (added == 0) {
        ZLOG_WARN("[WARN] no usable root certificates in the system store");
    }
    return true;
}

std::string TrustStoreFolder() { return CertFolder(); }

// The library is linked into the module: a host that unloads the module gets its
// memory back, and the next load starts a fresh copy.
void ReleaseTlsLibraryAtUnload() {
    ZelLib::AtModuleUnload([](void*) { OPENSSL_cleanup(); }, nullptr);
}

}  // namespace ORQM
