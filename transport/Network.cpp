// One HTTP(S) exchange per CHttp object.
#include "transport/Network.h"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "support/CallBounds.h"
#include "support/Text.h"
#include "support/platform/Platform.h"
#include "transport/AnswerFraming.h"
#include "transport/AnswerStreams.h"
#include "transport/ExchangeGate.h"
#include "transport/Proxy.h"
#include "transport/TrustStore.h"

namespace ORQM {

bool CrackUrl(const char* url, UrlParts& out) {
    ZelLib::platform::UrlComponents parts;
    if (url && *url && ZelLib::platform::SplitUrl(url, parts)) {
        out.host = parts.host;
        out.port = parts.port;
        out.path = parts.path + parts.extra;
        out.secure = parts.isHttps;
        return true;
    }
    ZLOG_ERROR("[EROR] CrackUrl failed [%s]", url ? ZelLib::LogSafe(url).c_str() : "none");
    return false;
}

namespace {
std::atomic<uint32_t> g_attemptDeadlineMs{kAttemptDeadlineMs};
std::atomic<SocketObserver> g_socketObserver{nullptr};
}  // namespace

void SetAttemptDeadlineMs(uint32_t ms) { g_attemptDeadlineMs = ms ? ms : kAttemptDeadlineMs; }

void SetSocketObserver(SocketObserver observer) { g_socketObserver = observer; }

}  // namespace ORQM

namespace {

// Bounds one exchange in all. The library's own time-outs bound each single wait, so
// a peer that sends a byte now and then would hold the exchange for as long as it
// likes; at the deadline a watchdog thread shuts down every socket the client made,
// which fails whatever the client is blocked in. A socket whose connect() has not
// begun yet ignores a shutdown, so once the deadline has passed the watchdog repeats
// the cut until the exchange has ended. The request cycle the exchange belongs to
// (`call`, null outside one) brings its own end: the host's cancel, and the calling
// thread's time limit when that comes first; either cuts the sockets the same way.
// The cut goes through one hold, reserved before any socket is made: an exchange whose
// hold cannot be had makes no connection, and one whose hold cannot take its socket
// sends nothing on it, since nothing could end it but the peer (a byte now and then
// keeps every single wait alive).
// Real time: a test clock that makes retry pauses instant must not make exchanges
// expire.
class ExchangeDeadline final : private ZelLib::ICancelListener {
public:
    ExchangeDeadline(std::chrono::milliseconds limit, const ZelLib::CallBounds* call)
        : call_(call),
          callEndsFirst_(call && call->HasDeadline() && call->Deadline() < std::chrono::steady_clock::now() + limit),
          deadline_(callEndsFirst_ ? call->Deadline() : std::chrono::steady_clock::now() + limit),
          hold_(ReserveHold()),
          subscription_(*this),
          watchdog_([this] { Watch(); }) {}

    ~ExchangeDeadline() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
        watchdog_.join();
    }

    ExchangeDeadline(const ExchangeDeadline&) = delete;
    ExchangeDeadline& operator=(const ExchangeDeadline&) = delete;

    // Whether the cut has what it needs: false when the hold could not be reserved,
    // and the exchange must not begin.
    bool Armed() const { return hold_ != nullptr; }

    // For every socket the client creates, on the exchange's thread, inside the
    // library, which must see no exception here (it would lose the socket), before the
    // socket connects. Returns the hold on the socket, for the exchange's ticket to
    // share; null when the hold could not take it, and the client then closes the
    // socket before anything is sent on it (Unwatched).
    std::shared_ptr<ZelLib::platform::SocketHold> Track(uintptr_t socket) noexcept {
        ++socketsMade_;
        if (!hold_ || !hold_->Take(socket)) {
            unwatched_ = true;
            return nullptr;
        }
        if (const ORQM::SocketObserver observer = ORQM::g_socketObserver.load()) {
            observer(socket);
        }
        std::lock_guard<std::mutex> guard(mutex_);
        if (expired_) {
            hold_->ShutDown();
        }
        return hold_;
    }

    // Whether a socket of the exchange escaped the cut (on the exchange's thread only).
    bool Unwatched() const { return unwatched_; }

    // Whether the deadline has cut the exchange short.
    bool Passed() {
        std::lock_guard<std::mutex> guard(mutex_);
        return expired_;
    }
    // Whether the cut came from the request cycle (a cancel, or its time limit) rather
    // than the exchange's own deadline.
    bool CutByCall() {
        std::lock_guard<std::mutex> guard(mutex_);
        return expired_ && (cancelled_ || callEndsFirst_);
    }
    // The real milliseconds left before the deadline, at least 1.
    uint32_t MsLeft() const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ -
                                                                                std::chrono::steady_clock::now());
        return left.count() > 1 ? static_cast<uint32_t>(std::min<long long>(left.count(), UINT32_MAX)) : 1;
    }
    // Sockets the client made (on the exchange's thread only): none means the name
    // of the peer did not resolve.
    size_t SocketsMade() const { return socketsMade_; }

