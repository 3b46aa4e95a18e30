// The sign-in objects: WeChat scan, SMS code and the silent login from a kept token
// text, each handing a successful session to its manager.
#include "business/Login.h"

#include <json/json.h>

#include <memory>
#include <new>
#include <utility>

#include "business/Boundary.h"
#include "business/Business.h"
#include "session/LoginEndpoints.h"
#include "session/Redaction.h"
#include "session/ResultTree.h"
#include "support/Text.h"
#include "support/TextCodecs.h"

namespace ORQM {

using ZelLib::SameNameIgnoringCase;
using ZelLib::WriteCompactJson;

namespace {

// The ZelLib decoder reads any byte as some digit, so text that is not base64 would
// come out as noise and reach the JSON reader. Only the alphabet, "=" padding at the
// end of the last group and CR/LF line breaks are base64.
bool IsBase64Text(const std::string& text) {
    size_t digits = 0;
    size_t padding = 0;
    for (const char c : text) {
        if (c == '\r' || c == '\n') {
            continue;
        }
        if (c == '=') {
            ++padding;
            continue;
        }
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                              c == '+' || c == '/';
        if (!alphabet || padding > 0) {
            return false;
        }
        ++digits;
    }
    return padding <= 2 && (digits + padding) % 4 == 0;
}

std::string DecodeLoginToken(const std::string& text) {
    if (!IsBase64Text(text)) {
        return std::string();
    }
    return ZelLib::Base64Decode(text.data(), static_cast<int32_t>(text.size()), nullptr);
}

// A token goes out as a header value on every request that carries it: a CR or LF
// there would end the header line and start one of the sender's choosing, a NUL would
// cut the token short. No token of the service holds a control character.
bool IsCleanToken(const std::string& token) {
    for (const char c : token) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return false;
        }
    }
    return true;
}

const char kUncleanTokenLine[] = "[EROR] Token holds a control character";

}  // namespace

std::string MakeLoginToken(const std::string& accessTokenValue, const std::string& refreshTokenValue) {
    Json::Value object(Json::objectValue);
    object["accessToken"] = accessTokenValue;
    object["refreshToken"] = refreshTokenValue;
    const std::string json = WriteCompactJson(object);
    return ZelLib::Base64Encode(json.data(), static_cast<int32_t>(json.size()));
}

CallOutcome CLoginBase::RunLoginQuery(CSession* session, LoginTokens& tokens) {
    ZASSERT(session != nullptr);
    if (!session) {
        return CallOutcome::Unreadable();
    }
    const CallOutcome outcome = session->Execute();
    // An envelope with code 0 is read as well: its result tells whether the login
    // completed.
    if (!Succeeded(outcome, Require::kCode200Or0)) {
        return outcome;
    }
    const ResultNode* node = session->FindNode("result");
    if (node && node->kind == kindNull) {
        return CallOutcome::NotYet();
    }
    std::string access = session->FindText("result/accessToken");
    std::string refresh = session->FindText("result/refreshToken");
    if (!IsCleanToken(access) || !IsCleanToken(refresh)) {
        // An answer the module cannot use, as one that does not read: the earlier
        // login stays.
        ZLOG_ERROR("%s", kUncleanTokenLine);
        ZelLib::NoteOutcome(ZelLib::OutcomeKind::kBadAnswer, "%s", kUncleanTokenLine + 7);
        return CallOutcome::Unreadable();
    }
    tokens.access = std::move(access);
    tokens.refresh = std::move(refresh);
    tokens.loginToken = MakeLoginToken(tokens.access, tokens.refresh);
    return CallOutcome::Done();
}

int CLoginBase::RunAndInstall(std::unique_ptr<CSession>& query) {
    LoginTokens tokens;
    const CallOutcome outcome = RunLoginQuery(query.get(), tokens);
    if (outcome.kind == Outcome::kDone) {
        InstallLogin(query);
        TakeTokens(tokens);
    }
    return HostResult(outcome);
}

void CLoginBase::TakeTokens(LoginTokens& tokens) noexcept {
    accessToken.swap(tokens.access);
    refreshToken.swap(tokens.refresh);
    loginToken.swap(tokens.loginToken);
}

// ---- WeChat ---------------------------------------------------------------------

void CWeChat::Release() {
    const ZelLib::HostCall call;
    delete this;
}

const char* CWeChat::GetQrCode() {
    // qrCode changes only by a move, after the last step that can throw.
    return BoundaryCall("GetQrCode", qrCode.c_str(), [&] {
        if (qrCode.empty()) {
            CWeChatLogin session(manager);
            if (Succeeded(session.Execute(), Require::kCode200Or0)) {
                qrCode = session.FindText("result");
            }
        }
        return qrCode.c_str();
    });
}

int CWeChat::Login(bool longVariant) {
    return BoundaryCall("Login", kLoginFailed, [&] {
        if (!pendingQuery) {
            if (longVariant) {
                pendingQuery = std::make_unique<CWeChatResult>(manager);
            } else {
                pendingQuery = std::make_unique<CWeChatQuery>(manager);
            }
        }
        return RunAndInstall(pendingQuery);
    });
}

// ---- SMS --------------------------------------------------------------------------

