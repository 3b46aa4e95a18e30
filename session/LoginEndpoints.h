// The sessions behind the three ways a member signs in: the WeChat scan (QR code,
// then a poll until the scan is confirmed), the SMS code, and the silent re-login
// from tokens the host kept. None of them sends an access token; a successful one
// becomes the manager's login session.
#pragma once

#include "session/RequestCycle.h"

namespace ORQM {

class CWeChatLogin : public CSession {
public:
    explicit CWeChatLogin(ManagerRef managerValue) : CSession(0, std::move(managerValue)) {}
    bool Request(std::string& response) override;
};

// The long scan poll: a POST with an empty body.
class CWeChatResult : public CSession {
public:
    explicit CWeChatResult(ManagerRef managerValue) : CSession(usePost, std::move(managerValue)) {}
    bool Request(std::string& response) override;
};

// The plain scan poll: a GET.
class CWeChatQuery : public CSession {
public:
    explicit CWeChatQuery(ManagerRef managerValue) : CSession(0, std::move(managerValue)) {}
    bool Request(std::string& response) override;
};

class CSmsVerify : public CSession {
public:
    // Its answer's result is the challenge the member's request then sends as
    // verifyCode: the trace treats it as that code.
    explicit CSmsVerify(ManagerRef managerValue) : CSession(0, std::move(managerValue)) {
        answerResultIsSecret = true;
    }
    bool Request(std::string& response) override;
};

class CSmsSender : public CSession {
public:
    CSmsSender(ManagerRef managerValue, const std::string& mobileValue, const std::string& verifyCodeValue);
    bool Request(std::string& response) override;

    std::string mobile;
    std::string verifyCode;
};

class CSmsQuery : public CSession {
public:
    CSmsQuery(ManagerRef managerValue, const std::string& mobileValue, const std::string& smsCode);
    bool Request(std::string& response) override;

    std::string mobile;
    std::string verifyCode;
};

// Stands for a login the service made earlier: never sent, its tree is built from the
// tokens so that it reads like the answer of a successful login.
class CAutoLoginQuery : public CSession {
public:
    CAutoLoginQuery(const std::string& accessTokenValue, const std::string& refreshTokenValue);
    // Reports an assertion: this session has nothing to send.
    bool Request(std::string& response) override;
    // Replaces the tree by "result" holding the text nodes "accessToken" and
    // "refreshToken", in that order.
    void SetTokens(const std::string& accessTokenValue, const std::string& refreshTokenValue);

    std::string refreshToken;
    std::string accessToken;
};

}  // namespace ORQM
