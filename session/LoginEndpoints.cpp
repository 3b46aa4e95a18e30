// The login sessions: WeChat scan and poll, SMS code, and the re-login from kept tokens.
#include "session/LoginEndpoints.h"

#include <utility>

#include "support/Text.h"

namespace ORQM {

using ZelLib::PercentEncode;

namespace {

// "<appName>@<device key>": the scene of the QR code and of the poll that waits for
// its scan, so that the two belong together.
std::string SceneText(const std::string& appName, const std::string& deviceKey) {
    // Each part is encoded by itself, which keeps the "@" between them literal: name "shop" and
    // key "k1" give "shop@k1".
    return PercentEncode(appName) + "@" + PercentEncode(deviceKey);
}

}  // namespace

bool CWeChatLogin::Request(std::string& response) {
    // The scene is a query value here, but the last path segment in the two polls.
    return Send(BuildUrl("api/buyer/passport/member/wxScanQrcode?sceneStr=") + SceneText(AppName(), DeviceKey()),
                response, nullptr);
}

bool CWeChatResult::Request(std::string& response) {
    return Send(BuildUrl("api/buyer/ease/passport/member/userWxScanLoginLong/") + SceneText(AppName(), DeviceKey()),
                response, nullptr);
}

bool CWeChatQuery::Request(std::string& response) {
    return Send(BuildUrl("api/buyer/ease/passport/member/userWxScanLogin/") + SceneText(AppName(), DeviceKey()),
                response, nullptr);
}

bool CSmsVerify::Request(std::string& response) {
    // CSmsSender later sends this same key as "uniqueKey", which ties its verification code to
    // this request.
    return Send(BuildUrl("api/buyer/ease/passport/member/verifyCode/") + PercentEncode(DeviceKey()), response, nullptr);
}

CSmsSender::CSmsSender(ManagerRef managerValue, const std::string& mobileValue, const std::string& verifyCodeValue)
    : CSession(usePost, std::move(managerValue)), mobile(mobileValue), verifyCode(verifyCodeValue) {
    ZASSERT(!mobile.empty());
    ZASSERT(!verifyCode.empty());
}

bool CSmsSender::Request(std::string& response) {
    return SendJson(BuildUrl("api/buyer/ease/passport/member/sms/send"), response,
                    {{"mobile", mobile}, {"uniqueKey", DeviceKey()}, {"verifyCode", verifyCode}});
}

CSmsQuery::CSmsQuery(ManagerRef managerValue, const std::string& mobileValue, const std::string& smsCode)
    : CSession(usePost, std::move(managerValue)), mobile(mobileValue), verifyCode(smsCode) {
    ZASSERT(!mobile.empty());
    ZASSERT(!verifyCode.empty());
}

bool CSmsQuery::Request(std::string& response) {
    // "verifyCode" carries the code received by SMS here, whereas in CSmsSender the same field
    // holds the code that permits sending.
    return SendJson(
        BuildUrl("api/buyer/ease/passport/member/sms/login"), response,
        {{"deviceNo", DeviceKey()}, {"goodsId", AppName()}, {"mobile", mobile}, {"verifyCode", verifyCode}});
}

// An empty manager reference is enough, since no request is made. The tokens are only stored; the
// tree exists once SetTokens has run.
CAutoLoginQuery::CAutoLoginQuery(const std::string& accessTokenValue, const std::string& refreshTokenValue)
    : CSession(0, ManagerRef()), refreshToken(refreshTokenValue), accessToken(accessTokenValue) {}

bool CAutoLoginQuery::Request(std::string&) {
    ZASSERT(false);
    return false;
}

void CAutoLoginQuery::SetTokens(const std::string& accessTokenValue, const std::string& refreshTokenValue) {
    ResultTree result = MakeBranch("result", false);
    ResultTree access = MakeText("accessToken", accessTokenValue.data(), accessTokenValue.size());
    ResultTree refresh = MakeText("refreshToken", refreshTokenValue.data(), refreshTokenValue.size());
    // A node that could not be made or attached is dropped; the tree then simply
    // lacks it, which reads as a missing token.
    if (result && access) {
        // The move hands the node to the tree, so `access` must not be used afterwards.
        AppendChild(result.get(), std::move(access));
    }
    if (result && refresh) {
        AppendChild(result.get(), std::move(refresh));
    }
    // `result` is null here when the branch itself could not be made.
    SetResult(std::move(result));
}

}  // namespace ORQM
