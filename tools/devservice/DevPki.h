// The development service's own certificate authority and "localhost" certificate,
// made on first start in the state folder and reused while they stay valid.
#pragma once

#include <string>

namespace orqdev {

struct ServiceCertificates {
    std::string caFile;    // what clients trust (SSL_CERT_FILE)
    std::string certFile;  // the server's chain: its certificate, then the CA
    std::string keyFile;   // the server's private key, mode 0600
};

// Makes `folder` (mode 0700) when missing and fills it with a CA and a server
// certificate for localhost and 127.0.0.1, unless a complete, unexpired set is there.
// False with `error` set when a file cannot be written or a key cannot be made.
bool EnsureCertificates(const std::string& folder, ServiceCertificates& out, std::string& error);

}  // namespace orqdev
