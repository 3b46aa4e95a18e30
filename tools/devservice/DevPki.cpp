// The development service's certificate authority and "localhost" certificate, made
// on first start in the state folder and reused while valid.
#include "DevPki.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace orqdev {

namespace {

struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct KeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

constexpr long kCaDays = 3650;
constexpr long kServerDays = 397;
constexpr const char* kOtherHostName = "other-host.invalid";

bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    const bool added = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return added;
}

// A random 64-bit serial: certificates made again after a reset must not repeat the
// serial of an earlier CA that a client may still hold.
bool SetRandomSerial(X509* cert) {
    BIGNUM* bn = BN_new();
    if (!bn) return false;
    bool ok = BN_rand(bn, 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
              BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
    BN_free(bn);
    return ok;
}

// Signed by `issuerCert`/`issuerKey`, or by itself when they are null.
CertPtr Issue(EVP_PKEY* key, const char* commonName, bool isCa, long days, X509* issuerCert, EVP_PKEY* issuerKey,
              const std::string& altNames) {
    CertPtr cert(X509_new());
    if (!cert || !SetRandomSerial(cert.get())) return nullptr;
    X509_set_version(cert.get(), 2);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 86400L);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("ORQ development service"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509* signer = issuerCert ? issuerCert : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    bool ok = true;
    if (isCa) {
        ok = AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
             AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
             AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
             AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
             AddExtension(cert.get(), signer, NID_subject_alt_name, altNames.c_str());
    }
    ok = ok && AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuerCert) ok = ok && AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (!ok || !X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256())) return nullptr;
    return cert;
}

// Opens for writing with `mode` from the start, so a key never exists with wider
// permissions, not even for a moment; a name that is there again (or is a link) when
// the file is made is refused rather than followed.
FILE* OpenForWrite(const std::string& path, mode_t mode) {
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return nullptr;
    FILE* f = ::fdopen(fd, "wb");
    if (!f) ::close(fd);
    return f;
}

bool WriteCerts(const std::string& path, std::initializer_list<X509*> certs) {
    FILE* f = OpenForWrite(path, 0644);
    if (!f) return false;
    bool ok = true;
    for (X509* c : certs) ok = ok && PEM_write_X509(f, c) == 1;
    return std::fclose(f) == 0 && ok;
}

bool WriteKey(const std::string& path, EVP_PKEY* key) {
    FILE* f = OpenForWrite(path, 0600);
    if (!f) return false;
    const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return std::fclose(f) == 0 && ok;
}

CertPtr ReadCert(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return nullptr;
    CertPtr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return cert;
}

KeyPtr ReadKey(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return nullptr;
    KeyPtr key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return key;
}

// Usable when every file is there, each key matches its certificate, both server
// certificates verify against the CA and none expires within a day.
bool ExistingSetUsable(const ServiceCertificates& files) {
    CertPtr ca = ReadCert(files.caFile);
    if (!ca) return false;
    const time_t soon = time(nullptr) + 86400;
    if (X509_cmp_time(X509_get0_notAfter(ca.get()), const_cast<time_t*>(&soon)) <= 0) return false;
    EVP_PKEY* caKey = X509_get0_pubkey(ca.get());
    if (!caKey) return false;
    for (const auto& pair : {std::make_pair(files.certFile, files.keyFile),
                             std::make_pair(files.otherHostCertFile, files.otherHostKeyFile)}) {
        CertPtr cert = ReadCert(pair.first);
        KeyPtr key = ReadKey(pair.second);
        if (!cert || !key || X509_check_private_key(cert.get(), key.get()) != 1) return false;
        if (X509_cmp_time(X509_get0_notAfter(cert.get()), const_cast<time_t*>(&soon)) <= 0) return false;
        if (X509_verify(cert.get(), caKey) != 1) return false;
    }
    return true;
}

