#include "transport/Network.h"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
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

#include "support/privUtils.h"
#include "transport/TrustStore.h"

namespace ORQM {

bool CrackUrl(const char* url, UrlParts& out) {
    ZelLib::platform::UrlComponents parts;
    if (url && *url && ZelLib::platform::SplitUrl(ZelLib::Utf8ToWide(url), parts)) {
        out.host = ZelLib::WideToUtf8(parts.host.c_str());
        out.port = parts.port;
        out.path = ZelLib::WideToUtf8(parts.path.c_str()) + ZelLib::WideToUtf8(parts.extra.c_str());
        out.secure = parts.isHttps;
        return true;
    }
    ZLOG_ERROR("[EROR] CrackUrl failed [%s]", url ? url : "none");
    return false;
}

namespace {
std::atomic<uint32_t> g_attemptDeadlineMs{kAttemptDeadlineMs};
}  // namespace

void SetAttemptDeadlineMs(uint32_t ms) { g_attemptDeadlineMs = ms ? ms : kAttemptDeadlineMs; }

}  // namespace ORQM

namespace {

// Bounds one exchange in all. The library's own time-outs bound each single wait, so
// a peer that sends a byte now and then would hold the exchange for as long as it
// likes; at the deadline a watchdog thread shuts down every socket the client made,
// which fails whatever the client is blocked in. A socket whose connect() has not
// begun yet ignores a shutdown, so once the deadline has passed the watchdog repeats
// the cut until the exchange has ended. Real time: a test clock that makes retry
// pauses instant must not make exchanges expire.
class ExchangeDeadline {
public:
    explicit ExchangeDeadline(std::chrono::milliseconds limit)
        : deadline_(std::chrono::steady_clock::now() + limit), watchdog_([this] { Watch(); }) {}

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

    // For every socket the client creates, on the exchange's thread, inside the
    // library, which must see no exception here (it would lose the socket). Without a
    // second handle (the process is out of handles or memory) the socket is left to
    // the per-wait time-outs.
    void Track(uintptr_t socket) noexcept {
        ++socketsMade_;
        std::unique_ptr<ZelLib::platform::SocketHold> hold = ZelLib::platform::HoldSocket(socket);
        if (!hold) {
            return;
        }
        std::lock_guard<std::mutex> guard(mutex_);
        if (expired_) {
            hold->ShutDown();
        }
        try {
            holds_.push_back(std::move(hold));
        } catch (const std::bad_alloc&) {
        }
    }

    // Whether the deadline has cut the exchange short.
    bool Passed() {
        std::lock_guard<std::mutex> guard(mutex_);
        return expired_;
    }
    // Sockets the client made (on the exchange's thread only): none means the name
    // of the peer did not resolve.
    size_t SocketsMade() const { return socketsMade_; }

private:
    static constexpr std::chrono::milliseconds kRecut{100};

    void Watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (changed_.wait_until(lock, deadline_, [this] { return ended_; })) {
            return;
        }
        expired_ = true;
        do {
            for (const auto& hold : holds_) {
                hold->ShutDown();
            }
        } while (!changed_.wait_for(lock, kRecut, [this] { return ended_; }));
    }

