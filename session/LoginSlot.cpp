// The manager's slot for the latest successful login, read by every token request.
#include "session/LoginSlot.h"

#include "session/RequestCycle.h"

namespace ORQM {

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

}  // namespace ORQM
