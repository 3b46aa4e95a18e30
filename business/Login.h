// The sign-in objects handed to the host: WeChat scan, SMS code and the silent login
// from a kept token text. Each successful login hands its session to the manager as
// the login session that every later token request reads.
#pragma once

#include <memory>
#include <string>

#include "ORQPort.h"
#include "session/Outcome.h"
#include "session/orq.h"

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
    virtual ~CLoginBase() = default;

    // Runs `session`; on an answer that completes the login (done) fills `tokens`
    // (and the token text built from them). The object's own tokens change only by
    // TakeTokens, once the login is installed.
    static CallOutcome RunLoginQuery(CSession* session, LoginTokens& tokens);
    void TakeTokens(LoginTokens& tokens) noexcept;

    std::string loginToken;
    std::string accessToken;
    std::string refreshToken;
};

// The token text: base64 of the compact JSON {"accessToken":..,"refreshToken":..}
// and a line feed. It is the member's secret: never log it.
std::string MakeLoginToken(const std::string& accessTokenValue, const std::string& refreshTokenValue);

class CWeChat : public CLoginBase, public IWeChatLogin {
public:
    void Release() override;
    int Login(bool longVariant) override;
    const char* GetAccessToken() override { return accessToken.c_str(); }
    const char* GetRefreshToken() override { return refreshToken.c_str(); }
    const char* GetLoginToken() override { return loginToken.c_str(); }
    const char* GetQrCode() override;

    std::string qrCode;
    // The poll that has not completed yet; it keeps the variant of the call that made it.
    std::unique_ptr<CSession> pendingQuery;
};

class CSms : public CLoginBase, public ISmsLogin {
public:
    explicit CSms(const std::string& mobileValue) : mobile(mobileValue) {}
    void Release() override;
    int Login(bool longVariant) override;
    const char* GetAccessToken() override { return accessToken.c_str(); }
    const char* GetRefreshToken() override { return refreshToken.c_str(); }
    const char* GetLoginToken() override { return loginToken.c_str(); }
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

class CAutoLogin : public CLoginBase, public ILoginBusiness {
public:
    explicit CAutoLogin(const std::string& tokenText) { loginToken = tokenText; }
    void Release() override;
    int Login(bool longVariant) override;
    const char* GetAccessToken() override { return accessToken.c_str(); }
    const char* GetRefreshToken() override { return refreshToken.c_str(); }
    const char* GetLoginToken() override { return loginToken.c_str(); }

private:
    CallOutcome LoginFromToken(bool longVariant);
};

}  // namespace ORQM
