// The development service's CA as `orq dev trust` reads it from the service's ca.pem:
// checked to be that CA (self-signed, a CA, the name the service gives its CA), so the
// command never turns into a way of trusting just any root.
#pragma once

#include <string>

namespace orqhost {

// The subject the development service gives its CA, as people see it.
constexpr const char* kDevCaSubject = "O=ORQ development service, CN=ORQ development CA";

struct DevCa {
    std::string der;         // the certificate
    std::string subjectDer;  // its subject name, as stores match it
};

// The file `orq dev trust` and `untrust` mean: `given` when not empty, else
// SSL_CERT_FILE, else the service's ca.pem in its default state folder on this
// machine; "" when none is known.
std::string DevCaFile(const std::string& given);
// False with `error` set when the file cannot be read or holds no development CA.
bool ReadDevCa(const std::string& path, DevCa& out, std::string& error);
// The subject name alone, for removing every copy of the CA (the service makes a new
// one when its state folder is new or the old CA expired).
std::string DevCaSubjectDer();

}  // namespace orqhost
