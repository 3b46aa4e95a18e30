// What sessions need of the manager that made them. The manager implements it and
// hands each session a reference when the session is made, so a session reads the
// manager it belongs to, never whichever one is live at the time.
#pragma once

#include <memory>
#include <string>

#include "session/LoginSlot.h"

namespace ORQM {

class IManagerState {
public:
    // The service base URL the manager was started with, checked before it started.
    // Every session of the manager's life uses it, whatever the setting says later.
    virtual const std::string& ServiceUrl() const = 0;
    virtual const std::string& AppName() const = 0;
    virtual CLoginSlot& LoginSlot() = 0;

protected:
    ~IManagerState() = default;
};

// A manager as the objects it made hold it. It expires when the manager's destructor
// begins: an object the host keeps after releasing or replacing the manager then finds
// no manager, never the memory where one was or the manager that replaced it. An
// empty reference is no manager. A locked reference is for the length of one call:
// it does not keep the manager alive.
using ManagerRef = std::weak_ptr<IManagerState>;

// The application name of the manager `manager` refers to; empty when it is gone.
inline std::string AppNameOf(const ManagerRef& manager) {
    const std::shared_ptr<IManagerState> live = manager.lock();
    return live ? live->AppName() : std::string();
}

}  // namespace ORQM