    const std::chrono::steady_clock::time_point deadline_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
    bool expired_ = false;
    size_t socketsMade_ = 0;
    std::vector<std::unique_ptr<ZelLib::platform::SocketHold>> holds_;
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

int NoteVerifyFailure(int preverified, X509_STORE_CTX* store) {
    if (!preverified) {
        auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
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
bool RequireHostName(SSL_CTX* context, const std::string& host, long* verifyFailure) {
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
    if (SSL_CTX_set_ex_data(context, VerifyFailureIndex(), verifyFailure) != 1) {
        return false;
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, &NoteVerifyFailure);
    return true;
}

// Builds the client of one exchange. A TLS client gets its own context with full
// verification against the shared roots; null when the roots cannot be had, so the
// exchange fails as a verification failure would, never unverified.
std::unique_ptr<httplib::ClientImpl> MakeClient(const ORQM::UrlParts& parts, long* verifyFailure) {
    std::unique_ptr<httplib::ClientImpl> made;
    if (!parts.secure) {
        made = std::make_unique<httplib::ClientImpl>(parts.host, parts.port);
    } else {
        auto client = std::make_unique<httplib::SSLClient>(parts.host, parts.port);
        X509_STORE* roots = ORQM::AcquireTrustStore();
        if (!roots || !client->is_valid()) {
            if (roots) {
                X509_STORE_free(roots);
            }
            return nullptr;
        }
        client->set_ca_cert_store(roots);  // takes our reference
        // The library's own check of names compares case-sensitively and takes the
        // common name beside the alternative names; it stays off, and the context
        // verifies chain and name during the handshake instead.
        client->enable_server_certificate_verification(false);
        if (!RequireHostName(client->ssl_context(), parts.host, verifyFailure)) {
            return nullptr;
        }
        made = std::move(client);
    }
    // No Accept-Encoding goes out, so a compressed answer is not what was asked for:
    // it stays as it came (and is no JSON), instead of being inflated without bound.
    made->set_decompress(false);
    return made;
}

// Collects the body into `received`, and refuses it (setting `overLimit`) as soon as
// it is known to pass the body limit: by its announced length before any of it is
// read, else when the bytes that arrive pass the limit.
void ReadBodyWithinLimit(httplib::Request& request, std::string& received, bool& overLimit) {
    request.response_handler = [&overLimit](const httplib::Response& response) {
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
void SetUpExchange(httplib::ClientImpl& client, ExchangeDeadline& deadline) {
    // The callers percent-encoded what they inserted: the target goes out as built.
    client.set_url_encode(false);
    const uint32_t connectMs = std::min(ORQM::kConnectTimeoutMs, ORQM::g_attemptDeadlineMs.load());
    client.set_connection_timeout(std::chrono::milliseconds(connectMs));
    client.set_socket_options([&deadline](socket_t socket) { deadline.Track(static_cast<uintptr_t>(socket)); });
}

// What is known of an exchange that brought no answer.
struct FailureFacts {
    httplib::Error error = httplib::Error::Unknown;
    bool socketMade = false;
    bool deadlinePassed = false;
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
std::string FailureCause(const FailureFacts& facts) {
    if (facts.deadlinePassed) {
        return "deadline of " + std::to_string(ORQM::g_attemptDeadlineMs.load()) + " ms passed";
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

// The one line a failed exchange leaves: where to, and why; never the target, a
// header or a body.
void LogFailure(const ORQM::UrlParts& parts, const std::string& cause) {
    ZLOG_INFO("[INFO] Exchange with %s:%u failed: %s", parts.host.c_str(), static_cast<unsigned>(parts.port),
              cause.c_str());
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
    if (!ORQM::CrackUrl(url, parts)) {
        ZASSERT(0);
        return nullptr;
    }
    if (!HeadersAreSafe(headers)) {
        ZASSERT(0);
        LogFailure(parts, "a header would break its line");
        return MakeBlock(nullptr, 0);
    }
    httplib::Result result{nullptr, httplib::Error::Unknown};
    std::string received;
    bodyOverLimit_ = false;
    FailureFacts facts;
    std::string cause;
    try {
        // Declared before the client, so that both outlive everything it does, its
        // closing writes included.
        ZelLib::platform::QuietBrokenPipes quietPipes;
        ExchangeDeadline deadline{std::chrono::milliseconds(ORQM::g_attemptDeadlineMs.load())};
        std::unique_ptr<httplib::ClientImpl> client = MakeClient(parts, &facts.verifyFailure);
        if (!client) {
            cause = "trusted root certificates unavailable";
        } else {
            SetUpExchange(*client, deadline);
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
            ReadBodyWithinLimit(request, received, bodyOverLimit_);
            // The thread's queue may hold what an earlier failure left there.
            ERR_clear_error();
            result = client->send(request);
            // The earliest error: the library adds its own when it shuts the connection.
            facts.tlsError = ERR_peek_error();
            ERR_clear_error();
            facts.error = result.error();
            facts.socketMade = deadline.SocketsMade() > 0;
            facts.deadlinePassed = deadline.Passed();
        }
    } catch (const std::exception&) {
        // A failed exchange, whatever the library threw.
        result = httplib::Result{nullptr, httplib::Error::Unknown};
        facts.error = httplib::Error::Unknown;
    }
    if (bodyOverLimit_) {
        ZLOG_ERROR("[EROR] Answer body over the limit of %u bytes", static_cast<unsigned>(ORQM::kAnswerBodyLimit));
        LogFailure(parts, "answer body over the limit of " + std::to_string(ORQM::kAnswerBodyLimit) + " bytes");
        return MakeBlock(nullptr, 0);
    }
    if (!result) {
        LogFailure(parts, cause.empty() ? FailureCause(facts) : cause);
        return MakeBlock(nullptr, 0);
    }
    return MakeBlock(received.data(), received.size());
}
