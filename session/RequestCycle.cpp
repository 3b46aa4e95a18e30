// The request cycle shared by every endpoint.
#include "session/RequestCycle.h"

#include <json/json.h>

#include <cstdio>

#include "device/DeviceIdentity.h"
#include "session/Redaction.h"
#include "session/ServiceUrl.h"
#include "session/Trace.h"
#include "support/CallBounds.h"
#include "support/LastOutcome.h"
#include "support/Text.h"
#include "transport/Network.h"

namespace ORQM {

namespace {

constexpr int kAttempts = 5;
constexpr int kRetryPauseSeconds = 5;

}  // namespace

// ---- Session ----------------------------------------------------------------------

CSession::~CSession() = default;

void CSession::ClearResult() { resultRoot.reset(); }

void CSession::SetResult(ResultTree payload) { ORQM::SetResult(resultRoot, std::move(payload)); }

CallOutcome CSession::ParseResponse(const std::string& text) {
    return ORQM::ParseResponse(text, answerValueLimit, resultNodeLimit, resultRoot, resultCode);
}

ResultNode* CSession::FindNode(const char* path) const { return ORQM::FindNode(resultRoot.get(), path); }

std::string CSession::FindText(const char* path) const { return ORQM::FindText(resultRoot.get(), path); }

namespace {

// The session's manager's URL. Without a manager (a session kept past the manager's end)
// the setting is read and checked here; a URL that fails the check is not used, so
// the exchange fails without sending anything.
std::string ServiceUrlInUse(const ManagerRef& manager) {
    if (const std::shared_ptr<IManagerState> live = manager.lock()) {
        return live->ServiceUrl();
    }
    std::string url = ServiceBaseUrl();
    const std::string problem = ServiceUrlProblem(url);
    if (!problem.empty()) {
        ZLOG_ERROR("[EROR] Invalid service URL setting: %s", problem.c_str());
        return std::string();
    }
    return url;
}

}  // namespace

std::string CSession::BuildUrl(const char* path) const {
    std::string url = ServiceUrlInUse(manager);
    if (path) {
        url += path;
    }
    return url;
}

std::string CSession::AppName() const { return AppNameOf(manager); }

std::string CSession::DeviceKey() const { return CurrentDeviceKey(); }

CallOutcome CSession::CutShort(const ZelLib::CallBounds& bounds, int failedAttempts) const {
    // Formatted into fixed room: a cut ends the call whatever memory is left.
    char cut[64];
    if (bounds.WhyCut() == ZelLib::CallBounds::Cut::kCancelled) {
        std::snprintf(cut, sizeof cut, "Request cancelled");
    } else {
        std::snprintf(cut, sizeof cut, "Request past the call time limit of %u ms",
                      static_cast<unsigned>(bounds.TimeoutMs()));
    }
    const ZelLib::OutcomeKind kind = bounds.WhyCut() == ZelLib::CallBounds::Cut::kCancelled
                                         ? ZelLib::OutcomeKind::kCancelled
                                         : ZelLib::OutcomeKind::kTimedOut;
    if (failedAttempts > 0 && !lastAttemptFailure_.empty()) {
        // The cut is the host's, but the attempts before it failed on their own: their
        // cause is what a person has to mend, so it is a warning as at a cycle's end.
        ZLOG_WARN("[WARN] %s", lastAttemptFailure_.c_str());
        ZLOG_INFO("[INFO] %s", cut);
        ZelLib::NoteOutcome(kind, "%s (%s)", cut, lastAttemptFailure_.c_str());
    } else {
        ZLOG_INFO("[INFO] %s", cut);
        ZelLib::NoteOutcome(kind, "%s", cut);
    }
    return CallOutcome::Cancelled();
}

CallOutcome CSession::Execute() {
    const ZelLib::CallBounds bounds;
    int failedAttempts = 0;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        // Checked before every attempt: a cycle cut short sends nothing more.
        if (bounds.CutShort()) {
            return CutShort(bounds, failedAttempts);
        }
        std::string response;
        bool got = false;
        lastFailure_ = FailureReport();
        try {
            got = Request(response);
        } catch (const std::exception&) {
            // Treated as an attempt without body: nothing may escape to the host.
            got = false;
        }
        // An answer that came while the cycle was being cut is dropped too: the host
        // was promised the failure value. The attempt the cut broke off is no failure
        // of its own.
        if (bounds.CutShort()) {
            return CutShort(bounds, failedAttempts);
        }
        if (got) {
            AppendResponseTrace(response, answerResultIsSecret);
            const CallOutcome outcome = ParseResponse(response);
            if (sentWithoutToken_ && outcome.kind == Outcome::kServiceCode && outcome.code != 0) {
                // Whatever code the service gives a request without a token, the
                // member has to sign in first.
                ZelLib::NoteOutcome(ZelLib::OutcomeKind::kNotSignedIn, "Not signed in: %s", ZelLib::LastOutcomeText());
            }
            return outcome;
        }
        ++failedAttempts;
        // Noted before the attempt's warning line, so that a log handler on this thread
        // reads the cause of the attempt that just failed.
        NoteCycleFailure(attempt);
        if (lastFailure_.kind == ExchangeFailure::kAnswerPastABound) {
            LogCycleFailure(attempt);
            return CallOutcome::Unreadable();  // the same answer would come again
        }
        if (lastFailure_.kind == ExchangeFailure::kRequestUnsendable) {
            LogCycleFailure(attempt);
            return CallOutcome::Unreachable();  // each attempt would fail so
        }
        ZLOG_WARN("[WARN] Request failed, Try after %d seconds", kRetryPauseSeconds);
        if (!bounds.Pause(kRetryPauseSeconds * 1000)) {
            return CutShort(bounds, failedAttempts);
        }
    }
    LogCycleFailure(kAttempts);
    return CallOutcome::Unreachable();
}

