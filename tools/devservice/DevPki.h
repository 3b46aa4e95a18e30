// The development service's own certificate authority and "localhost" certificate,
// made on first start in the state folder and reused while they stay valid.
#pragma once

#include <string>

namespace orqdev {

struct ServiceCertificates {
    std::string caFile;    // what clients trust (SSL_CERT_FILE)
    std::string certFile;  // the server's chain: its certificate, then the CA
    std::string keyFile;   // the server's private key, mode 0600
    // A certificate of the same CA for another host name, with its key: shown on
    // demand, so a client can rehearse meeting a host that is not the one it asked for.
    std::string otherHostCertFile;
    std::string otherHostKeyFile;
};

// Makes `folder` and its missing parents (mode 0700) and fills it with a CA, a server
// certificate for localhost and 127.0.0.1 and one for another host, unless a
// complete, unexpired set is there. Refuses (false, `error` saying why and what to
// do) a folder or file of the set that belongs to another user or that other users
// can write, and a key they can read; false too when a file cannot be written or a
// key cannot be made.
bool EnsureCertificates(const std::string& folder, ServiceCertificates& out, std::string& error);

}  // namespace orqdev
