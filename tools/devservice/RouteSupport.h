// What every route of the development service shares: limits, times and ids, request
// bodies and parameters, paging, and what the current connection's fault did.
#pragma once

#include <httplib.h>
#include <json/json.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace orqdev {

constexpr const char* kApi = "/api/buyer/";
constexpr const char* kDevPrefix = "/dev/";
// A path kept in the request log is cut here: the log's bound is a count of entries.
constexpr size_t kLoggedPathMax = 512;
constexpr int kFaultTimesMax = 1000;
constexpr int kFaultDelayMax = 300;
constexpr int kSmsWrongTriesLimit = 5;
constexpr int kMaxPageSize = 100;
// How often a held long poll looks whether its client is still there.
constexpr auto kClientCheckPause = std::chrono::milliseconds(100);

std::string RandomHex(size_t bytes);
std::string RandomDigits(size_t count);
std::string NowText();
long long NowMs();

// The socket of the connection this thread serves, from its TLS handshake; -1 before
// one. The server runs a connection's handshake and its requests on one thread.
extern thread_local int t_connectionSocket;
// Whether the client of this thread's connection has closed its end (false when the
// socket is not known).
bool ClientHasGone();
// What a fault did to the request this thread is routing, for its log entry.
extern thread_local std::string t_faultNote;

std::string Compact(const Json::Value& v);
double Money(double value);
bool SameIgnoringCase(const std::string& a, const std::string& b);
// Parses a request body as one JSON value; trailing text or a body that is not JSON
// gives false.
bool ParseBody(const httplib::Request& req, Json::Value& out);
Json::Value ParseText(const std::string& text);
// A string member, or false when it is missing or of another type.
bool TextMember(const Json::Value& object, const char* name, std::string& out);
// Paging parameters: pageNumber from 1, pageSize from 1 to kMaxPageSize. A parameter
// that is present but not a whole number is an error; a missing one takes its default.
bool PageParams(const httplib::Request& req, int& page, int& size);

template <typename T, typename ToJson>
Json::Value Page(const std::vector<const T*>& items, int page, int size, ToJson toJson) {
    Json::Value out(Json::objectValue);
    Json::Value records(Json::arrayValue);
    const size_t first = static_cast<size_t>(page - 1) * static_cast<size_t>(size);
    for (size_t i = first; i < items.size() && i < first + static_cast<size_t>(size); ++i) {
        records.append(toJson(*items[i]));
    }
    out["records"] = records;
    out["total"] = static_cast<Json::UInt64>(items.size());
    out["current"] = page;
    out["size"] = size;
    out["pages"] = static_cast<Json::UInt64>((items.size() + static_cast<size_t>(size) - 1) / static_cast<size_t>(size));
    return out;
}

}  // namespace orqdev
