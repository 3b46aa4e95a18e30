// The TLS side of the test peers on bare sockets.
#include "common/ServerContext.h"

#include <openssl/ssl.h>

namespace orqtest {

SSL_CTX* NewServerContext(const std::string& certFile, const std::string& keyFile) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context && SSL_CTX_use_certificate_chain_file(context, certFile.c_str()) == 1 &&
        SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) == 1) {
        return context;
    }
    // Also reached when creation failed; freeing null does nothing.
    SSL_CTX_free(context);
    return nullptr;
}

}  // namespace orqtest