private:
    static constexpr std::chrono::milliseconds kRecut{100};

    static std::shared_ptr<ZelLib::platform::SocketHold> ReserveHold() noexcept {
        try {
            return ZelLib::platform::ReserveSocketHold();
        } catch (const std::bad_alloc&) {
            return nullptr;  // the shared count could not be had; the hold is gone again
        }
    }

    // On the cancelling thread, under the cancel registry's lock.
    void CallsCancelled() override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            cancelled_ = call_ && call_->CancelApplies();
        }
        changed_.notify_all();
    }

    void Watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        // A cancel between the cycle's start and this exchange's subscription.
        if (call_ && call_->CancelApplies()) {
            cancelled_ = true;
        }
        if (changed_.wait_until(lock, deadline_, [this] { return ended_ || cancelled_; }) && ended_) {
            return;
        }
        expired_ = true;
        do {
            if (hold_) {
                hold_->ShutDown();
            }
        } while (!changed_.wait_for(lock, kRecut, [this] { return ended_; }));
    }

    const ZelLib::CallBounds* const call_;
    const bool callEndsFirst_;
    const std::chrono::steady_clock::time_point deadline_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
    bool expired_ = false;
    bool cancelled_ = false;
    size_t socketsMade_ = 0;
    bool unwatched_ = false;
    // Holds each socket of the exchange in turn (the library makes the next only once
    // it has closed the one before). Shared with the exchange's ticket, which may
    // outlive this deadline.
    const std::shared_ptr<ZelLib::platform::SocketHold> hold_;
    ZelLib::CancelSubscription subscription_;  // after what CallsCancelled touches
    std::thread watchdog_;  // last: it starts at construction and uses the members above
};