std::string ModeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Makes `folder` and every missing folder above it; the ones made here are 0700.
bool MakeFolders(const std::string& folder, std::string& error) {
    for (size_t pos = 1; pos <= folder.size(); ++pos) {
        if (pos != folder.size() && folder[pos] != '/') continue;
        const std::string part = folder.substr(0, pos);
        if (::mkdir(part.c_str(), 0700) == 0 || errno == EEXIST) continue;
        error = "cannot create state folder " + part + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Another user who can write the folder or a file of the set could have planted a
// CA of their own, which the service would then print for the user to trust; a key
// others can read is no longer the service's own. Such a state is refused, never
// repaired: the user decides what to do with what is there.
bool StateFolderIsPrivate(const std::string& folder, std::string& error) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "state folder " + folder + " is not a folder";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        error = "state folder " + folder + " belongs to another user (uid " + std::to_string(st.st_uid) +
                "); use a folder of your own with --state";
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        error = "state folder " + folder + " can be written by other users (mode " + ModeText(st.st_mode) +
                "); remove it, or make it private with chmod 700, and start again";
        return false;
    }
    return true;
}

bool StateFileIsPrivate(const std::string& path, bool secret, std::string& error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;  // made below
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + " is not a plain file (a link or a folder); remove it and start again";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        error = path + " belongs to another user (uid " + std::to_string(st.st_uid) + "); remove it and start again";
        return false;
    }
    const mode_t shared = secret ? (S_IRWXG | S_IRWXO) : (S_IWGRP | S_IWOTH);
    if (st.st_mode & shared) {
        error = path + (secret ? " can be read or written by other users" : " can be written by other users") +
                " (mode " + ModeText(st.st_mode) + "); remove it and start again";
        return false;
    }
    return true;
}

}  // namespace

bool EnsureCertificates(const std::string& folder, ServiceCertificates& out, std::string& error) {
    if (folder.empty()) {
        error = "no state folder given";
        return false;
    }
    if (!MakeFolders(folder, error) || !StateFolderIsPrivate(folder, error)) return false;
    out.caFile = folder + "/ca.pem";
    out.certFile = folder + "/server.pem";
    out.keyFile = folder + "/server.key";
    out.otherHostCertFile = folder + "/other-host.pem";
    out.otherHostKeyFile = folder + "/other-host.key";
    if (!StateFileIsPrivate(out.caFile, false, error) || !StateFileIsPrivate(out.certFile, false, error) ||
        !StateFileIsPrivate(out.keyFile, true, error) || !StateFileIsPrivate(out.otherHostCertFile, false, error) ||
        !StateFileIsPrivate(out.otherHostKeyFile, true, error)) {
        return false;
    }
    if (ExistingSetUsable(out)) return true;

    KeyPtr caKey(EVP_EC_gen("P-256"));
    KeyPtr serverKey(EVP_EC_gen("P-256"));
    KeyPtr otherKey(EVP_EC_gen("P-256"));
    if (!caKey || !serverKey || !otherKey) {
        error = "key generation failed";
        return false;
    }
    CertPtr ca = Issue(caKey.get(), "ORQ development CA", true, kCaDays, nullptr, nullptr, "");
    CertPtr server = ca ? Issue(serverKey.get(), "localhost", false, kServerDays, ca.get(), caKey.get(),
                                "DNS:localhost,IP:127.0.0.1")
                        : nullptr;
    // Trusted, but for a name no client asks for: what a client meets when it reaches
    // another host than the one it meant.
    CertPtr other = ca ? Issue(otherKey.get(), kOtherHostName, false, kServerDays, ca.get(), caKey.get(),
                               "DNS:" + std::string(kOtherHostName))
                       : nullptr;
    if (!ca || !server || !other) {
        error = "certificate signing failed";
        return false;
    }
    // The CA's key is not kept: a fresh set is made whenever the old one is unusable,
    // so nothing can ever sign with it again.
    if (!WriteKey(out.keyFile, serverKey.get()) || !WriteCerts(out.certFile, {server.get(), ca.get()}) ||
        !WriteKey(out.otherHostKeyFile, otherKey.get()) || !WriteCerts(out.otherHostCertFile, {other.get(), ca.get()}) ||
        !WriteCerts(out.caFile, {ca.get()})) {
        error = "cannot write certificates into " + folder + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace orqdev
