// The sign-in objects handed to the host: WeChat scan, SMS code and the silent login
// from a kept token text. Each successful login hands its session to the manager as
// the login session that every later token request reads.
#pragma once

#include <memory>
#include <string>

#include "ORQPort.h"
#include "session/Outcome.h"
#include "session/RequestCycle.h"
#include "support/LastOutcome.h"

namespace ORQM {

// The login result of an operation that could not complete (memory ran out): the
// same as an unreadable answer.
constexpr int kLoginFailed = -1;

// What a completed login answer gives, held apart until the login is installed.
struct LoginTokens {
    std::string access;
    std::string refresh;
    std::string loginToken;
};

// The tokens of this object's last successful login and the token text built from
// them (or, for CAutoLogin, given to it).
class CLoginBase {
public:
    explicit CLoginBase(ManagerRef managerValue) : manager(std::move(managerValue)) {}
    virtual ~CLoginBase() = default;

    // Runs `session`; on an answer that completes the login (done) fills `tokens`
    // (and the token text built from them). The object's own tokens change only by
    // TakeTokens, once the login is installed.
    static CallOutcome RunLoginQuery(CSession* session, LoginTokens& tokens);
    void TakeTokens(LoginTokens& tokens) noexcept;
    // Runs `query` as the login; when it completes, the manager takes the query over as
    // its login and this object takes its tokens. The host's integer for the outcome.
    int RunAndInstall(std::unique_ptr<CSession>& query);
    // Makes `session` the manager's login; without a manager it is let go. Throws only
    // before anything changed (the shared hold is allocated first); `session` then
    // still holds the query.
    template <typename Session>
    void InstallLogin(std::unique_ptr<Session>& session) {
        std::shared_ptr<CSession> shared(std::move(session));
        if (const std::shared_ptr<IManagerState> live = manager.lock()) {
            const ResultNode* tree = shared->resultRoot.get();
            live->LoginSlot().Install(std::move(shared), tree);
        }
    }

    // The manager that made this object: its sessions' and its login's.
    const ManagerRef manager;

    std::string loginToken;
    std::string accessToken;
    std::string refreshToken;
};

// The token text: base64 of the compact JSON {"accessToken":..,"refreshToken":..}
// and a line feed. It is the member's secret: never log it.
std::string MakeLoginToken(const std::string& accessTokenValue, const std::string& refreshTokenValue);

// A sign-in object of the host's interface `Interface`: the token getters are the same
// for every kind of login.
template <class Interface>
class CLoginTexts : public CLoginBase, public Interface {
public:
    using CLoginBase::CLoginBase;
    const char* GetAccessToken() override {
        const ZelLib::HostCall call;
        return accessToken.c_str();
    }
    const char* GetRefreshToken() override {
        const ZelLib::HostCall call;
        return refreshToken.c_str();
    }
    const char* GetLoginToken() override {
        const ZelLib::HostCall call;
        return loginToken.c_str();
    }
};

class CWeChat : public CLoginTexts<IWeChatLogin> {
public:
    explicit CWeChat(ManagerRef managerValue) : CLoginTexts(std::move(managerValue)) {}
    void Release() override;
    int Login(bool longVariant) override;
    const char* GetQrCode() override;

    std::string qrCode;
    // The poll that has not completed yet; it keeps the variant of the call that made it.
    std::unique_ptr<CSession> pendingQuery;
};

class CSms : public CLoginTexts<ISmsLogin> {
public:
    CSms(ManagerRef managerValue, const std::string& mobileValue)
        : CLoginTexts(std::move(managerValue)), mobile(mobileValue) {}
    void Release() override;
    int Login(bool longVariant) override;
    const char* GetVerifyCode() override;
    bool SendSms(const char* verifyCode) override;
    bool SetSmsCode(const char* code) override;

    std::string mobile;
    std::string verifyChallenge;
    std::string smsCode;
    // At most one: each Login replaces it, so a failed login's query never blocks
    // the next one made from the current mobile and code.
    std::unique_ptr<CSession> pendingQuery;
};

class CAutoLogin : public CLoginTexts<ILoginBusiness> {
public:
    CAutoLogin(ManagerRef managerValue, const std::string& tokenText) : CLoginTexts(std::move(managerValue)) {
        loginToken = tokenText;
    }
    void Release() override;
    int Login(bool longVariant) override;

private:
    CallOutcome LoginFromToken(bool longVariant);
};

}  // namespace ORQM