std::string CSession::CycleFailureText(int attempts) const {
    const std::string place = lastFailure_.place.empty() ? std::string("the service") : lastFailure_.place;
    const std::string cause = lastFailure_.cause.empty() ? std::string("no request could be made") : lastFailure_.cause;
    return "Request to " + place + " failed after " + std::to_string(attempts) + " attempt" +
           (attempts == 1 ? "" : "s") + ": " + cause;
}

void CSession::NoteCycleFailure(int attempts) {
    ZelLib::OutcomeKind kind = ZelLib::OutcomeKind::kUnreachable;
    switch (lastFailure_.kind) {
        case ExchangeFailure::kUntrusted:
            kind = ZelLib::OutcomeKind::kUntrusted;
            break;
        case ExchangeFailure::kAnswerPastABound:
        case ExchangeFailure::kNone:  // an answer came, but with an empty body
            kind = ZelLib::OutcomeKind::kBadAnswer;
            break;
        case ExchangeFailure::kRequestUnsendable:
            kind = ZelLib::OutcomeKind::kBadCall;
            break;
        case ExchangeFailure::kNoAnswer:
            break;
    }
    try {
        lastAttemptFailure_ = CycleFailureText(attempts);
        ZelLib::NoteOutcome(kind, "%s", lastAttemptFailure_.c_str());
    } catch (const std::exception&) {
        // The kind stands without its text; the cycle goes on as it would.
        lastAttemptFailure_.clear();
        ZelLib::NoteOutcome(kind, "Request failed (its cause could not be held: out of memory)");
    }
}

void CSession::LogCycleFailure(int attempts) const {
    // The per-attempt lines say only that an attempt failed, and the transport's cause
    // is an information line a default log leaves out: this is the line a person reads.
    ZLOG_WARN("[WARN] %s", CycleFailureText(attempts).c_str());
}

bool CSession::Send(const std::string& url, std::string& response, const std::string* body) {
    std::string token;
    bool hasToken = false;
    if (flags & needToken) {
        if (const std::shared_ptr<IManagerState> live = manager.lock()) {
            hasToken = live->LoginSlot().CopyAccessToken(token);
        }
    }
    const bool post = (flags & usePost) != 0;
    const char* tokenField = !(flags & needToken) ? "unnecessary" : !hasToken ? "none"
                             : token.empty()      ? ""
                                                  : kRedactionMarker;
    AppendRequestTrace(url, tokenField, post, body);
    HeaderMap headers;
    if (flags & needToken) {
        if (hasToken) {
            headers["accessToken"] = token;
        } else {
            ZLOG_ERROR("[EROR] Invalid access token, Need login");
        }
        sentWithoutToken_ = !hasToken;
    }
    CHttp http;
    ResponseBlock* block = nullptr;
    if (post) {
        block = http.Post(url.c_str(), body ? body->data() : nullptr,
                          body ? static_cast<uint32_t>(body->size()) : 0, &headers);
    } else {
        block = http.Get(url.c_str(), &headers);
    }
    lastFailure_ = http.Failure();
    if (block) {
        response.assign(block->body, block->length);
    } else {
        // The target stays out of the log, as in the transport's own lines.
        lastFailure_.place.clear();
        lastFailure_.cause = "the service URL does not split into scheme, host and path";
    }
    return !response.empty();
}

bool CSession::SendJson(const std::string& url, std::string& response, const FieldMap& fields) {
    ZASSERT(!fields.empty());
    Json::Value object;  // stays null without fields
    for (const auto& field : fields) {
        object[field.first] = field.second;
    }
    const std::string body = ZelLib::WriteCompactJson(object);
    return Send(url, response, &body);
}

}  // namespace ORQM
