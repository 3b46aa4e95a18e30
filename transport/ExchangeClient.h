// The HTTP library's client of one exchange: made for its way (direct or through a
// tunnel, plain or TLS), set up for its deadline, and collecting its body within the
// limit.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>

#include "transport/AnswerFraming.h"
#include "transport/ExchangeDeadline.h"
#include "transport/ExchangeGate.h"
#include "transport/Proxy.h"
#include "transport/Tunnel.h"
#include "transport/UrlParts.h"

namespace ORQM {

// Builds the client of one exchange: through `proxy` when there is one. A TLS client
// gets its own context with full verification against the shared roots; null when
// the roots cannot be had, so the exchange fails as a verification failure would,
// never unverified.
std::unique_ptr<httplib::ClientImpl> MakeClient(const ORQM::UrlParts& parts, const ORQM::ProxyServer* proxy,
                                                TunnelReport& tunnel, long* verifyFailure,
                                                ORQM::AnswerFraming& framing, ExchangeDeadline& deadline);

// Collects the body into `received`, and refuses it (setting `overLimit`) as soon as
// it is known to pass the body limit: by its announced length before any of it is
// read, else when the bytes that arrive pass the limit. Tells `framing` how the body
// is framed once the head is in.
void ReadBodyWithinLimit(httplib::Request& request, std::string& received, bool& overLimit,
                         ORQM::AnswerFraming& framing);

// What every client is asked for besides its connection.
void SetUpExchange(httplib::ClientImpl& client, ExchangeDeadline& deadline, ORQM::ExchangeTicket& ticket);

}  // namespace ORQM
