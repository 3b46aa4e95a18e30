// Sessions: one REST call each. The base runs the request cycle (URL, access token,
// trace, retries) and keeps the answer as a result tree that owners read by path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "session/Envelope.h"
#include "session/ManagerState.h"
#include "session/Outcome.h"
#include "session/ResultTree.h"
#include "support/Logger.h"
#include "support/SoftAssert.h"
#include "support/platform/Platform.h"
#include "transport/ExchangeFailure.h"

namespace ZelLib {
class CallBounds;  // support/CallBounds.h
}  // namespace ZelLib
namespace ORQM {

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
    // not tried again; a request that cannot be made from its texts (a URL that does
    // not split, a header that would break its line) is unreachable at its first try.
    // A cycle that ends without an answer leaves one warning line
    // "[WARN] Request to HOST:PORT failed after N attempts: CAUSE" (the last attempt's cause).
    CallOutcome Execute();

    // Reads `text` as an answer into this session's tree and code, within its limits
    // (ParseResponse of session/Envelope.h).
    CallOutcome ParseResponse(const std::string& text);
    // FindNode and FindText of this session's tree.
    ResultNode* FindNode(const char* path) const;
    std::string FindText(const char* path) const;

    int32_t flags;
    // Readers that keep the root past a call take resultRoot.get(); it stays valid
    // until the tree is cleared or replaced.
    ResultTree resultRoot;
    int32_t resultCode = 0;
    // The node limit ParseResponse applies; changed only by tests, fuzzing and the
    // speed benchmarks.
    uint32_t resultNodeLimit = kResultNodeLimit;
    // The value limit of a whole answer (kAnswerValueLimit); changed only by tests.
    uint32_t answerValueLimit = kAnswerValueLimit;

    // Frees the tree and leaves the session without one.
    void ClearResult();
    // Replaces the tree by a nameless root holding `payload`; leaves the tree as it
    // was when the root cannot be had.
    void SetResult(ResultTree payload);

protected:
    // `managerValue`: the manager whose URL, login and identity the requests use; an
    // empty one (or one that expired) means the setting, no token and no name.
    CSession(int32_t sessionFlags, ManagerRef managerValue) : flags(sessionFlags), manager(std::move(managerValue)) {}

    std::string BuildUrl(const char* path) const;
    // The manager's application name; empty without a manager.
    std::string AppName() const;
    // The device key the requests carry, read anew for each.
    std::string DeviceKey() const;
    // Also notes how the exchange failed (see Execute).
    bool Send(const std::string& url, std::string& response, const std::string* body);
    bool SendJson(const std::string& url, std::string& response, const FieldMap& fields);

    const ManagerRef manager;
    // The answer's "result" is a code and stays out of the trace (RedactSecretAnswer).
    bool answerResultIsSecret = false;

private:
    // "Request to HOST:PORT failed after N attempts: CAUSE", of the last attempt.
    std::string CycleFailureText(int attempts) const;
    // One warning line naming where the last attempt went and why it brought nothing.
    void LogCycleFailure(int attempts) const;
    // The thread's outcome after a failed attempt: its kind and the warning line's text.
    void NoteCycleFailure(int attempts);
    // The cycle's end at the host's cancel or time limit (`failedAttempts` before it).
    CallOutcome CutShort(const ZelLib::CallBounds& bounds, int failedAttempts) const;

    // How the last Send's exchange ended, where it went and why it brought no body;
    // none at first.
    FailureReport lastFailure_;
    // The text of the cycle's last failed attempt, kept past the attempt a cut breaks off.
    std::string lastAttemptFailure_;
    // The last request needed the member's token and went without one.
    bool sentWithoutToken_ = false;
};

class CQuerySession : public CSession {
public:
    int32_t pageNumber = 0;
    int32_t pageSize = 20;

protected:
    explicit CQuerySession(ManagerRef managerValue) : CSession(needToken, std::move(managerValue)) {}
};

}  // namespace ORQM
