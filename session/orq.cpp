// The request cycle shared by every endpoint.
#include "session/orq.h"

#include <json/json.h>

#include <cstdio>
#include <cstring>

#include "device/DeviceIdentity.h"
#include "session/Redaction.h"
#include "session/Trace.h"
#include "support/Text.h"
#include "support/privUtils.h"
#include "transport/Network.h"

#ifndef ORQ_SERVICE_URL_DEFAULT
#define ORQ_SERVICE_URL_DEFAULT ""
#endif

namespace ORQM {

namespace {

constexpr int kAttempts = 5;
constexpr int kRetryPauseSeconds = 5;

}  // namespace

// ---- Settings ----------------------------------------------------------------------

std::string ServiceBaseUrl() {
    const char* fromEnv = std::getenv("ORQ_SERVICE_URL");
    return fromEnv ? std::string(fromEnv) : std::string(ORQ_SERVICE_URL_DEFAULT);
}

std::string ServiceUrlProblem(const std::string& url) {
    if (url.empty()) {
        return "ORQ_SERVICE_URL is empty";
    }
    if (url.compare(0, 8, "https://") != 0) {
        return "ORQ_SERVICE_URL must start with https://";
    }
    if (url.back() != '/') {
        return "ORQ_SERVICE_URL must end with /";
    }
    ZelLib::platform::UrlComponents parts;
    if (!ZelLib::platform::SplitUrl(ZelLib::Utf8ToWide(url.c_str()), parts) || parts.host.empty() ||
        !parts.extra.empty()) {
        return "ORQ_SERVICE_URL is not an absolute URL";
    }
    return std::string();
}


std::string CurrentAppName() {
    CManagerState* manager = LiveManager();
    return manager ? manager->appName : std::string();
}

std::string CurrentDeviceKey() {
    CLoggerServer* provider = GetLoggerServer();
    return provider ? provider->GetDeviceKey() : std::string();
}

// ---- Login slot ----------------------------------------------------------------------

CLoginSlot::CLoginSlot() = default;
CLoginSlot::~CLoginSlot() = default;

void CLoginSlot::Install(std::shared_ptr<CSession> session) noexcept {
    std::shared_ptr<CSession> old;
    {
        ZelLib::platform::LockGuard guard(lock_);
        old = std::move(session_);
        session_ = std::move(session);
    }
    // `old` is let go here, outside the lock: destroying it (when no agent holds it)
    // does not hold up the requests that read the slot.
}

bool CLoginSlot::CopyAccessToken(std::string& token) {
    ZelLib::platform::LockGuard guard(lock_);
    if (!session_) {
        return false;
    }
    token = session_->FindText("result/accessToken");
    return true;
}

std::shared_ptr<CSession> CLoginSlot::Share() {
    ZelLib::platform::LockGuard guard(lock_);
    return session_;
}

void CLoginSlot::Reset() noexcept { Install(nullptr); }

// ---- Session ----------------------------------------------------------------------

CSession::~CSession() = default;

void CSession::ClearResult() { resultRoot.reset(); }

namespace {

// The live manager's URL. Without a manager (a session kept past the manager's end)
// the setting is read and checked here; a URL that fails the check is not used, so
// the exchange fails without sending anything.
std::string ServiceUrlInUse() {
    if (CManagerState* manager = LiveManager()) {
        return manager->serviceUrl;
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

std::string CSession::BuildUrl(const char* path) {
    std::string url = ServiceUrlInUse();
    if (path) {
        url += path;
    }
    return url;
}

CallOutcome CSession::Execute() {
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        std::string response;
        bool got = false;
        answerOverLimit_ = false;
        try {
            got = Request(response);
        } catch (const std::exception&) {
            // Treated as an attempt without body: nothing may escape to the host.
            got = false;
        }
        if (got) {
            AppendResponseTrace(response);
            return ParseResponse(response);
        }
        if (answerOverLimit_) {
            return CallOutcome::Unreadable();  // the same answer would come again; the transport logged why
        }
        ZLOG_WARN("[WARN] Request failed, Try after %d seconds", kRetryPauseSeconds);
        ZelLib::platform::SleepMs(kRetryPauseSeconds * 1000);
    }
    return CallOutcome::Unreachable();
}

bool CSession::Send(const std::string& url, std::string& response, const std::string* body) {
    std::string token;
    bool hasToken = false;
    if (flags & needToken) {
        if (CManagerState* manager = LiveManager()) {
            hasToken = manager->loginSession.CopyAccessToken(token);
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
    }
    CHttp http;
    ResponseBlock* block = nullptr;
    if (post) {
        block = http.Post(url.c_str(), body ? body->data() : nullptr,
                          body ? static_cast<uint32_t>(body->size()) : 0, &headers);
    } else {
        block = http.Get(url.c_str(), &headers);
    }
    if (block) {
        response.assign(block->body, block->length);
    }
    answerOverLimit_ = http.BodyOverLimit();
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
