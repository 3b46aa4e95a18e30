// What the business objects need of the manager beyond what its sessions need: the
// event queue their commits feed and the per-thread texts of the hash-key lookup.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "session/ManagerState.h"
#include "support/ThreadTexts.h"

namespace ORQM {

// One committed event as it waits in the manager's queue.
struct EventRecord {
    uint32_t createTick;
    std::map<std::string, std::string> values;  // byte order of the keys
};

class IBusinessState : public IManagerState {
public:
    // Queues a committed record for the worker (any host thread).
    virtual void QueueEvent(std::unique_ptr<EventRecord> record) = 0;
    // The last successful QueryHashKey answer of each calling thread.
    virtual ZelLib::CThreadTexts& LastHashKeyB() = 0;

protected:
    ~IBusinessState() = default;
};

// Expires as ManagerRef does; it converts to a ManagerRef for the sessions.
using BusinessRef = std::weak_ptr<IBusinessState>;

}  // namespace ORQM
