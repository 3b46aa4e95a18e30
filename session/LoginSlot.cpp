// The manager's slot for the latest successful login, read by every token request.
#include "session/LoginSlot.h"

namespace ORQM {

CLoginSlot::CLoginSlot() = default;
CLoginSlot::~CLoginSlot() = default;

void CLoginSlot::Install(std::shared_ptr<CSession> session, const ResultNode* tree) noexcept {
    std::shared_ptr<CSession> old;
    {
        ZelLib::platform::LockGuard guard(lock_);
        old = std::move(session_);
        session_ = std::move(session);
        tree_ = session_ ? tree : nullptr;
    }
    // `old` is let go here, outside the lock: destroying it (when no agent holds it)
    // does not hold up the requests that read the slot.
}

bool CLoginSlot::CopyAccessToken(std::string& token) {
    // The lookup logs when the path is missing, and a host's log handler may read this
    // slot from another thread: it runs on the tree the shared session keeps, outside
    // the lock.
    std::shared_ptr<CSession> session;
    const ResultNode* tree = nullptr;
    {
        ZelLib::platform::LockGuard guard(lock_);
        session = session_;
        tree = tree_;
    }
    if (!session) {
        return false;
    }
    token = FindText(tree, "result/accessToken");
    return true;
}

std::shared_ptr<CSession> CLoginSlot::Share() {
    ZelLib::platform::LockGuard guard(lock_);
    return session_;
}

void CLoginSlot::Reset() noexcept { Install(nullptr, nullptr); }

}  // namespace ORQM
