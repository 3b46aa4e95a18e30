// The request cycle shared by every endpoint.
#include "session/orq.h"

#include <json/json.h>

#include <cstdio>
#include <cstring>

#include "session/ServiceUrl.h"
#include "support/privUtils.h"
#include "transport/Network.h"

namespace ORQM {

namespace {

constexpr int kAttempts = 5;
constexpr int kRetryPauseSeconds = 5;

std::string TraceStamp() {
    const ZelLib::platform::LocalTime t = ZelLib::platform::LocalNow();
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "---- %04d-%02d-%02d %02d:%02d:%02d ----\r\n", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    return stamp;
}

// Appends one record, only while the trace file exists; the file is never created.
void AppendTrace(const std::string& record) {
    const std::string path = ZelLib::platform::TraceFilePath();
    if (path.empty() || !ZelLib::is_file_exists(path.c_str())) {
        return;
    }
    ZelLib::platform::AppendToExistingFile(path.c_str(), record);
}

bool TraceEnabled() {
    const std::string path = ZelLib::platform::TraceFilePath();
    return !path.empty() && ZelLib::is_file_exists(path.c_str());
}

}  // namespace

// ---- Helpers ---------------------------------------------------------------------

bool SameNameIgnoringCase(const char* a, size_t aLength, const char* b, size_t bLength) {
    if (aLength != bLength) {
        return false;
    }
    for (size_t i = 0; i < aLength; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) {
            return false;
        }
    }
    return true;
}

bool SameNameIgnoringCase(const std::string& a, const char* b) {
    return SameNameIgnoringCase(a.data(), a.size(), b, std::strlen(b));
}

std::string WriteCompactJson(const Json::Value& value) {
    // The library's own settings but the indentation: it writes every byte above
    // ASCII as a \u escape, so texts from the host in another code page (invalid
    // UTF-8) still give JSON, where raw output would pass the bytes on as they are.
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value) + "\n";
}

bool ReadJson(const std::string& text, Json::Value& root) {
    // RedactSecrets reads as this reader does: a setting that lets it take more text
    // needs the same there.
    try {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = false;
        builder["stackLimit"] = static_cast<int>(kJsonDepthLimit);
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const std::exception&) {
        return false;
    }
}

std::string PercentEncode(const std::string& value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}


// ---- Session ----------------------------------------------------------------------

CSession::~CSession() {
    if (resultRoot) {
        FreeNode(resultRoot);
    }
}

void CSession::ClearResult() {
    if (resultRoot) {
        FreeNode(resultRoot);
        resultRoot = nullptr;
    }
}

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

std::string CSession::AppName() const {
    const std::shared_ptr<IManagerState> live = manager.lock();
    return live ? live->AppName() : std::string();
}

std::string CSession::DeviceKey() const {
    const std::shared_ptr<IManagerState> live = manager.lock();
    return live ? live->DeviceKey() : CurrentDeviceKey();
}

int32_t CSession::Execute() {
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
            return ParseResponse(response);
        }
        if (answerOverLimit_) {
            return -1;  // the same answer would come again; the transport logged why
        }
        ZLOG_WARN("[WARN] Request failed, Try after %d seconds", kRetryPauseSeconds);
        ZelLib::platform::SleepMs(kRetryPauseSeconds * 1000);
    }
    return -2;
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
    if (TraceEnabled()) {
        const char* tokenField = !(flags & needToken) ? "unnecessary" : !hasToken ? "none"
                                 : token.empty()      ? ""
                                                      : kRedactionMarker;
        std::string record = TraceStamp();
        record += "url:" + url + "\naccessToken:" + tokenField + "\npost:" + (post ? "True" : "False") +
                  "\ndata:" + (body ? RedactSecrets(*body) : std::string()) + "\r\n---- end ----\r\n";
        AppendTrace(record);
    }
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
    const std::string body = WriteCompactJson(object);
    return Send(url, response, &body);
}

void AppendResponseTrace(const std::string& text);
void AppendResponseTrace(const std::string& text) {
    if (!TraceEnabled()) {
        return;
    }
    std::string record = TraceStamp();
    record += RedactSecrets(text);
    record += "\r\n---- end ----\r\n";
    AppendTrace(record);
}

}  // namespace ORQM
