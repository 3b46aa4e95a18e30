// Reading and checking the development service's CA for `orq dev trust`.
#include "DevTrust.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "DevClient.h"

namespace orqhost {

namespace {

using NamePtr = std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)>;

// The name as the service's DevPki writes it: O, then CN.
NamePtr DevCaName() {
    NamePtr name(X509_NAME_new(), &X509_NAME_free);
    if (!name) return name;
    // Length -1 takes the text up to its terminating zero; the last -1, 0 append the entry as a
    // new part of its own. The order of the two calls matters: a name with CN before O has another
    // encoding and compares as different.
    X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("ORQ development service"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("ORQ development CA"), -1, -1, 0);
    return name;
}

// Called with a null pointer to fill, the i2d encoder allocates the buffer itself, so the bytes
// are copied out and freed here. An empty string means the encoding failed, which ReadDevCa tests
// for.
template <typename T, int (*Encode)(const T*, unsigned char**)>
std::string Der(const T* value) {
    unsigned char* bytes = nullptr;
    const int length = Encode(value, &bytes);
    if (length <= 0) return "";
    std::string der(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
    OPENSSL_free(bytes);
    return der;
}

}  // namespace

std::string DevCaFile(const std::string& given) {
    if (!given.empty()) return given;
    const char* fromEnv = std::getenv("SSL_CERT_FILE");
    // A variable set to nothing counts as not set.
    if (fromEnv && *fromEnv) return fromEnv;
    return DefaultDevServiceCa();
}

std::string DevCaSubjectDer() {
    NamePtr name = DevCaName();
    return name ? Der<X509_NAME, i2d_X509_NAME>(name.get()) : "";
}

bool ReadDevCa(const std::string& path, DevCa& out, std::string& error) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = "cannot read " + path;
        return false;
    }
    // Reads the first certificate block of the file. The certificate has its own memory, so the
    // file can be closed before the result is looked at, on both outcomes.
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_X509(f, nullptr, nullptr, nullptr), &X509_free);
    std::fclose(f);
    if (!cert) {
        error = path + " holds no PEM certificate";
        return false;
    }
    NamePtr expected = DevCaName();
    // Checking the certificate as its own issuer holds when its issuer name matches its own
    // subject.
    const bool selfSigned = X509_check_issued(cert.get(), cert.get()) == X509_V_OK;
    if (!expected || X509_NAME_cmp(X509_get_subject_name(cert.get()), expected.get()) != 0 || !selfSigned ||
        X509_check_ca(cert.get()) < 1) {
        error = path + " is not the development service's CA (" + kDevCaSubject +
                "): orq trusts that one only; name the ca.pem of the service's state folder";
        return false;
    }
    out.der = Der<X509, i2d_X509>(cert.get());
    // Taken from the certificate and not from the expected name: X509_NAME_cmp ignores letter case
    // and extra spaces, so two equal names can still differ in their bytes.
    out.subjectDer = Der<X509_NAME, i2d_X509_NAME>(X509_get_subject_name(cert.get()));
    if (out.der.empty() || out.subjectDer.empty()) {
        error = "cannot encode the certificate of " + path;
        return false;
    }
    return true;
}

}  // namespace orqhost
