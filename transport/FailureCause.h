// The few words the failure line of an exchange that brought no answer gives as its
// cause, from what the HTTP and TLS libraries report.
#pragma once

#include <httplib.h>
#include <openssl/x509.h>

#include <string>

#include "transport/Tunnel.h"

namespace ORQM {

// The cause of an exchange that made no connection because its cut could not have
// reached it.
extern const char kNoRoomForTheCut[];

// What is known of an exchange that brought no answer.
struct FailureFacts {
    httplib::Error error = httplib::Error::Unknown;
    bool viaProxy = false;
    TunnelReport tunnel;
    bool socketMade = false;
    bool deadlinePassed = false;
    bool cutByCall = false;  // the request cycle's cancel or time limit cut it
    bool unwatched = false;  // a socket escaped the cut, and was closed before use
    long verifyFailure = X509_V_OK;
    unsigned long tlsError = 0;  // OpenSSL's first error of the exchange, 0 for none
};

// A few words on why, from what the HTTP and TLS libraries report. The library tells
// a refused connection from an unreachable peer only by a code it has already taken
// from the socket, so the two share one text.
std::string CauseOf(const FailureFacts& facts);

// Whether CauseOf names the certificate: the cases it checks before are not the
// certificate's fault.
bool RefusedCertificate(const FailureFacts& facts);

}  // namespace ORQM
