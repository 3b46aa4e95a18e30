// What every route of the development service shares: random ids, times, request
// bodies and parameters.
#include "RouteSupport.h"

#include <openssl/rand.h>
#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>

namespace orqdev {

std::string RandomHex(size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
        throw std::runtime_error("no random bytes");
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : raw) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string RandomDigits(size_t count) {
    std::vector<unsigned char> raw(count);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
        throw std::runtime_error("no random bytes");
    }
    std::string out;
    for (unsigned char b : raw) out += static_cast<char>('0' + b % 10);
    return out;
}

std::string NowText() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

long long NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
// The socket of the connection this thread serves, from its TLS handshake; -1 before
// one. The server runs a connection's handshake and its requests on one thread.
thread_local int t_connectionSocket = -1;
// What a fault did to the request this thread is routing, for its log entry.
thread_local std::string t_faultNote;

bool ClientHasGone() {
    if (t_connectionSocket < 0) return false;
    // A client that waits for its answer sends nothing: the end of its stream (or an
    // error) is the client closing, as it does at its read time-out or a cancel.
    pollfd p{t_connectionSocket, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

std::string Compact(const Json::Value& v) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, v);
}
double Money(double value) { return std::round(value * 100.0) / 100.0; }

bool SameIgnoringCase(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// Parses a request body as one JSON value; trailing text or a body that is not JSON
// gives false.
bool ParseBody(const httplib::Request& req, Json::Value& out) {
    Json::CharReaderBuilder builder;
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(req.body.data(), req.body.data() + req.body.size(), &out, &errors);
}

Json::Value ParseText(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value out;
    std::string errors;
    reader->parse(text.data(), text.data() + text.size(), &out, &errors);
    return out;
}

// A string member, or false when it is missing or of another type.
bool TextMember(const Json::Value& object, const char* name, std::string& out) {
    if (!object.isObject()) return false;
    const Json::Value& v = object[name];
    if (!v.isString()) return false;
    out = v.asString();
    return true;
}

// Paging parameters: pageNumber from 1, pageSize from 1 to kMaxPageSize. A parameter
// that is present but not a whole number is an error; a missing one takes its default.
bool PageParams(const httplib::Request& req, int& page, int& size) {
    auto read = [&](const char* name, int fallback, int& out) {
        if (!req.has_param(name)) {
            out = fallback;
            return true;
        }
        const std::string text = req.get_param_value(name);
        if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789-") != std::string::npos) return false;
        try {
            out = std::stoi(text);
        } catch (const std::exception&) {
            return false;
        }
        return true;
    };
    if (!read("pageNumber", 1, page) || !read("pageSize", 10, size)) return false;
    page = std::max(page, 1);
    size = std::clamp(size, 1, kMaxPageSize);
    return true;
}

}  // namespace orqdev
