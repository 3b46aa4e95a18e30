// The request cycle shared by every endpoint.
#include "session/orq.h"

#include <json/json.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "device/DeviceIdentity.h"
#include "support/privUtils.h"
#include "transport/Network.h"

#ifndef ORQ_SERVICE_URL_DEFAULT
#define ORQ_SERVICE_URL_DEFAULT ""
#endif

namespace ORQM {

const char kRedactionMarker[] = "<redacted>";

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

// ---- Settings ----------------------------------------------------------------------

std::string ServiceBaseUrl() {
    const char* fromEnv = std::getenv("ORQ_SERVICE_URL");
    return fromEnv ? std::string(fromEnv) : std::string(ORQ_SERVICE_URL_DEFAULT);
}

std::string ServiceUrlProblem() {
    const std::string url = ServiceBaseUrl();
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
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value) + "\n";
}

bool ReadJson(const std::string& text, Json::Value& root) {
    try {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = false;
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

namespace {

// Scans JSON text without building it, so that whatever is not a secret is written
// exactly as it came, and text that is not valid JSON is still redacted as far as it
// can be read.
class SecretScanner {
public:
    explicit SecretScanner(const std::string& text) : s_(text) {}

    std::string Run() {
        std::string out;
        out.reserve(s_.size());
        size_t copied = 0;
        size_t i = 0;
        while (i < s_.size()) {
            if (s_[i] != '"') {
                i = std::max(i + 1, CommentEnd(i));
                continue;
            }
            std::string name;
            const size_t end = StringEnd(i, &name);
            size_t j = SkipSpace(end);
            if (j < s_.size() && s_[j] == ':' && IsSecretName(name)) {
                const size_t valueStart = SkipSpace(j + 1);
                const size_t valueEnd = ValueEnd(valueStart);
                out.append(s_, copied, valueStart - copied);
                out += '"';
                out += kRedactionMarker;
                out += '"';
                copied = valueEnd;
                i = valueEnd;
            } else {
                i = end;
            }
        }
        out.append(s_, copied, std::string::npos);
        return out;
    }

private:
    static bool IsSecretName(const std::string& name) {
        return SameNameIgnoringCase(name, "accessToken") || SameNameIgnoringCase(name, "refreshToken") ||
               SameNameIgnoringCase(name, "verifyCode");
    }

    // The JSON reader takes comments, so a quote or bracket inside one must not
    // decide where a secret starts or ends. Returns `i` when no comment starts there.
    size_t CommentEnd(size_t i) const {
        if (i + 1 >= s_.size() || s_[i] != '/') {
            return i;
        }
        if (s_[i + 1] == '/') {
            // The reader ends a line comment at CR as well as at LF.
            const size_t end = s_.find_first_of("\r\n", i + 2);
            return end == std::string::npos ? s_.size() : end;
        }
        if (s_[i + 1] == '*') {
            const size_t end = s_.find("*/", i + 2);
            return end == std::string::npos ? s_.size() : end + 2;
        }
        return i;
    }

    size_t SkipSpace(size_t i) const {
        for (;;) {
            while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t' || s_[i] == '\r' || s_[i] == '\n')) {
                ++i;
            }
            const size_t after = CommentEnd(i);
            if (after == i) {
                return i;
            }
            i = after;
        }
    }

    // `i` is at the opening quote; returns the index after the closing one and the
    // decoded ASCII of the string (escapes resolved, so "\u0061ccessToken" is seen
    // for what it is).
    size_t StringEnd(size_t i, std::string* decoded) const {
        ++i;
        while (i < s_.size()) {
            const char c = s_[i];
            if (c == '"') {
                return i + 1;
            }
            if (c == '\\' && i + 1 < s_.size()) {
                const char e = s_[i + 1];
                if (e == 'u' && i + 5 < s_.size()) {
                    unsigned v = 0;
                    bool ok = true;
                    for (size_t k = i + 2; k < i + 6; ++k) {
                        const char h = s_[k];
                        v <<= 4;
                        if (h >= '0' && h <= '9') v |= static_cast<unsigned>(h - '0');
                        else if (h >= 'a' && h <= 'f') v |= static_cast<unsigned>(h - 'a' + 10);
                        else if (h >= 'A' && h <= 'F') v |= static_cast<unsigned>(h - 'A' + 10);
                        else ok = false;
                    }
                    if (decoded) decoded->push_back(ok && v < 0x80 ? static_cast<char>(v) : '?');
                    i += 6;
                    continue;
                }
                if (decoded) decoded->push_back(e);
                i += 2;
                continue;
            }
            if (decoded) decoded->push_back(c);
            ++i;
        }
        return i;
    }

    size_t ValueEnd(size_t i) const {
        if (i >= s_.size()) {
            return i;
        }
        if (s_[i] == '"') {
            return StringEnd(i, nullptr);
        }
        if (s_[i] == '{' || s_[i] == '[') {
            size_t depth = 0;
            while (i < s_.size()) {
                const char c = s_[i];
                if (c == '"') {
                    i = StringEnd(i, nullptr);
                    continue;
                }
                if (CommentEnd(i) != i) {
                    i = CommentEnd(i);
                    continue;
                }
                if (c == '{' || c == '[') {
                    ++depth;
                } else if (c == '}' || c == ']') {
                    if (--depth == 0) {
                        return i + 1;
                    }
                }
                ++i;
            }
            return i;
        }
        while (i < s_.size() && s_[i] != ',' && s_[i] != '}' && s_[i] != ']' && s_[i] != ' ' && s_[i] != '\t' &&
               s_[i] != '\r' && s_[i] != '\n' && CommentEnd(i) == i) {
            ++i;
        }
        return i;
    }

    const std::string& s_;
};

}  // namespace

std::string RedactSecrets(const std::string& text) { return SecretScanner(text).Run(); }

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

std::string CSession::BuildUrl(const char* path) {
    std::string url = ServiceBaseUrl();
    if (path) {
        url += path;
    }
    return url;
}

int32_t CSession::Execute() {
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        std::string response;
        bool got = false;
        try {
            got = Request(response);
        } catch (const std::exception&) {
            // Treated as an attempt without body: nothing may escape to the host.
            got = false;
        }
        if (got) {
            return ParseResponse(response);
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
        if (CManagerState* manager = LiveManager()) {
            hasToken = manager->loginSession.CopyAccessToken(token);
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
