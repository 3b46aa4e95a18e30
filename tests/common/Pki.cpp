// The test PKI: keys and certificates made at run time, so nothing committed expires.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "common/Fixtures.h"

namespace orqtest {

namespace {

// Plain owning pointers without a destructor: copies share the same objects, so exactly one of
// them goes to Free.
struct Issued {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
};

EVP_PKEY* NewKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) throw std::runtime_error("key generation failed");
    return key;
}

// Adds one extension written in OpenSSL's configuration syntax. The context supplies both
// certificates, because some values are computed from them: "hash" digests the subject's public
// key and "keyid" copies the issuer's key identifier.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("extension failed");
    // The certificate takes its own copy, placed after the existing extensions, so `ext` is freed
    // here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Issues a certificate for `commonName` (with `altNames` when given), signed by
// `issuer` (itself when null), valid from `fromDays` to `toDays` relative to now.
Issued Issue(const char* commonName, const char* altNames, const Issued* issuer, bool isCa, long fromDays,
             long toDays) {
    // Counts up across all calls in the process, so certificates from one CA don't share a serial
    // number within a run.
    static long serial = 1;
    Issued out;
    out.key = NewKey();
    out.cert = X509_new();
    // The field counts from zero: 2 means version 3, the one that allows extensions.
    X509_set_version(out.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial++);
    // Days become seconds from now: -1 and 30 give a certificate valid since yesterday and for 30
    // more days, -30 and -1 one that ran out yesterday.
    X509_gmtime_adj(X509_getm_notBefore(out.cert), fromDays * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(out.cert), toDays * 86400L);
    // Must come before the subject key identifier is added, which is a hash of this key.
    X509_set_pubkey(out.cert, out.key);
    X509_NAME* name = X509_get_subject_name(out.cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("ORQPort tests"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                               0);
    X509* signerCert = issuer ? issuer->cert : out.cert;
    EVP_PKEY* signerKey = issuer ? issuer->key : out.key;
    // A self-signed certificate copies its own subject here, so the subject's entries must already
    // be in place.
    X509_set_issuer_name(out.cert, X509_get_subject_name(signerCert));
    if (isCa) {
        AddExtension(out.cert, signerCert, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(out.cert, signerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(out.cert, signerCert, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(out.cert, signerCert, NID_ext_key_usage, "serverAuth");
    }
    // Every certificate gets one, the CA included: the authority key identifier of a certificate
    // it signs is copied from it, and "always" makes a missing one an error.
    AddExtension(out.cert, signerCert, NID_subject_key_identifier, "hash");
    if (issuer) {
        // Every CA made here has the same name; the key identifier lets a trust store
        // that holds several of them pick the one that signed.
        AddExtension(out.cert, signerCert, NID_authority_key_identifier, "keyid:always");
    }
    if (altNames) {
        // Clients that find DNS names here match the host against them and not against the common
        // name.
        AddExtension(out.cert, signerCert, NID_subject_alt_name, altNames);
    }
    // Signing comes last because the signature covers all the fields and extensions set above.
    if (!X509_sign(out.cert, signerKey, EVP_sha256())) throw std::runtime_error("signing failed");
    return out;
}

// Writes whichever of the two is not null and replaces an existing file. The key is stored without
// a passphrase, so it can be loaded without a prompt.
void WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path);
    if (cert) PEM_write_X509(f, cert);
    if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

// Both calls accept null, so a half-filled Issued can be passed too.
void Free(Issued& i) {
    X509_free(i.cert);
    EVP_PKEY_free(i.key);
}

}  // namespace

// The folder must exist, or the first write throws. The CA is made first because it signs all the
// others but the self-signed one.
Pki MakePki(const std::string& folder) {
    Pki pki;
    pki.folder = folder;
    Issued ca = Issue("ORQPort test CA", nullptr, nullptr, true, -1, 30);
    Issued server = Issue("localhost", "DNS:localhost,IP:127.0.0.1", &ca, false, -1, 30);
    Issued self = Issue("localhost", "DNS:localhost,IP:127.0.0.1", nullptr, false, -1, 30);
    Issued wrong = Issue("other.invalid", "DNS:other.invalid", &ca, false, -1, 30);
    Issued expired = Issue("localhost", "DNS:localhost,IP:127.0.0.1", &ca, false, -30, -1);
    pki.caCert = folder + "/ca.pem";
    pki.caKey = folder + "/ca.key";
    WritePem(pki.caCert, ca.cert, nullptr);
    WritePem(pki.caKey, nullptr, ca.key);
    auto both = [&](const char* stem, Issued& i, std::string& cert, std::string& key) {
        cert = folder + "/" + stem + ".crt";
        key = folder + "/" + stem + ".key";
        WritePem(cert, i.cert, nullptr);
        WritePem(key, nullptr, i.key);
    };
    both("server", server, pki.serverCert, pki.serverKey);
    both("selfsigned", self, pki.selfSignedCert, pki.selfSignedKey);
    both("wronghost", wrong, pki.wrongHostCert, pki.wrongHostKey);
    both("expired", expired, pki.expiredCert, pki.expiredKey);
    // The Pki keeps only paths, so the objects can go once their files are written; IssueFromCa
    // reads the CA back from disk.
    for (Issued* i : {&ca, &server, &self, &wrong, &expired}) Free(*i);
    return pki;
}

// The stem decides the file names: reusing one, such as "server", replaces that certificate and
// key.
CertFiles IssueFromCa(const Pki& pki, const std::string& stem, const char* commonName, const char* altNames) {
    Issued ca;
    FILE* f = std::fopen(pki.caCert.c_str(), "rb");
    if (f) {
        ca.cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
        std::fclose(f);
    }
    f = std::fopen(pki.caKey.c_str(), "rb");
    if (f) {
        ca.key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        std::fclose(f);
    }
    // Either file missing or unreadable ends here; Free releases the half that was loaded.
    if (!ca.cert || !ca.key) {
        Free(ca);
        throw std::runtime_error("cannot read the CA of " + pki.folder);
    }
    Issued issued = Issue(commonName, altNames, &ca, false, -1, 30);
    CertFiles out{pki.folder + "/" + stem + ".crt", pki.folder + "/" + stem + ".key"};
    WritePem(out.cert, issued.cert, nullptr);
    WritePem(out.key, nullptr, issued.key);
    Free(issued);
    Free(ca);
    return out;
}

}  // namespace orqtest
