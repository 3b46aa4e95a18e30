// Sessions that tests build by hand instead of receiving them from a service.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "session/RequestCycle.h"

namespace orqtest {

// Never sent and bound to no manager: its tree comes from ParseResponse (of `answer`
// when one is given) or is built by hand.
class UnsentSession : public ORQM::CSession {
public:
    explicit UnsentSession(const std::string& answer = std::string());
    bool Request(std::string&) override { return false; }
};

// A session that never sends, for envelope and tree tests, and the host's integer for
// the outcome of its reading `body` as its answer.
using CParsed = UnsentSession;
int32_t Parse(CParsed& session, const std::string& body);

// A login in the shape a successful login answer leaves: "result/accessToken" holds
// `token`.
class SignedInSession : public UnsentSession {
public:
    explicit SignedInSession(const std::string& token);
};

// A session bound to no manager that GETs (or, with a body, POSTs) one path of the
// service the setting names: the fixture server a test made its service.
class CProbe : public ORQM::CSession {
public:
    CProbe(int32_t flagsValue, std::string pathValue, std::string bodyValue = std::string())
        : CSession(flagsValue, ORQM::ManagerRef()), path(std::move(pathValue)), body(std::move(bodyValue)) {}
    bool Request(std::string& response) override {
        return body.empty() ? Send(BuildUrl(path.c_str()), response, nullptr)
                            : Send(BuildUrl(path.c_str()), response, &body);
    }
    std::string path, body;
};

}  // namespace orqtest
