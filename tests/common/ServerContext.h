// The TLS side of the test peers on bare sockets (RawServer, the CONNECT proxy's
// interceptor, the wire-fault server). Built into the proxy program too, which links
// nothing else of the test support.
#pragma once

#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace orqtest {

// A TLS server context that serves the chain in `certFile` with `keyFile`; null when
// either cannot be loaded. SSL_CTX_free ends it.
SSL_CTX* NewServerContext(const std::string& certFile, const std::string& keyFile);

}  // namespace orqtest
