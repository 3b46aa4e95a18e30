// Sessions: one REST call each. The base runs the request cycle (URL, access token,
// trace, retries) and keeps the answer as a result tree that owners read by path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "session/Outcome.h"
#include "session/ResultTree.h"
#include "support/ThreadTexts.h"
#include "support/ZelLog.h"
#include "support/platform/Platform.h"

namespace ORQM {

// ---- Settings ------------------------------------------------------------------
// The service base URL as the setting gives it now: ORQ_SERVICE_URL from the
// environment when set, else the value built in. The manager reads it once, when it
// starts, and its sessions use that copy.
std::string ServiceBaseUrl();
// Empty when `url` is usable as the service base URL (an absolute https URL ending
// with "/"), else the reason.
std::string ServiceUrlProblem(const std::string& url);

class CSession;

// The manager's slot for the latest successful login. Replacing the session and
// reading it take the same lock, so a request on one thread never reads a session
// that a login on another thread is replacing. The session is shared: an agent that
// reads it keeps it alive after a later login replaced it, and the last holder
// destroys it. Its tree is never changed once installed, so holders read it on any
// thread without the lock.
class CLoginSlot {
public:
    CLoginSlot();
    ~CLoginSlot();
    CLoginSlot(const CLoginSlot&) = delete;
    CLoginSlot& operator=(const CLoginSlot&) = delete;

    // Installs `session` and lets go of the one it replaces. Never throws: a caller
    // that turns a unique_ptr into the argument has allocated all there is to allocate.
    void Install(std::shared_ptr<CSession> session) noexcept;
    // Copies the text at "result/accessToken" (empty when missing or not text);
    // false when there is no login session.
    bool CopyAccessToken(std::string& token);
    // The installed session, null when there is none.
    std::shared_ptr<CSession> Share();
    void Reset() noexcept;

private:
    ZelLib::platform::Lock lock_;
    std::shared_ptr<CSession> session_;
};

// What sessions and business objects read of the live manager.
class CManagerState {
public:
    // The service base URL the manager was started with, checked before it started.
    // Every session of the manager's life uses it, whatever the setting says later.
    const std::string serviceUrl;
    std::string appName;
    std::string appId;
    CLoginSlot loginSession;
    // The last successful QueryHashKey answer of each calling thread.
    ZelLib::CThreadTexts lastHashKeyB;

protected:
    explicit CManagerState(std::string serviceUrlValue) : serviceUrl(std::move(serviceUrlValue)) {}
    ~CManagerState() = default;
};

// The live manager (g_appManager) as sessions see it; null when there is none.
CManagerState* LiveManager();

// Identity of this installation as the endpoints insert it. Both are read anew for
// every request so that a manager or adapter that changed since the session was made
// is what goes out. Empty when there is no manager (application name) or no usable
// adapter (device key).
std::string CurrentAppName();
std::string CurrentDeviceKey();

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

    // Up to five attempts with 5-second pauses while no body comes back; unreachable
    // when no attempt brought a body. An answer refused for its size is unreadable and
    // not tried again.
    CallOutcome Execute();

    // Done for an envelope code of 200, the service's code for any other (0 among
    // them), unreadable for text that is no envelope or a result that cannot be held.
    CallOutcome ParseResponse(const std::string& text);
    // Null when the path is not in the tree (logged, unless there is no tree).
    ResultNode* FindNode(const char* path) const;
    // The text of a kindText node at `path`, else empty.
    std::string FindText(const char* path) const;

    int32_t flags;
    // Readers that keep the root past a call take resultRoot.get(); it stays valid
    // until the tree is cleared or replaced.
    ResultTree resultRoot;
    int32_t resultCode = 0;
    // The node limit ParseResponse applies; changed only by tests, fuzzing and the
    // speed benchmarks.
    uint32_t resultNodeLimit = kResultNodeLimit;

    // Frees the tree and leaves the session without one.
    void ClearResult();
    // Replaces the tree by a nameless root holding `payload`; leaves the tree as it
    // was when the root cannot be had.
    void SetResult(ResultTree payload);

protected:
    explicit CSession(int32_t sessionFlags) : flags(sessionFlags) {}

    static std::string BuildUrl(const char* path);
    // Also notes when the answer was refused for its size (see Execute).
    bool Send(const std::string& url, std::string& response, const std::string* body);
    bool SendJson(const std::string& url, std::string& response, const FieldMap& fields);

private:
    bool answerOverLimit_ = false;  // the last Send's answer came but was too large
};

class CQuerySession : public CSession {
public:
    int32_t pageNumber = 0;
    int32_t pageSize = 20;

protected:
    CQuerySession() : CSession(needToken) {}
};

}  // namespace ORQM
