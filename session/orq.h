// Sessions: one REST call each. The base runs the request cycle (URL, access token,
// trace, retries) and keeps the answer as a result tree that owners read by path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "session/ManagerState.h"
#include "support/ZelLog.h"
#include "support/platform/Platform.h"

namespace Json {
class Value;
}

namespace ORQM {

// ---- Result tree ---------------------------------------------------------------
enum ResultKind : uint8_t {
    kindNull = 1,
    kindText = 2,
    kindInt = 3,
    kindInt64 = 4,
    kindReal = 5,
    kindBool = 6,
    kindBranch = 7,
};

// One node; a node other than the root is a single allocation holding these fields,
// its name and (for text) its text, each NUL-terminated. A branch's child list is a
// separate allocation made when the first child is added.
struct ResultNode {
    const char* name;
    uint8_t kind;
    bool isArray;          // branch made from an array: children are "[0]".."[n-1]"
    uint32_t childCount;
    uint32_t childCapacity;
    ResultNode** children;
    size_t textLength;     // bytes of `text` (it may hold NUL bytes)
    union {
        int32_t intValue;
        int64_t int64Value;
        double realValue;
        bool boolValue;
        const char* text;
    };
};

// ---- Limits on one answer ------------------------------------------------------
// The most values the "result" of one answer may hold, itself included; an answer
// with more is unreadable. Each costs a node of about 90 bytes, besides the JSON
// library's value for it.
constexpr uint32_t kResultNodeLimit = 100000;
// The deepest nesting of JSON the reader takes; deeper text is unreadable.
constexpr uint32_t kJsonDepthLimit = 1000;

// ---- Helpers shared by the endpoints ------------------------------------------
// Names of the service's JSON members and of result paths compare ignoring ASCII
// letter case.
bool SameNameIgnoringCase(const char* a, size_t aLength, const char* b, size_t bLength);
bool SameNameIgnoringCase(const std::string& a, const char* b);
// Compact JSON text followed by one line feed: how every request body, event batch and
// token text is written.
std::string WriteCompactJson(const Json::Value& value);
// Reads one JSON value as answers are read; false for text that cannot be read,
// whatever the reader throws (a nesting past its limit, among others).
bool ReadJson(const std::string& text, Json::Value& root);
// Every byte but ASCII letters, digits and "-._~" becomes "%XX" (upper-case hex).
std::string PercentEncode(const std::string& value);
// Replaces the value of every member named accessToken, refreshToken or verifyCode
// (any letter case, any depth, any kind of value), as ReadJson finds the members, by
// the redaction marker; the rest stays as it was. Text ReadJson does not take is
// redacted as far as it can be read.
std::string RedactSecrets(const std::string& text);
extern const char kRedactionMarker[];

// ---- Sessions --------------------------------------------------------------------
enum SessionFlags : int32_t { needToken = 1, usePost = 2 };

using FieldMap = std::map<std::string, std::string>;

class CSession {
public:
    virtual ~CSession();
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;

    // Builds the URL (and body) and calls Send or SendJson once; true when a
    // non-empty body came back into `response`.
    virtual bool Request(std::string& response) = 0;

    // Up to five attempts with 5-second pauses while no body comes back. 0 for an
    // envelope code of 200 (or 0), the code otherwise, -1 for an unreadable answer
    // (also one refused for its size, which is not tried again), -2 when no attempt
    // brought a body.
    int32_t Execute();

    int32_t ParseResponse(const std::string& text);
    // Null when the path is not in the tree (logged, unless there is no tree).
    ResultNode* FindNode(const char* path) const;
    // The text of a kindText node at `path`, else empty.
    std::string FindText(const char* path) const;

    static ResultNode* BuildNode(const char* name, const Json::Value& value);
    static void FreeNode(ResultNode* node);
    // A tree built in memory: a branch node with no children yet, and a text node.
    static ResultNode* MakeBranch(const char* name, bool isArray);
    static ResultNode* MakeText(const char* name, const char* text, size_t length);
    static bool AppendChild(ResultNode* branch, ResultNode* child);

    int32_t flags;
    ResultNode* resultRoot = nullptr;
    int32_t resultCode = 0;
    // The node limit ParseResponse applies; changed only by tests, fuzzing and the
    // speed benchmarks.
    uint32_t resultNodeLimit = kResultNodeLimit;

    // Frees the tree and leaves the session without one.
    void ClearResult();
    // Replaces the tree by a nameless root holding `payload`.
    void SetResult(ResultNode* payload);

protected:
    // `managerValue`: the manager whose URL, login and identity the requests use; an
    // empty one (or one that expired) means the setting, no token and no name.
    CSession(int32_t sessionFlags, ManagerRef managerValue) : flags(sessionFlags), manager(std::move(managerValue)) {}

    std::string BuildUrl(const char* path) const;
    // The manager's application name; empty without a manager.
    std::string AppName() const;
    // The manager's device key; without a manager the provider's.
    std::string DeviceKey() const;
    // Also notes when the answer was refused for its size (see Execute).
    bool Send(const std::string& url, std::string& response, const std::string* body);
    bool SendJson(const std::string& url, std::string& response, const FieldMap& fields);

    const ManagerRef manager;

private:
    bool answerOverLimit_ = false;  // the last Send's answer came but was too large
};

class CQuerySession : public CSession {
public:
    int32_t pageNumber = 0;
    int32_t pageSize = 20;

protected:
    explicit CQuerySession(ManagerRef managerValue) : CSession(needToken, std::move(managerValue)) {}
};

}  // namespace ORQM
