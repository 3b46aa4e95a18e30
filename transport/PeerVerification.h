// The checks that the peer of a TLS exchange is the service it names, and the words for
// a peer that fails them.
#pragma once

#include <httplib.h>

#include <string>

#include "transport/ExchangeDeadline.h"

namespace ORQM {

// Sets `client` up to verify its peer during the handshake, against the shared roots,
// with TLS 1.2 at least and the certificate naming `host`; the first failure of the
// chain is kept at `verifyFailure`, and a handshake `deadline` has cut fails. False
// when that cannot be done (the roots cannot be had): the client must then not be
// used, so the exchange fails as a verification failure would, never unverified.
bool VerifyPeerOf(httplib::SSLClient& client, const std::string& host, long* verifyFailure,
                  ExchangeDeadline& deadline);

// The cause line's words for OpenSSL's verification `failure`.
std::string VerifyFailureCause(long failure);

}  // namespace ORQM
