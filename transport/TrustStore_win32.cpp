// On Windows the trusted roots are the system's "ROOT" store (which also shows the
// user's own roots), copied into OpenSSL's store once per rebuild.
#include "transport/TrustStore.h"

#include <windows.h>
#include <wincrypt.h>

#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "support/Lifetime.h"
#include "support/Logger.h"

namespace ORQM {

bool LoadSystemRoots(X509_STORE* store) {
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

// The library is linked into the module: a host that unloads the module gets its
// memory back, and the next load starts a fresh copy.
void ReleaseTlsLibraryAtUnload() {
    ZelLib::AtModuleUnload([](void*) { OPENSSL_cleanup(); }, nullptr);
}

}  // namespace ORQM
