// The tunnel request, and the proxy's answer read without taking a byte past it.
#include "transport/Tunnel.h"

#include <chrono>

#include "support/platform/Platform.h"
#include "transport/BoundedClient.h"
#include "transport/HeaderLines.h"
#include "transport/HttpLibrarySeam.h"

namespace ORQM {

namespace {

// The most bytes of a proxy's answer to a tunnel request: a status line and a few
// headers are a few hundred.
constexpr size_t kTunnelAnswerLimit = 16 * 1024;

// Whether `head` ends with a blank line: CR LF, or LF alone as some proxies write.
bool EndsWithBlankLine(const std::string& head) {
    if (head.size() < 2 || head.back() != '\n') {
        return false;
    }
    const char before = head[head.size() - 2];
    return before == '\n' || (before == '\r' && head.size() >= 3 && head[head.size() - 3] == '\n');
}

// Reads the head of the proxy's next answer one byte at a time, so that nothing after
// it (the service's part of the TLS handshake) is taken off the socket; until `until`,
// and within kTunnelAnswerLimit for all the answers in `head`.
enum class HeadRead { kComplete, kClosed, kTooLong, kTimedOut };
HeadRead ReadAnswerHead(socket_t socket, std::chrono::steady_clock::time_point until, std::string& head) {
    const size_t start = head.size();
    while (head.size() < kTunnelAnswerLimit) {
        if (head.size() - start >= 3 && EndsWithBlankLine(head)) {
            return HeadRead::kComplete;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0 ||
            !ZelLib::platform::WaitReadable(static_cast<uintptr_t>(socket), static_cast<uint32_t>(left))) {
            return HeadRead::kTimedOut;
        }
        char c = 0;
        if (ReadFromSocket(socket, &c, 1) <= 0) {
            return HeadRead::kClosed;
        }
        head.push_back(c);
    }
    return HeadRead::kTooLong;
}

// The status of "HTTP/1.x NNN ...", 0 when the head does not start so.
int AnswerStatus(const std::string& head) {
    const auto digit = [&head](size_t i) { return head[i] >= '0' && head[i] <= '9'; };
    if (head.size() < 13 || head.compare(0, 7, "HTTP/1.") != 0 || !digit(7) || head[8] != ' ' || !digit(9) ||
        !digit(10) || !digit(11) || (head[12] != ' ' && head[12] != '\r' && head[12] != '\n')) {
        return 0;
    }
    return (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
}

// A TLS client whose connection is a CONNECT tunnel through an HTTP proxy; TLS then
// runs with the service exactly as on a direct connection (server name, chain and
// name checks, all for the service). The library's own proxy support is not used:
// while it reads the proxy's answer it holds the lock that the same thread takes
// again when that answer says "Connection: close", so such a proxy would hold the
// exchange for ever, past any deadline; it goes on to the handshake after a refusal
// other than 407; and it sends the proxy's credentials with the request inside the
// tunnel too, to the service. Here the tunnel request carries Host and the
// credentials only, never a header of the exchange.
class TunnelClient final : public BoundedClient<httplib::SSLClient> {
public:
    TunnelClient(const ORQM::UrlParts& service, const ORQM::ProxyServer& proxy, TunnelReport& report,
                 ExchangeDeadline& deadline, ORQM::AnswerFraming& framing)
        : BoundedClient<httplib::SSLClient>(deadline, framing, service.host, service.port),
          proxy_(proxy),
          target_(ORQM::Authority(service.host, service.port)),
          report_(report) {}

private:
    // The connection to the proxy is made as the library makes one (the same time-outs
    // and socket options, so the exchange's deadline cuts this socket too).
    bool Connect(socket_t& made, httplib::Error& error) override {
        if (!is_valid()) {
            return false;
        }
        const socket_t socket = ConnectTo(proxy_.host, proxy_.port, error);
        if (socket == INVALID_SOCKET || Unwatched(socket, error)) {
            return false;
        }
        if (!AskForTunnel(socket, error)) {
            CloseLibrarySocket(socket);
            return false;
        }
        made = socket;
        return true;
    }

    bool AskForTunnel(socket_t socket, httplib::Error& error) {
        if (!FitsOneHeaderLine(target_) || target_.find(' ') != std::string::npos) {
            report_.problem = "the service's host cannot be named in a tunnel request";
            error = httplib::Error::Connection;
            return false;
        }
        std::string request = "CONNECT " + target_ + " HTTP/1.1\r\nHost: " + target_ + "\r\n";
        if (proxy_.credentials) {
            const auto credentials = httplib::make_basic_authentication_header(proxy_.user, proxy_.password, true);
            request += credentials.first + ": " + credentials.second + "\r\n";
        }
        request += "\r\n";
        if (!SendAllOnSocket(socket, request)) {
            report_.problem = "connection to the proxy lost while asking for the tunnel";
            error = httplib::Error::Write;
            return false;
        }
        // The proxy answers once it has reached the service: as long as a connection may
        // take. Interim answers (1xx) before the final one are skipped.
        std::string head;
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(connection_timeout_sec_ * 1000 + connection_timeout_usec_ / 1000);
        int status = 0;
        while (status == 0) {
            const size_t start = head.size();
            const HeadRead read = ReadAnswerHead(socket, until, head);
            if (read != HeadRead::kComplete) {
                return TunnelAnswerFailed(read, error);
            }
            status = AnswerStatus(head.substr(start));
            if (status == 0) {
                report_.problem = "proxy's answer to the tunnel request unreadable";
                error = httplib::Error::Read;
                return false;
            }
            if (status / 100 == 1) {
                status = 0;
            }
        }
        if (status / 100 != 2) {
            if (status == 407) {
                report_.problem = !proxy_.credentials ? "proxy asks for credentials (HTTP 407)"
                                                      : "proxy refused the credentials (HTTP 407)";
            } else {
                report_.problem = "proxy refused the tunnel (HTTP " + std::to_string(status) + ")";
            }
            error = httplib::Error::Connection;
            return false;
        }
        report_.up = true;
        return true;
    }

    bool TunnelAnswerFailed(HeadRead read, httplib::Error& error) {
        switch (read) {
            case HeadRead::kClosed:
                report_.problem = "proxy closed the connection without answering the tunnel request";
                break;
            case HeadRead::kTooLong:
                report_.problem = "proxy's answer to the tunnel request too long";
                break;
            case HeadRead::kTimedOut:
            case HeadRead::kComplete:
                report_.problem = "proxy did not answer the tunnel request in time";
                break;
        }
        error = httplib::Error::Read;
        return false;
    }

    const ORQM::ProxyServer proxy_;
    const std::string target_;
    TunnelReport& report_;
};

}  // namespace

std::unique_ptr<httplib::SSLClient> MakeTunnelClient(const UrlParts& service, const ProxyServer& proxy,
                                                     TunnelReport& report, ExchangeDeadline& deadline,
                                                     AnswerFraming& framing) {
    return std::make_unique<TunnelClient>(service, proxy, report, deadline, framing);
}

}  // namespace ORQM
