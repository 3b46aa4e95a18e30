// The CONNECT tunnel through an HTTP proxy that an https exchange takes when the
// user's settings name a proxy.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>

#include "transport/AnswerFraming.h"
#include "transport/ExchangeDeadline.h"
#include "transport/Proxy.h"
#include "transport/UrlParts.h"

namespace ORQM {

// How far a tunnel through a proxy got, for the cause line.
struct TunnelReport {
    bool up = false;      // the proxy said yes: what failed later failed inside the tunnel
    std::string problem;  // what the proxy answered instead, or that it did not
};

// The TLS client of an exchange with `service` through a tunnel of `proxy`, which
// notes in `report` how far the tunnel got.
std::unique_ptr<httplib::SSLClient> MakeTunnelClient(const UrlParts& service, const ProxyServer& proxy,
                                                     TunnelReport& report, ExchangeDeadline& deadline,
                                                     AnswerFraming& framing);

}  // namespace ORQM