// The library writes each header as "name: value" and a line end, taking both texts
// as C strings: a CR or LF would end the line early and start a header of the
// peer's choosing, a NUL would cut the text short.
bool FitsOneHeaderLine(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

bool HeadersAreSafe(const HeaderMap* headers) {
    if (headers) {
        for (const auto& h : *headers) {
            if (!FitsOneHeaderLine(h.first) || !FitsOneHeaderLine(h.second)) {
                return false;
            }
        }
    }
    return true;
}

httplib::Headers ToHeaders(const HeaderMap* headers) {
    httplib::Headers out;
    if (headers) {
        for (const auto& h : *headers) {
            out.emplace(h.first, h.second);
        }
    }
    return out;
}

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

// A client of the library whose answers are read through a BoundedStream, so that no
// line of a head reaches the library's parsing past its bound. The stream under it is
// made as the library makes its own: of the socket with the client's time-outs, and
// for TLS of the connection's SSL. A connection the exchange's deadline does not hold
// is closed before a byte goes out on it.
template <class Client>
class BoundedClient : public Client {
public:
    template <class... Args>
    explicit BoundedClient(ExchangeDeadline& deadline, ORQM::AnswerFraming& framing, Args&&... args)
        : Client(std::forward<Args>(args)...), deadline_(deadline), framing_(framing) {}

protected:
    // A socket whose hold failed is closed as soon as the library hands it over, before
    // a byte goes out: the library connects it after the hook that takes the hold, which
    // cannot stop that. The reservation leaves this failure to Windows alone, whose
    // duplicate is made from the socket.
    bool Unwatched(socket_t socket, httplib::Error& error) {
        if (!deadline_.Unwatched()) {
            return false;
        }
        httplib::detail::close_socket(socket);
        error = httplib::Error::Connection;
        return true;
    }

private:
    bool create_and_connect_socket(typename Client::Socket& socket, httplib::Error& error) override {
        // The library's own connection (SSLClient adds only a check of its context, made
        // before the exchange).
        if (!this->httplib::ClientImpl::create_and_connect_socket(socket, error)) {
            return false;
        }
        if (Unwatched(socket.sock, error)) {
            socket.sock = INVALID_SOCKET;
            return false;
        }
        return true;
    }

    bool process_socket(const typename Client::Socket& socket,
                        std::function<bool(httplib::Stream& strm)> callback) override {
        return httplib::detail::process_client_socket(
            socket.sock, this->read_timeout_sec_, this->read_timeout_usec_, this->write_timeout_sec_,
            this->write_timeout_usec_, [&](httplib::Stream& plain) {
                if (!socket.ssl) {
                    ORQM::BoundedStream bounded(plain, framing_);
                    return callback(bounded);
                }
                ORQM::TlsStream tls(plain, socket.ssl);
                ORQM::BoundedStream bounded(tls, framing_);
                return callback(bounded);
            });
    }

    ExchangeDeadline& deadline_;
    ORQM::AnswerFraming& framing_;
};

// How far a tunnel through a proxy got, for the cause line.
struct TunnelReport {
    bool up = false;      // the proxy said yes: what failed later failed inside the tunnel
    std::string problem;  // what the proxy answered instead, or that it did not
};

// The most bytes of a proxy's answer to a tunnel request: a status line and a few
// headers are a few hundred.
constexpr size_t kTunnelAnswerLimit = 16 * 1024;

bool SendAll(socket_t socket, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = httplib::detail::send_socket(socket, bytes.data() + sent, bytes.size() - sent, 0);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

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
        if (httplib::detail::read_socket(socket, &c, 1, 0) <= 0) {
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
    bool create_and_connect_socket(Socket& socket, httplib::Error& error) override {
        if (!is_valid()) {
            return false;
        }
        const socket_t made = httplib::detail::create_client_socket(
            proxy_.host, std::string(), proxy_.port, address_family_, tcp_nodelay_, socket_options_,
            connection_timeout_sec_, connection_timeout_usec_, read_timeout_sec_, read_timeout_usec_,
            write_timeout_sec_, write_timeout_usec_, interface_, error);
        if (made == INVALID_SOCKET || Unwatched(made, error)) {
            return false;
        }
        if (!AskForTunnel(made, error)) {
            httplib::detail::close_socket(made);
            return false;
        }
        socket.sock = made;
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
        if (!SendAll(socket, request)) {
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

// Builds the client of one exchange: through `proxy` when there is one. A TLS client
// gets its own context with full verification against the shared roots; null when
// the roots cannot be had, so the exchange fails as a verification failure would,
// never unverified.
std::unique_ptr<httplib::ClientImpl> MakeClient(const ORQM::UrlParts& parts, const ORQM::ProxyServer* proxy,
                                                TunnelReport& tunnel, long* verifyFailure,
                                                ORQM::AnswerFraming& framing, ExchangeDeadline& deadline) {
    std::unique_ptr<httplib::ClientImpl> made;
    if (!parts.secure) {
        made = std::make_unique<BoundedClient<httplib::ClientImpl>>(deadline, framing, parts.host, parts.port);
    } else {
        std::unique_ptr<httplib::SSLClient> client =
            proxy ? std::unique_ptr<httplib::SSLClient>(
                        std::make_unique<TunnelClient>(parts, *proxy, tunnel, deadline, framing))
                  : std::make_unique<BoundedClient<httplib::SSLClient>>(deadline, framing, parts.host, parts.port);
        X509_STORE* roots = ORQM::AcquireTrustStore();
        if (!roots || !client->is_valid()) {
            if (roots) {
                X509_STORE_free(roots);
            }
            return nullptr;
        }
        client->set_ca_cert_store(roots);  // takes our reference
        // TLS 1.0 and 1.1 are deprecated (RFC 8996): the handshake offers 1.2 and 1.3 only.
        if (SSL_CTX_set_min_proto_version(client->ssl_context(), TLS1_2_VERSION) != 1) {
            return nullptr;
        }
        // The library's own check of names compares case-sensitively and takes the
        // common name beside the alternative names; it stays off, and the context
        // verifies chain and name during the handshake instead.
        client->enable_server_certificate_verification(false);
        if (!RequireHostName(client->ssl_context(), parts.host, verifyFailure, deadline)) {
            return nullptr;
        }
        made = std::move(client);
    }
    // No Accept-Encoding goes out, so a compressed answer is not what was asked for:
    // it stays as it came (and is no JSON), instead of being inflated without bound.
    made->set_decompress(false);
    return made;
}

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

// Collects the body into `received`, and refuses it (setting `overLimit`) as soon as
// it is known to pass the body limit: by its announced length before any of it is
// read, else when the bytes that arrive pass the limit. Tells `framing` how the body
// is framed once the head is in.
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

// What every client is asked for besides its connection.
void SetUpExchange(httplib::ClientImpl& client, ExchangeDeadline& deadline, ORQM::ExchangeTicket& ticket) {
    // The callers percent-encoded what they inserted: the target goes out as built.
    client.set_url_encode(false);
    // A request is written in pieces (the head, then the body; over TLS right after the
    // handshake's last message): with Nagle's algorithm each piece after the first
    // waits for the peer to acknowledge the one before, a round trip per exchange.
    // The tunnel's socket is made with the same setting.
    client.set_tcp_nodelay(true);
    const uint32_t connectMs = std::min({ORQM::kConnectTimeoutMs, ORQM::g_attemptDeadlineMs.load(), deadline.MsLeft()});
    client.set_connection_timeout(std::chrono::milliseconds(connectMs));
    client.set_socket_options([&deadline, &ticket](socket_t socket) {
        ticket.Watch(deadline.Track(static_cast<uintptr_t>(socket)));
    });
}

// The cause of an exchange that made no connection because its cut could not have
// reached it.
const char kNoRoomForTheCut[] = "no handle left for the connection and its watchdog";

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
        return "deadline of " + std::to_string(ORQM::g_attemptDeadlineMs.load()) + " ms passed";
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

// "host:port" for a log line: the host comes from a setting (the service's URL, a
// proxy's), so it is escaped and bounded as every outside text is.
std::string LogPlace(const std::string& host, uint16_t port) {
    return ORQM::Authority(ZelLib::LogSafe(host), port);
}

// The one line a failed exchange leaves: where to, by which proxy, and why; never
// the target, a header, a body or the proxy's credentials. Returns the where.
std::string LogFailure(const ORQM::UrlParts& parts, const ORQM::ProxyChoice& route, const std::string& cause) {
    const std::string service = LogPlace(parts.host, parts.port);
    std::string place = service;
    if (route.way == ORQM::ProxyChoice::Way::kProxy) {
        const std::string proxy = LogPlace(route.server.host, route.server.port);
        ZLOG_INFO("[INFO] Exchange with %s through proxy %s failed: %s", service.c_str(), proxy.c_str(),
                  cause.c_str());
        place += " through proxy " + proxy;
    } else {
        ZLOG_INFO("[INFO] Exchange with %s failed: %s", service.c_str(), cause.c_str());
    }
    return place;
}

}  // namespace

CHttp::CHttp() = default;
CHttp::~CHttp() = default;

ResponseBlock* CHttp::Get(const char* url, const HeaderMap* headers) {
    return Exchange(false, url, nullptr, 0, headers);
}

ResponseBlock* CHttp::Post(const char* url, const char* body, uint32_t bodyLength, const HeaderMap* headers) {
    return Exchange(true, url, body, bodyLength, headers);
}

ResponseBlock* CHttp::MakeBlock(const char* data, size_t length) {
    if (length > UINT32_MAX - sizeof(ResponseBlock)) {
        ZASSERT(0);
        return nullptr;
    }
    auto* block = static_cast<ResponseBlock*>(scratch.alloc(sizeof(ResponseBlock) + length, false));
    if (!block) {
        ZASSERT(0);
        return nullptr;
    }
    block->length = static_cast<uint32_t>(length);
    if (length) {
        std::memcpy(block->body, data, length);
    }
    block->body[length] = '\0';
    return block;
}

ResponseBlock* CHttp::Exchange(bool post, const char* url, const char* body, uint32_t bodyLength,
                               const HeaderMap* headers) {
    ORQM::UrlParts parts;
    bodyOverLimit_ = false;
    failure_ = ORQM::ExchangeFailure::kNoAnswer;
    if (!ORQM::CrackUrl(url, parts)) {
        ZASSERT(0);
        // A text without a scheme lacks the service's URL: its setting was refused, and
        // is read anew for each attempt.
        if (url && std::strstr(url, "://")) {
            failure_ = ORQM::ExchangeFailure::kRequestUnsendable;
        }
        return nullptr;
    }
    failurePlace_.clear();
    failureCause_.clear();
    if (!HeadersAreSafe(headers)) {
        ZASSERT(0);
        failure_ = ORQM::ExchangeFailure::kRequestUnsendable;
        failureCause_ = "a header would break its line";
        failurePlace_ = LogFailure(parts, ORQM::ProxyChoice(), failureCause_);
        return MakeBlock(nullptr, 0);
    }
    // Outlives the client: the exit handler waits until the library is done with it.
    ORQM::ExchangeTicket ticket;
    if (!ticket.Admitted()) {
        failureCause_ = "the process is ending";
        failurePlace_ = LogFailure(parts, ORQM::ProxyChoice(), failureCause_);
        return MakeBlock(nullptr, 0);
    }
    httplib::Result result{nullptr, httplib::Error::Unknown};
    std::string received;
    // Outlives the client, which reads through it.
    ORQM::AnswerFraming framing;
    FailureFacts facts;
    ORQM::ProxyChoice route;
    std::string cause;
    bool untrustedRoots = false;
    try {
        // Declared before the client, so that both outlive everything it does, its
        // closing writes included.
        ZelLib::platform::QuietBrokenPipes quietPipes;
        ExchangeDeadline deadline{std::chrono::milliseconds(ORQM::g_attemptDeadlineMs.load()),
                                  ZelLib::CallBounds::Current()};
        // Only https goes through a proxy: the service is always reached so, and a
        // plain exchange keeps its headers out of a proxy's sight.
        if (parts.secure) {
            route = ORQM::ChooseProxy(parts.host, parts.port);
        }
        facts.viaProxy = route.way == ORQM::ProxyChoice::Way::kProxy;
        std::unique_ptr<httplib::ClientImpl> client =
            route.way == ORQM::ProxyChoice::Way::kUnusable || !deadline.Armed()
                ? nullptr
                : MakeClient(parts, facts.viaProxy ? &route.server : nullptr, facts.tunnel, &facts.verifyFailure,
                             framing, deadline);
        if (route.way == ORQM::ProxyChoice::Way::kUnusable) {
            cause = route.problem;
        } else if (!deadline.Armed()) {
            cause = kNoRoomForTheCut;
        } else if (!client) {
            cause = "trusted root certificates unavailable";
            untrustedRoots = true;
        } else {
            SetUpExchange(*client, deadline, ticket);
            httplib::Request request;
            request.method = post ? "POST" : "GET";
            request.path = parts.path;
            request.headers = ToHeaders(headers);
            if (post) {
                request.set_header("Content-Type", "application/json");
                if (body) {
                    request.body.assign(body, bodyLength);
                }
            }
            ReadBodyWithinLimit(request, received, bodyOverLimit_, framing);
            // The thread's queue may hold what an earlier failure left there.
            ERR_clear_error();
            result = client->send(request);
            // The earliest error: the library adds its own when it shuts the connection.
            facts.tlsError = ERR_peek_error();
            ERR_clear_error();
            facts.error = result.error();
            facts.socketMade = deadline.SocketsMade() > 0;
            facts.deadlinePassed = deadline.Passed();
            facts.cutByCall = deadline.CutByCall();
            facts.unwatched = deadline.Unwatched();
        }
    } catch (const std::exception&) {
        // A failed exchange, whatever the library threw.
        result = httplib::Result{nullptr, httplib::Error::Unknown};
        facts.error = httplib::Error::Unknown;
    }
    const ORQM::AnswerBound headBound = framing.Passed();
    if (result || bodyOverLimit_ || headBound != ORQM::AnswerBound::kNone) {
        // An answer's head was read, or some of it: the HTTP library's objects for
        // reading one exist.
        ticket.Answered();
    }
    if (bodyOverLimit_) {
        failure_ = ORQM::ExchangeFailure::kAnswerPastABound;
        ZLOG_ERROR("[EROR] Answer body over the limit of %u bytes", static_cast<unsigned>(ORQM::kAnswerBodyLimit));
        failureCause_ = "answer body over the limit of " + std::to_string(ORQM::kAnswerBodyLimit) + " bytes";
        failurePlace_ = LogFailure(parts, route, failureCause_);
        return MakeBlock(nullptr, 0);
    }
    if (headBound != ORQM::AnswerBound::kNone) {
        failure_ = ORQM::ExchangeFailure::kAnswerPastABound;
        const std::string bound = ORQM::AnswerBoundText(headBound);
        ZLOG_ERROR("[EROR] Answer %s", bound.c_str());
        failureCause_ = "answer " + bound;
        failurePlace_ = LogFailure(parts, route, failureCause_);
        return MakeBlock(nullptr, 0);
    }
    if (!result) {
        failureCause_ = cause.empty() ? CauseOf(facts) : cause;
        if (untrustedRoots || (cause.empty() && RefusedCertificate(facts))) {
            failure_ = ORQM::ExchangeFailure::kUntrusted;
        }
        // A cut the host asked for is no fault of the exchange: the request cycle
        // logs the one line that says so.
        failurePlace_ = facts.cutByCall ? LogPlace(parts.host, parts.port) : LogFailure(parts, route, failureCause_);
        return MakeBlock(nullptr, 0);
    }
    failure_ = ORQM::ExchangeFailure::kNone;
    if (received.empty()) {
        // Not a failed exchange (no line of its own), but the caller's reason to try again.
        failurePlace_ = LogPlace(parts.host, parts.port);
        failureCause_ = "an empty answer (HTTP status " + std::to_string(result->status) + ")";
    }
    return MakeBlock(received.data(), received.size());
}
