#include "common/Sessions.h"

namespace orqtest {

UnsentSession::UnsentSession(const std::string& answer) : CSession(0, ORQM::ManagerRef()) {
    if (!answer.empty()) ParseResponse(answer);
}

SignedInSession::SignedInSession(const std::string& token) {
    ORQM::ResultNode* result = MakeBranch("result", false);
    AppendChild(result, MakeText("accessToken", token.data(), token.size()));
    SetResult(result);
}

}  // namespace orqtest
