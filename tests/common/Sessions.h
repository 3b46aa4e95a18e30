// Sessions that tests build by hand instead of receiving them from a service.
#pragma once

#include <string>

#include "session/RequestCycle.h"

namespace orqtest {

// Never sent and bound to no manager: its tree comes from ParseResponse (of `answer`
// when one is given) or is built by hand.
class UnsentSession : public ORQM::CSession {
public:
    explicit UnsentSession(const std::string& answer = std::string());
    bool Request(std::string&) override { return false; }
};

// A login in the shape a successful login answer leaves: "result/accessToken" holds
// `token`.
class SignedInSession : public UnsentSession {
public:
    explicit SignedInSession(const std::string& token);
};

}  // namespace orqtest
