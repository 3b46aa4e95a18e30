// Sessions that tests build by hand instead of receiving them from a service.
#include "common/Sessions.h"

#include <utility>

namespace orqtest {

UnsentSession::UnsentSession(const std::string& answer) : CSession(0, ORQM::ManagerRef()) {
    // Without an answer, the tree is left untouched.
    if (!answer.empty()) ParseResponse(answer);
}

int32_t Parse(CParsed& session, const std::string& body) { return ORQM::HostResult(session.ParseResponse(body)); }

SignedInSession::SignedInSession(const std::string& token) {
    ORQM::ResultTree result = ORQM::MakeBranch("result", false);
    ORQM::AppendChild(result.get(), ORQM::MakeText("accessToken", token.data(), token.size()));
    SetResult(std::move(result));
}

}  // namespace orqtest
