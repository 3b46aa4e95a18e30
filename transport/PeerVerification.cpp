// The peer's certificate and host name, checked during the handshake by OpenSSL.
#include "transport/PeerVerification.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "transport/TrustStore.h"

namespace ORQM {

namespace {

// The first verification failure of a client's handshake, kept on its context: the
// library frees the connection, and with it OpenSSL's verify result, before the
// exchange returns (its own copy of the result is kept only when its own checks run,
// and they stay off).
int VerifyFailureIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// The exchange's deadline, kept on the client's context beside the failure.
int DeadlineIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int NoteVerifyFailure(int preverified, X509_STORE_CTX* store) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    // A cut may come before the socket's connect has begun, which a shutdown does not
    // stop (the watchdog's next cut does): failing the handshake here makes sure that
    // an exchange cut by then sends no request.
    auto* deadline = ssl ? static_cast<ExchangeDeadline*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), DeadlineIndex()))
                         : nullptr;
    if (deadline && deadline->Passed()) {
        return 0;
    }
    if (!preverified) {
        auto* first = ssl ? static_cast<long*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), VerifyFailureIndex()))
                          : nullptr;
        if (first && *first == X509_V_OK) {
            *first = X509_STORE_CTX_get_error(store);
        }
    }
    return preverified;
}

// The certificate must name `host`: OpenSSL's own check, which takes the subject
// alternative names, and the common name only when there is no DNS name among them;
// it ignores letter case and takes a wildcard only as the whole left-most label of a
// name with two labels more. An address literal matches only an address entry. The
// check runs inside the chain verification, so a mismatch fails the handshake as an
// untrusted chain does.
bool RequireHostName(SSL_CTX* context, const std::string& host, long* verifyFailure, ExchangeDeadline& deadline) {
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    std::string literal = host;
    if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') {
        literal = literal.substr(1, literal.size() - 2);
    }
    if (X509_VERIFY_PARAM_set1_ip_asc(param, literal.c_str()) != 1 &&
        X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) != 1) {
        return false;
    }
    if (SSL_CTX_set_ex_data(context, VerifyFailureIndex(), verifyFailure) != 1 ||
        SSL_CTX_set_ex_data(context, DeadlineIndex(), &deadline) != 1) {
        return false;
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, &NoteVerifyFailure);
    return true;
}

}  // namespace

bool VerifyPeerOf(httplib::SSLClient& client, const std::string& host, long* verifyFailure,
                  ExchangeDeadline& deadline) {
    X509_STORE* roots = ORQM::AcquireTrustStore();
    if (!roots || !client.is_valid()) {
        if (roots) {
            X509_STORE_free(roots);
        }
        return false;
    }
    client.set_ca_cert_store(roots);  // takes our reference
    // TLS 1.0 and 1.1 are deprecated (RFC 8996): the handshake offers 1.2 and 1.3 only.
    if (SSL_CTX_set_min_proto_version(client.ssl_context(), TLS1_2_VERSION) != 1) {
        return false;
    }
    // The library's own check of names compares case-sensitively and takes the
    // common name beside the alternative names; it stays off, and the context
    // verifies chain and name during the handshake instead.
    client.enable_server_certificate_verification(false);
    return RequireHostName(client.ssl_context(), host, verifyFailure, deadline);
}

std::string VerifyFailureCause(long failure) {
    const std::string detail = X509_verify_cert_error_string(failure);
    switch (failure) {
        case X509_V_ERR_HOSTNAME_MISMATCH:
            return "host name mismatch";
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return "host name mismatch (" + detail + ")";
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return "certificate not valid now (" + detail + ")";
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED:
        case X509_V_ERR_CERT_REJECTED:
        case X509_V_ERR_INVALID_CA:
            return "certificate not trusted (" + detail + ")";
        default:
            return "certificate rejected (" + detail + ")";
    }
}

}  // namespace ORQM
