// orq's sign-in commands (SMS code, WeChat QR scan, the kept token) and the member
// profile.
#include "Commands.h"

#include <json/json.h>

#include <string>
#include <vector>

#include "Call.h"
#include "Outcome.h"
#include "Cli.h"
#include "Failure.h"
#include "Held.h"
#include "Host.h"
#include "Interrupt.h"
#include "ModuleLog.h"
#include "ORQPort.h"
#include "Output.h"
#include "Steps.h"

namespace orqhost {

constexpr int kDefaultLoginTimeout = 120;

int CmdLoginSms(CHost& host, const Invocation& inv, COutput& out) {
    const std::string mobile = inv.Value("--mobile");
    Held<ORQM::ISmsLogin> sms(host.Manager().CreateSmsLogin(mobile.c_str()));
    if (!sms) Fail("the module gave no SMS login");
    std::string code = inv.Value("--code");
    if (code.empty()) {
        // The challenge is what a member reads off the screen and types back; this host
        // answers it itself.
        {
            CCall call("asking for the SMS code");
            const std::string challenge = sms->GetVerifyCode();
            if (challenge.empty()) call.Failed("the service gave no verification challenge");
            LeaveOpen("the SMS code may have been sent to " + mobile + "; \"orq login sms --mobile " + mobile +
                      " --code C\" signs in with it");
            if (!sms->SendSms(challenge.c_str())) call.Failed("the service did not send the SMS code to " + mobile);
        }
        COutput::Note("SMS code sent to " + mobile);
        if (inv.Flag("--send-only")) {
            out.Field("sent", true);
            return kExitDone;
        }
        LeaveOpen("the SMS code was sent to " + mobile + "; \"orq login sms --mobile " + mobile +
                  " --code C\" signs in with it");
        code = ReadCodeAtPrompt();
    }
    sms->SetSmsCode(code.c_str());
    {
        CCall call("signing in");
        if (sms->Login(false) != 0) call.Failed("the SMS sign-in failed");
    }
    host.StoreLoginToken(sms->GetLoginToken());
    out.Field("signedIn", "sms");
    ShowTokens(inv, out, *sms);
    return kExitDone;
}

int CmdLoginWeChat(CHost& host, const Invocation& inv, COutput& out) {
    Held<ORQM::IWeChatLogin> wechat(host.Manager().CreateWeChatLogin());
    if (!wechat) Fail("the module gave no WeChat login");
    std::string qr;
    {
        CCall call("fetching the QR code");
        qr = wechat->GetQrCode();
        if (qr.empty()) call.Failed("the service gave no QR code");
    }
    ShowQr(inv, out, qr, "Scan with WeChat to sign in.");
    LeaveOpen("the QR code was not confirmed; \"orq login wechat\" shows a new one");
    const bool longPoll = inv.Flag("--long");
    const int timeout = inv.Number("--timeout", kDefaultLoginTimeout);
    const bool signedIn = Poll(host, "waiting for the scan", timeout, [&] {
        const int result = wechat->Login(longPoll);
        // -3: cut at the end of the wait (or by Ctrl-C, which Poll reports).
        if (result != 0 && result != 1 && result != -3) {
            const ModuleOutcome o = outcome::Last();
            const size_t code = o.text.find("code ");
            Fail("the WeChat sign-in failed" +
                 (o.kind == ORQ_OUTCOME_SERVICE_ERROR && code != std::string::npos
                      ? ": the service answered " + o.text.substr(code)
                      : o.text.empty() ? std::string() : ": " + o.text));
        }
        return result == 0;
    });
    if (!signedIn) Fail("the QR code was not confirmed within " + std::to_string(timeout) + " s");
    host.StoreLoginToken(wechat->GetLoginToken());
    out.Field("signedIn", "wechat");
    ShowTokens(inv, out, *wechat);
    return kExitDone;
}

namespace {

void ShowProfile(IDataAgent& info, COutput& out) {
    for (const char* key : {"id", "nickName", "mobile", "loginType", "registerTime"}) {
        out.Field(key, Str(&info, std::string("result/") + key));
    }
}

// The member profile through the kept sign-in; `doing` and `failure` name the step
// for the spinner and the error line.
Held<IDataAgent> ReadProfile(CHost& host, const char* doing, const char* failure) {
    host.SignInFromStoredToken();
    Held<IDataAgent> info;
    IORQManager& manager = host.Manager();
    CCall call(doing);
    info.reset(manager.QueryMemberInfo(0));
    if (!info) call.Failed(failure);
    return info;
}

}  // namespace

int CmdLoginToken(CHost& host, const Invocation&, COutput& out) {
    Held<IDataAgent> info = ReadProfile(host, "checking the kept sign-in", "the kept sign-in could not be checked");
    out.Field("signedIn", "token");
    ShowProfile(*info, out);
    return kExitDone;
}

int CmdMember(CHost& host, const Invocation&, COutput& out) {
    Held<IDataAgent> info = ReadProfile(host, "reading the profile", "the member profile could not be read");
    ShowProfile(*info, out);
    return kExitDone;
}

}  // namespace orqhost
