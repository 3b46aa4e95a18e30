// The cause of an exchange that brought no answer.
#include "transport/FailureCause.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "transport/ExchangeDeadline.h"
#include "transport/PeerVerification.h"

namespace ORQM {

const char kNoRoomForTheCut[] = "no handle left for the connection and its watchdog";

// A few words on why, from what the HTTP and TLS libraries report. The library tells
// a refused connection from an unreachable peer only by a code it has already taken
// from the socket, so the two share one text.
std::string CauseOf(const FailureFacts& facts) {
    if (facts.unwatched) {
        return kNoRoomForTheCut;
    }
    if (facts.cutByCall) {
        return "cut short by the host (a cancel or the call time limit)";
    }
    if (facts.deadlinePassed) {
        return "deadline of " + std::to_string(ORQM::AttemptDeadlineMs()) + " ms passed";
    }
    if (facts.viaProxy && !facts.tunnel.up) {
        if (!facts.tunnel.problem.empty()) {
            return facts.tunnel.problem;
        }
        switch (facts.error) {
            case httplib::Error::Success:
            case httplib::Error::Connection:
                return facts.socketMade ? "connection to the proxy refused or unreachable" : "proxy name lookup failed";
            case httplib::Error::ConnectionTimeout:
                return "connection to the proxy timed out";
            default:
                break;
        }
    }
    if (facts.verifyFailure != X509_V_OK) {
        return VerifyFailureCause(facts.verifyFailure);
    }
    switch (facts.error) {
        case httplib::Error::Success:
        case httplib::Error::Connection:
            return facts.socketMade ? "connection refused or unreachable" : "name lookup failed";
        case httplib::Error::ConnectionTimeout:
            return "connection timed out";
        case httplib::Error::Read:
            return "no complete answer (read error or time-out)";
        case httplib::Error::Write:
            return "connection lost while sending";
        case httplib::Error::SSLConnection: {
            // The peer offered a version below the minimum, or refused every version
            // offered: OpenSSL's own words for either say nothing of versions.
            const int code = facts.tlsError ? ERR_GET_REASON(facts.tlsError) : 0;
            if (code == SSL_R_UNSUPPORTED_PROTOCOL || code == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION) {
                return "TLS handshake failed (the service offers only TLS versions before 1.2, which are not accepted)";
            }
            const char* reason = facts.tlsError ? ERR_reason_error_string(facts.tlsError) : nullptr;
            return reason ? std::string("TLS handshake failed (") + reason + ")" : "TLS handshake failed";
        }
        case httplib::Error::SSLLoadingCerts:
        case httplib::Error::SSLServerVerification:
            return "certificate not trusted";
        default:
            return "error in the HTTP library (" + httplib::to_string(facts.error) + ")";
    }
}

// Whether CauseOf names the certificate: the cases it checks before are not the
// certificate's fault.
bool RefusedCertificate(const FailureFacts& facts) {
    if (facts.cutByCall || facts.deadlinePassed || (facts.viaProxy && !facts.tunnel.up)) {
        return false;
    }
    return facts.verifyFailure != X509_V_OK || facts.error == httplib::Error::SSLLoadingCerts ||
           facts.error == httplib::Error::SSLServerVerification;
}

}  // namespace ORQM
