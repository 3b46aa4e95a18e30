// One HTTP(S) exchange per CHttp object.
#include "transport/Network.h"

#include <httplib.h>
#include <openssl/err.h>

#include <cstring>
#include <memory>
#include <string>

#include "support/CallBounds.h"
#include "support/Text.h"
#include "support/platform/Platform.h"
#include "transport/AnswerFraming.h"
#include "transport/ExchangeClient.h"
#include "transport/ExchangeDeadline.h"
#include "transport/ExchangeGate.h"
#include "transport/FailureCause.h"
#include "transport/HeaderLines.h"
#include "transport/Proxy.h"

namespace {

using ORQM::ExchangeDeadline;
using ORQM::FailureFacts;

bool HeadersAreSafe(const HeaderMap* headers) {
    if (headers) {
        for (const auto& h : *headers) {
            if (!ORQM::FitsOneHeaderLine(h.first) || !ORQM::FitsOneHeaderLine(h.second)) {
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
    failure_.kind = ORQM::ExchangeFailure::kNoAnswer;
    if (!ORQM::CrackUrl(url, parts)) {
        ZASSERT(0);
        // A text without a scheme lacks the service's URL: its setting was refused, and
        // is read anew for each attempt.
        if (url && std::strstr(url, "://")) {
            failure_.kind = ORQM::ExchangeFailure::kRequestUnsendable;
        }
        return nullptr;
    }
    failure_.place.clear();
    failure_.cause.clear();
    if (!HeadersAreSafe(headers)) {
        ZASSERT(0);
        failure_.kind = ORQM::ExchangeFailure::kRequestUnsendable;
        failure_.cause = "a header would break its line";
        failure_.place = LogFailure(parts, ORQM::ProxyChoice(), failure_.cause);
        return MakeBlock(nullptr, 0);
    }
    // Outlives the client: the exit handler waits until the library is done with it.
    ORQM::ExchangeTicket ticket;
    if (!ticket.Admitted()) {
        failure_.cause = "the process is ending";
        failure_.place = LogFailure(parts, ORQM::ProxyChoice(), failure_.cause);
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
        ExchangeDeadline deadline{std::chrono::milliseconds(ORQM::AttemptDeadlineMs()),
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
                : ORQM::MakeClient(parts, facts.viaProxy ? &route.server : nullptr, facts.tunnel, &facts.verifyFailure,
                             framing, deadline);
        if (route.way == ORQM::ProxyChoice::Way::kUnusable) {
            cause = route.problem;
        } else if (!deadline.Armed()) {
            cause = ORQM::kNoRoomForTheCut;
        } else if (!client) {
            cause = "trusted root certificates unavailable";
            untrustedRoots = true;
        } else {
            ORQM::SetUpExchange(*client, deadline, ticket);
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
            ORQM::ReadBodyWithinLimit(request, received, bodyOverLimit_, framing);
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
        failure_.kind = ORQM::ExchangeFailure::kAnswerPastABound;
        ZLOG_ERROR("[EROR] Answer body over the limit of %u bytes", static_cast<unsigned>(ORQM::kAnswerBodyLimit));
        failure_.cause = "answer body over the limit of " + std::to_string(ORQM::kAnswerBodyLimit) + " bytes";
        failure_.place = LogFailure(parts, route, failure_.cause);
        return MakeBlock(nullptr, 0);
    }
    if (headBound != ORQM::AnswerBound::kNone) {
        failure_.kind = ORQM::ExchangeFailure::kAnswerPastABound;
        const std::string bound = ORQM::AnswerBoundText(headBound);
        ZLOG_ERROR("[EROR] Answer %s", bound.c_str());
        failure_.cause = "answer " + bound;
        failure_.place = LogFailure(parts, route, failure_.cause);
        return MakeBlock(nullptr, 0);
    }
    if (!result) {
        failure_.cause = cause.empty() ? ORQM::CauseOf(facts) : cause;
        if (untrustedRoots || (cause.empty() && ORQM::RefusedCertificate(facts))) {
            failure_.kind = ORQM::ExchangeFailure::kUntrusted;
        }
        // A cut the host asked for is no fault of the exchange: the request cycle
        // logs the one line that says so.
        failure_.place = facts.cutByCall ? LogPlace(parts.host, parts.port) : LogFailure(parts, route, failure_.cause);
        return MakeBlock(nullptr, 0);
    }
    failure_.kind = ORQM::ExchangeFailure::kNone;
    if (received.empty()) {
        // Not a failed exchange (no line of its own), but the caller's reason to try again.
        failure_.place = LogPlace(parts.host, parts.port);
        failure_.cause = "an empty answer (HTTP status " + std::to_string(result->status) + ")";
    }
    return MakeBlock(received.data(), received.size());
}
