// The manager's slot for the latest successful login, which every request that
// carries the access token reads.
#pragma once

#include <memory>
#include <string>

#include "session/ResultTree.h"
#include "support/platform/Platform.h"

namespace ORQM {

class CSession;

// Replacing the session and reading it take the same lock, so a request on one thread
// never reads a session that a login on another thread is replacing. The session is
// shared: an agent that reads it keeps it alive after a later login replaced it, and
// the last holder destroys it. Its tree is never changed once installed, so holders
// read it on any thread without the lock. Nothing that may log runs under the lock.
class CLoginSlot {
public:
    CLoginSlot();
    ~CLoginSlot();
    CLoginSlot(const CLoginSlot&) = delete;
    CLoginSlot& operator=(const CLoginSlot&) = delete;

    // Installs `session`, whose result tree is `tree` (its resultRoot), and lets go of
    // the one it replaces. Never throws: a caller that turns a unique_ptr into the
    // argument has allocated all there is to allocate.
    void Install(std::shared_ptr<CSession> session, const ResultNode* tree) noexcept;
    // Copies the text at "result/accessToken" (empty when missing or not text);
    // false when there is no login session.
    bool CopyAccessToken(std::string& token);
    // The installed session, null when there is none.
    std::shared_ptr<CSession> Share();
    void Reset() noexcept;

private:
    ZelLib::platform::Lock lock_;
    std::shared_ptr<CSession> session_;
    // session_'s tree, which lives as long as session_ does.
    const ResultNode* tree_ = nullptr;
};

}  // namespace ORQM
