// On POSIX the trusted roots are OpenSSL's default verify paths, so SSL_CERT_FILE and
// SSL_CERT_DIR keep working.
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "transport/TrustStore.h"

namespace ORQM {

bool LoadSystemRoots(X509_STORE* store) { return X509_STORE_set_default_paths(store) == 1; }

// The process's shared library, which the host and any later load of the module use
// as well: a clean-up here would leave it unable to start again. It stays.
void ReleaseTlsLibraryAtUnload() {}

}  // namespace ORQM