void CSms::Release() {
    const ZelLib::HostCall call;
    delete this;
}

const char* CSms::GetVerifyCode() {
    // Each call fetches anew: a failure leaves no earlier challenge behind.
    verifyChallenge.clear();
    return BoundaryCall("GetVerifyCode", verifyChallenge.c_str(), [&] {
        CSmsVerify session(manager);
        if (Succeeded(session.Execute(), Require::kCode200Or0)) {
            verifyChallenge = session.FindText("result");
        }
        return verifyChallenge.c_str();
    });
}

bool CSms::SendSms(const char* verifyCode) {
    return BoundaryCall("SendSms", false, [&] {
        ZASSERT(verifyCode != nullptr);
        CSmsSender session(manager, mobile, verifyCode ? verifyCode : "");
        return Succeeded(session.Execute(), Require::kCode200);
    });
}

bool CSms::SetSmsCode(const char* code) {
    return BoundaryCall("SetSmsCode", false, [&] {
        smsCode = code ? code : "";
        return true;
    });
}

int CSms::Login(bool) {
    return BoundaryCall("Login", kLoginFailed, [&] {
        pendingQuery = std::make_unique<CSmsQuery>(manager, mobile, smsCode);
        return RunAndInstall(pendingQuery);
    });
}

// ---- Token text -------------------------------------------------------------------

void CAutoLogin::Release() {
    const ZelLib::HostCall call;
    delete this;
}

int CAutoLogin::Login(bool longVariant) {
    return BoundaryCall("Login", kLoginFailed, [&] { return HostResult(LoginFromToken(longVariant)); });
}

CallOutcome CAutoLogin::LoginFromToken(bool) {
    const std::string decoded = DecodeLoginToken(loginToken);
    if (decoded.empty()) {
        ORQ_REFUSE_CALL("Invalid base64");
        return CallOutcome::Unreadable();
    }
    Json::Value root;
    if (!ZelLib::ReadJson(decoded, root, kJsonDepthLimit)) {
        ZASSERT(false);
        // The decoded text holds the member's tokens: only the marker is logged.
        ORQ_REFUSE_CALL("parse failed[%s]", kRedactionMarker);
        return CallOutcome::Unreadable();
    }
    if (!root.isObject()) {
        ZASSERT(false);
        ORQ_REFUSE_CALL("Response not object");
        return CallOutcome::Unreadable();
    }
    struct Wanted {
        const char* name;
        unsigned bit;
        std::string value;
    } wanted[] = {{"accessToken", 0x01, {}}, {"refreshToken", 0x02, {}}};
    unsigned found = 0;
    for (auto it = root.begin(); it != root.end(); ++it) {
        const std::string name = it.name();
        for (Wanted& w : wanted) {
            if (!SameNameIgnoringCase(name, w.name)) {
                continue;
            }
            if (!it->isString()) {
                ZASSERT(false);
                continue;
            }
            // Two spellings of one name: the later member wins.
            ZASSERT((found & w.bit) == 0);
            w.value = it->asString();
            found |= w.bit;
        }
    }
    if (found != 0x03) {
        ZLOG_WARN("autoLogin failed 0x%02x", found);
        // Not yet, for the login result; for the host, a token text it should drop.
        ZelLib::NoteOutcome(ZelLib::OutcomeKind::kBadCall, "autoLogin failed 0x%02x", found);
        return CallOutcome::NotYet();
    }
    if (!IsCleanToken(wanted[0].value) || !IsCleanToken(wanted[1].value)) {
        ZLOG_ERROR("%s", kUncleanTokenLine);
        ZelLib::NoteOutcome(ZelLib::OutcomeKind::kBadCall, "%s", kUncleanTokenLine + 7);
        return CallOutcome::Unreadable();
    }
    auto session = std::make_unique<CAutoLoginQuery>(wanted[0].value, wanted[1].value);
    session->SetTokens(session->accessToken, session->refreshToken);
    if (session->FindText("result/accessToken") != wanted[0].value ||
        session->FindText("result/refreshToken") != wanted[1].value) {
        // A node of the tree could not be made: installed, it would sign requests
        // without the token.
        ZelLib::NoteOutcome(ZelLib::OutcomeKind::kBadCall, "autoLogin failed: out of memory");
        return CallOutcome::Unreadable();
    }
    ZLOG_INFO("autoLogin success");
    InstallLogin(session);
    // The token text stays the one given: it is what the login came from.
    accessToken.swap(wanted[0].value);
    refreshToken.swap(wanted[1].value);
    return CallOutcome::Done();
}

// ---- Factories --------------------------------------------------------------------

IWeChatLogin* NewWeChatLogin(ManagerRef manager) { return new (std::nothrow) CWeChat(std::move(manager)); }

ISmsLogin* NewSmsLogin(ManagerRef manager, const char* mobile) {
    const std::string number = mobile ? mobile : "";
    ZASSERT(!number.empty());
    return new (std::nothrow) CSms(std::move(manager), number);
}

ILoginBusiness* NewAutoLogin(ManagerRef manager, const char* loginToken) {
    ZASSERT(loginToken != nullptr);
    return new (std::nothrow) CAutoLogin(std::move(manager), loginToken ? loginToken : "");
}

}  // namespace ORQM
