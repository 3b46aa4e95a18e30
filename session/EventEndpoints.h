// The event batch the manager's worker sends.
#pragma once

#include <string>

#include "session/RequestCycle.h"

namespace ORQM {

// Sends one batch of events as a JSON array, without the access token.
class CEventPusher : public CSession {
public:
    CEventPusher(ManagerRef managerValue, std::string bodyText)
        : CSession(usePost, std::move(managerValue)), body(std::move(bodyText)) {}
    bool Request(std::string& response) override;

    std::string body;
};

}  // namespace ORQM
