// The client of one exchange, made and set up.
#include "transport/ExchangeClient.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "transport/AnswerBounds.h"
#include "transport/BoundedClient.h"
#include "transport/PeerVerification.h"

namespace ORQM {

namespace {

// Whether the library reads the body as chunked: by the first Transfer-Encoding, as it
// does.
bool IsChunked(const httplib::Response& response) {
    const std::string coding = response.get_header_value("Transfer-Encoding");
    static const char kChunked[] = "chunked";
    return coding.size() == sizeof(kChunked) - 1 &&
           std::equal(coding.begin(), coding.end(), kChunked, [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

}  // namespace

std::unique_ptr<httplib::ClientImpl> MakeClient(const ORQM::UrlParts& parts, const ORQM::ProxyServer* proxy,
                                                TunnelReport& tunnel, long* verifyFailure,
                                                ORQM::AnswerFraming& framing, ExchangeDeadline& deadline) {
    std::unique_ptr<httplib::ClientImpl> made;
    if (!parts.secure) {
        made = std::make_unique<BoundedClient<httplib::ClientImpl>>(deadline, framing, parts.host, parts.port);
    } else {
        std::unique_ptr<httplib::SSLClient> client =
            proxy ? std::unique_ptr<httplib::SSLClient>(
                        MakeTunnelClient(parts, *proxy, tunnel, deadline, framing))
                  : std::make_unique<BoundedClient<httplib::SSLClient>>(deadline, framing, parts.host, parts.port);
        if (!VerifyPeerOf(*client, parts.host, verifyFailure, deadline)) {
            return nullptr;
        }
        made = std::move(client);
    }
    // No Accept-Encoding goes out, so a compressed answer is not what was asked for:
    // it stays as it came (and is no JSON), instead of being inflated without bound.
    made->set_decompress(false);
    return made;
}

void ReadBodyWithinLimit(httplib::Request& request, std::string& received, bool& overLimit,
                         ORQM::AnswerFraming& framing) {
    request.response_handler = [&overLimit, &framing](const httplib::Response& response) {
        framing.BodyStarts(IsChunked(response));
        if (response.has_header("Content-Length")) {
            const std::string announced = response.get_header_value("Content-Length");
            if (std::strtoull(announced.c_str(), nullptr, 10) > ORQM::kAnswerBodyLimit) {
                overLimit = true;
                return false;
            }
        }
        return true;
    };
    request.content_receiver = [&received, &overLimit](const char* data, size_t length, uint64_t, uint64_t) {
        if (length > ORQM::kAnswerBodyLimit - received.size()) {
            overLimit = true;
            return false;
        }
        received.append(data, length);
        return true;
    };
}

void SetUpExchange(httplib::ClientImpl& client, ExchangeDeadline& deadline, ORQM::ExchangeTicket& ticket) {
    // The callers percent-encoded what they inserted: the target goes out as built.
    client.set_url_encode(false);
    // A request is written in pieces (the head, then the body; over TLS right after the
    // handshake's last message): with Nagle's algorithm each piece after the first
    // waits for the peer to acknowledge the one before, a round trip per exchange.
    // The tunnel's socket is made with the same setting.
    client.set_tcp_nodelay(true);
    const uint32_t connectMs = std::min({ORQM::kConnectTimeoutMs, ORQM::AttemptDeadlineMs(), deadline.MsLeft()});
    client.set_connection_timeout(std::chrono::milliseconds(connectMs));
    client.set_socket_options([&deadline, &ticket](socket_t socket) {
        ticket.Watch(deadline.Track(static_cast<uintptr_t>(socket)));
    });
}

}  // namespace ORQM
