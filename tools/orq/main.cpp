// orq: a command-line host of the module. It includes only the public header and
// loads the library at run time, as any host does. Each run is one process: the
// whole command line is checked first, then ORQInit, one operation, Release of
// everything it got.
#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Cli.h"
#include "DevClient.h"
#include "HostPlatform.h"
#include "Interrupt.h"
#include "ModuleLog.h"
#include "ORQPort.h"
#include "Progress.h"
#include "QrImage.h"

#ifndef ORQ_TOOL_VERSION
#define ORQ_TOOL_VERSION "0.0.0"
#endif

namespace {

using namespace orqhost;
using ORQM::IBase;
using ORQM::IDataAgent;
using ORQM::IORQManager;
using ORQM::ISearchAgent;

constexpr const char* kDefaultApp = "orq-demo";
constexpr const char* kTokenFile = "token";
constexpr int kDefaultLoginTimeout = 120;
constexpr int kDefaultPayTimeout = 300;
constexpr auto kPollPause = std::chrono::seconds(1);
constexpr const char* kSignInHint = "sign in with \"orq login sms --mobile M\" or \"orq login wechat\"";
constexpr const char* kSignInAgainHint = "sign in again with \"orq login sms --mobile M\" or \"orq login wechat\"";

struct Failure : std::runtime_error {
    int exitCode;
    explicit Failure(const std::string& message, int code = kExitFailed) : std::runtime_error(message), exitCode(code) {}
};
[[noreturn]] void Fail(const std::string& message, int code = kExitFailed) { throw Failure(message, code); }

struct Releaser {
    void operator()(IBase* object) const {
        if (object) object->Release();
    }
};
template <typename T>
using Held = std::unique_ptr<T, Releaser>;

std::string AppName(const Invocation& inv) {
    const char* fromEnv = std::getenv("ORQ_APP");
    return inv.Value("--app", fromEnv && *fromEnv ? fromEnv : kDefaultApp);
}

// The module's cause of a failed exchange names the host and port, which the line
// around it names already.
std::string WithoutService(const std::string& cause) {
    const std::string lead = "Exchange with " + ServiceShown() + " failed: ";
    return cause.compare(0, lead.size(), lead) == 0 ? cause.substr(lead.size()) : cause;
}

// A call into the module that may block: a spinner with what it waits for while it
// runs (on a terminal), and the module's log of it when it fails.
class CCall {
public:
    explicit CCall(const std::string& label)
        : state_(std::make_shared<State>(modulelog::Mark())),
          progress_(label + " at " + ServiceShown(), [state = state_] { return state->Status(); }) {}
    CCall(const CCall&) = delete;
    CCall& operator=(const CCall&) = delete;

    // The call failed: one line with what failed and, as far as the log tells, why.
    [[noreturn]] void Failed(const std::string& what, const std::string& on404 = std::string()) const {
        if (Interrupted()) Fail(InterruptedLine(), kExitInterrupted);
        const modulelog::Diagnosis d = modulelog::Since(state_->mark);
        if (!d.setupProblem.empty()) Fail(what + ": " + d.setupProblem + " (" + ServiceUrlValueShown() + ")");
        if (d.noToken) Fail(what + ": not signed in; " + kSignInHint, kExitNotSignedIn);
        // The service's own words, as the module logged them.
        const std::string words = d.serviceMessage.empty() ? std::string() : ": " + d.serviceMessage;
        if (d.serviceCode == 401) {
            Fail(what + ": the service refused the kept sign-in (code 401" + words + "); " + kSignInAgainHint,
                 kExitNotSignedIn);
        }
        if (d.serviceCode == 404) {
            const std::string fix = FixForNotFound();
            if (!fix.empty()) Fail(what + ": the service answered code 404" + words + "; " + fix);
            if (!on404.empty()) Fail(what + ": " + on404 + " (code 404" + words + ")");
        }
        if (d.serviceCode != 0) Fail(what + ": the service answered code " + std::to_string(d.serviceCode) + words);
        if (!d.answerProblem.empty()) Fail(what + ": " + d.answerProblem);
        // Fewer failed attempts than the cycle makes: an answer came in the end.
        if (d.failedAttempts >= modulelog::kModuleAttempts) {
            // A module that names no cause of its own gets orq's look at the service.
            std::string why = d.cycleCause;
            if (why.empty()) why = WithoutService(d.attemptCause);
            if (why.empty()) why = ProbeService();
            if (why.empty()) why = "it took the connection but gave no answer in time";
            const std::string fix = FixForUnreachable(why);
            Fail(what + ": no answer from " + ServiceShown() + " after " + std::to_string(d.failedAttempts) +
                 " attempts: " + why + (fix.empty() ? std::string() : "; " + fix));
        }
        Fail(what);
    }
    // Whether the log shows a failure of this call (for results that are only a flag).
    bool FailedByLog() const {
        const modulelog::Diagnosis d = modulelog::Since(state_->mark);
        return !d.setupProblem.empty() || d.noToken || d.serviceCode != 0 || !d.answerProblem.empty() ||
               d.failedAttempts >= modulelog::kModuleAttempts;
    }

private:
    // Shared with the spinner's thread, which asks for the status.
    struct State {
        explicit State(size_t at) : mark(at) {}
        ~State() {
            if (check.joinable()) check.join();
        }
        const size_t mark;
        std::mutex mutex;
        std::thread check;  // orq's own connection check, once, while the call waits
        bool checked = false;
        std::string connectionProblem;

        std::string Status() {
            const modulelog::Diagnosis d = modulelog::Since(mark);
            if (d.failedAttempts == 0) return "";
            std::string cause = WithoutService(d.attemptCause);
            if (cause.empty()) {
                std::lock_guard<std::mutex> lock(mutex);
                if (!checked) {
                    checked = true;
                    check = std::thread([this] {
                        std::string problem = ProbeConnection();
                        std::lock_guard<std::mutex> guard(mutex);
                        connectionProblem = problem;
                    });
                }
                cause = connectionProblem;
            }
            std::string text = "attempt " + std::to_string(d.failedAttempts) + " of " +
                               std::to_string(modulelog::kModuleAttempts) + " failed" +
                               (cause.empty() ? ", no answer" : ": " + cause);
            if (d.failedAttempts < modulelog::kModuleAttempts) text += "; trying again in 5 s";
            return text;
        }
    };
    std::shared_ptr<State> state_;
    CProgress progress_;
};

// Results: "key: value" lines for people, one JSON object for --json.
class COutput {
public:
    explicit COutput(bool json) : json_(json) {}
    bool Json() const { return json_; }
    void Field(const std::string& key, const Json::Value& value) {
        root_[key] = value;
        if (!json_) Line(key + ": " + Text(value));
    }
    Json::Value& Root() { return root_; }
    void Line(const std::string& text) {
        if (json_) return;
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    }
    // Notes for people (what is happening, what to do); standard error, also with --json.
    static void Note(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }
    void Finish() {
        if (json_) Print(root_);
    }
    // A failure: one line on standard error, or under --json the results so far with
    // an "error" member, on standard output like every result.
    void Failed(const std::string& message, int exitCode) {
        if (!json_) {
            std::fprintf(stderr, "orq: %s\n", message.c_str());
            return;
        }
        Json::Value error(Json::objectValue);
        error["message"] = message;
        error["exitCode"] = exitCode;
        root_["error"] = error;
        Print(root_);
    }
    static std::string Text(const Json::Value& v) {
        if (v.isString()) return v.asString();
        if (v.isBool()) return v.asBool() ? "true" : "false";
        if (v.type() == Json::realValue) {
            char text[32];
            std::snprintf(text, sizeof text, "%.2f", v.asDouble());
            return text;
        }
        if (v.isIntegral()) return std::to_string(v.asLargestInt());
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        return Json::writeString(writer, v);
    }

private:
    static void Print(const Json::Value& v) {
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        writer["precision"] = 12;  // prices as 9.9, not as their nearest double
        std::printf("%s\n", Json::writeString(writer, v).c_str());
        std::fflush(stdout);
    }

    bool json_;
    Json::Value root_{Json::objectValue};
};

std::string Str(IDataAgent* agent, const std::string& path) {
    const char* text = agent ? agent->GetString(path.c_str()) : nullptr;
    return text ? text : "";
}

// The module, loaded on first need, and the manager, made on first need; released
// (the manager first, then the library) when the run ends.
class CHost {
public:
    explicit CHost(const Invocation& inv) : inv_(inv) {}
    ~CHost() {
        if (manager_) {
            // Release sends the events the worker still holds: it can block.
            CProgress progress("finishing");
            manager_->Release();
        }
        if (library_) modulelog::Detach(*library_);
    }

    CModuleLibrary& Library() {
        if (!library_) {
            const char* fromEnv = std::getenv("ORQ_LIB");
            std::string error;
            library_ = CModuleLibrary::Open(inv_.Value("--lib", fromEnv ? fromEnv : ""), error);
            if (!library_) Fail("cannot load the module: " + error);
            modulelog::Attach(*library_);
            WatchForInterrupt(reinterpret_cast<ORQCancelCallsFn>(library_->Find("ORQCancelCalls")));
            setCallTimeout_ = reinterpret_cast<ORQSetCallTimeoutFn>(library_->Find("ORQSetCallTimeout"));
        }
        return *library_;
    }

    template <typename Fn>
    Fn Export(const char* name) {
        void* p = Library().Find(name);
        if (!p) Fail(std::string("the module has no export ") + name);
        return reinterpret_cast<Fn>(p);
    }

    IORQManager& Manager() {
        if (!manager_) {
            auto init = Export<ORQInitFn>("ORQInit");
            const std::string app = AppName(inv_);
            CCall call("starting " + app);
            manager_ = init(app.c_str());
            if (!manager_) {
                call.Failed("the module could not start for application \"" + app + "\"",
                            "the service does not know the application \"" + app + "\" (--app or ORQ_APP names it)");
            }
        }
        return *manager_;
    }

    std::string DeviceKey() {
        void* p = Library().FindDeviceKey();
        if (!p) Fail("the module has no device-key export");
        const char* key = reinterpret_cast<ORQGetDeviceKeyFn>(p)();
        return key ? key : "";
    }

    // Commands that act for the member sign in from the kept token first; no request
    // is made, so the first call for the member tells whether the service takes it.
    void SignInFromStoredToken() {
        const std::string path = ConfigFolder() + "/" + kTokenFile;
        std::string text, warning, error;
        const bool read = ReadPrivateFile(path, text, warning, error);
        if (!warning.empty()) COutput::Note("orq: warning: " + warning);
        if (!error.empty()) Fail("the kept sign-in is not used: " + error, kExitNotSignedIn);
        if (!read || text.empty()) Fail(std::string("not signed in: ") + kSignInHint, kExitNotSignedIn);
        Held<ORQM::ILoginBusiness> login(Manager().CreateAutoLogin(text.c_str()));
        if (!login) Fail("the module gave no token login");
        if (login->Login(false) != 0) {
            Fail("the kept sign-in in " + path + " cannot be read; " + kSignInAgainHint, kExitNotSignedIn);
        }
    }

    // Holds the module's calls on this thread to `ms` from now on (0: its own bounds).
    void LimitCalls(int ms) {
        Library();
        if (setCallTimeout_) setCallTimeout_(ms);
    }

    void StoreLoginToken(const char* token) {
        std::string error;
        if (!token || !*token) Fail("the login gave no token text to keep");
        if (!WritePrivateFile(ConfigFolder(), kTokenFile, token, error)) Fail("signed in, but " + error);
    }

private:
    const Invocation& inv_;
    std::unique_ptr<CModuleLibrary> library_;
    IORQManager* manager_ = nullptr;  // released by its own Release in the destructor
    ORQSetCallTimeoutFn setCallTimeout_ = nullptr;  // null for a module without it
};

// ---- Shared steps ---------------------------------------------------------------------

void ShowQr(const Invocation& inv, COutput& out, const std::string& text, const std::string& caption) {
    out.Field("qrCode", text);
    QrMatrix qr;
    if (!EncodeQr(text, qr)) Fail("the QR code text cannot be drawn");
    // With --json the picture goes to a terminal on standard error, never into the JSON.
    const std::string blocks = RenderBlocks(qr);
    if (!out.Json()) {
        std::printf("%s%s\n", blocks.c_str(), caption.c_str());
        std::fflush(stdout);
    } else if (IsTerminal(stderr)) {
        std::fprintf(stderr, "%s%s\n", blocks.c_str(), caption.c_str());
    }
    if (inv.Has("--qr-png")) {
        std::string error;
        if (!WritePng(qr, inv.Value("--qr-png"), error)) Fail(error);
        out.Field("qrPng", inv.Value("--qr-png"));
    }
}

void ShowTokens(const Invocation& inv, COutput& out, ORQM::ILoginBusiness& login) {
    if (!inv.Flag("--show-tokens")) return;
    out.Field("accessToken", login.GetAccessToken());
    out.Field("refreshToken", login.GetRefreshToken());
}

// Waits for `done` to become true, calling it about once a second, up to `seconds`:
// each call is held to the time left (a request of the module's full cycle, or a long
// poll, would outlast it). 0 seconds asks once, with the module's own bounds. Ctrl-C
// ends the wait with the interrupted line.
template <typename Step>
bool Poll(CHost& host, const std::string& label, int seconds, Step done) {
    CProgress progress(label);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    struct Unlimit {
        CHost& host;
        ~Unlimit() { host.LimitCalls(0); }
    } unlimit{host};
    for (int attempt = 1;; ++attempt) {
        progress.SetDetail("asked " + std::to_string(attempt) + (attempt == 1 ? " time" : " times"));
        if (seconds > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            host.LimitCalls(static_cast<int>(std::max<long long>(1, left.count())));
        }
        const bool finished = done();
        if (Interrupted()) Fail(InterruptedLine(), kExitInterrupted);
        if (finished) return true;
        if (std::chrono::steady_clock::now() + kPollPause > deadline) return false;
        if (!WaitUnlessInterrupted(kPollPause)) Fail(InterruptedLine(), kExitInterrupted);
    }
}

std::string ReadCodeAtPrompt() {
    if (IsTerminal(stdin)) std::fprintf(stderr, "SMS code: ");
    std::string line;
    if (!std::getline(std::cin, line)) Fail("no SMS code given");
    const size_t first = line.find_first_not_of(" \t\r\n");
    const size_t last = line.find_last_not_of(" \t\r\n");
    if (first == std::string::npos) Fail("no SMS code given");
    return line.substr(first, last - first + 1);
}

// One page of a list: the columns to show of each element of "result/records".
struct Column {
    const char* path;  // below result/records/[i]
    enum Kind { kText, kMoney } kind;
};

void ShowPage(ISearchAgent& search, const Invocation& inv, COutput& out, const char* listName,
              const std::vector<Column>& columns) {
    if (inv.Has("--page-size")) search.SetPageSize(inv.Number("--page-size", 20));
    if (inv.Has("--page")) search.SetPage(inv.Number("--page", 1) - 1);
    Held<IDataAgent> page;
    {
        CCall call(std::string("reading the ") + listName);
        page.reset(search.NextPage());
        if (!page) call.Failed(std::string("the ") + listName + " could not be read");
    }
    const int count = page->GetCount("result/records");
    out.Field("page", search.GetPage());
    out.Field("total", page->GetInt("result/total"));
    Json::Value list(Json::arrayValue);
    for (int i = 0; i < count; ++i) {
        const std::string base = "result/records/[" + std::to_string(i) + "]/";
        Json::Value row(Json::objectValue);
        std::string line = " ";
        for (const Column& c : columns) {
            const std::string path = base + c.path;
            Json::Value v = c.kind == Column::kMoney ? Json::Value(page->GetDouble(path.c_str()))
                                                     : Json::Value(Str(page.get(), path));
            row[c.path] = v;
            line += " " + COutput::Text(v);
        }
        list.append(row);
        out.Line(line);
    }
    out.Root()[listName] = list;
}

std::pair<std::string, std::string> SplitPair(const std::string& word) {
    const size_t eq = word.find('=');  // the parser checked the shape
    return {word.substr(0, eq), word.substr(eq + 1)};
}

// ---- Commands: each returns its exit code ----------------------------------------------------

int CmdVersion(CHost& host, const Invocation&, COutput& out) {
    const char* text = host.Export<ORQGetVersionFn>("ORQGetVersion")();
    out.Field("version", text ? text : "");
    out.Field("library", host.Library().Path());
    return kExitDone;
}

int CmdDeviceKey(CHost& host, const Invocation&, COutput& out) {
    const std::string key = host.DeviceKey();
    if (key.empty()) COutput::Note("no usable network adapter: the device key is empty");
    out.Field("deviceKey", key);
    return kExitDone;
}

int CmdProduct(CHost& host, const Invocation& inv, COutput& out) {
    Held<IDataAgent> info;
    if (inv.Has("--v2")) {
        IORQManager& manager = host.Manager();
        CCall call("reading the product");
        info.reset(manager.QueryProductInfoV2(inv.Value("--v2").c_str()));
        if (!info) call.Failed("the product record could not be read");
    } else {
        info.reset(host.Manager().GetProductInfo());
        if (!info) Fail("the product record could not be read");
    }
    out.Field("appId", Str(info.get(), "result/appId"));
    out.Field("goodsId", Str(info.get(), "result/goodsId"));
    out.Field("goodsName", Str(info.get(), "result/goodsName"));
    const int count = info->GetCount("result/skuList");
    Json::Value skus(Json::arrayValue);
    out.Line("skus:");
    for (int i = 0; i < count; ++i) {
        const std::string base = "result/skuList/[" + std::to_string(i) + "]/";
        Json::Value sku(Json::objectValue);
        sku["skuId"] = Str(info.get(), base + "skuId");
        sku["name"] = Str(info.get(), base + "name");
        sku["price"] = info->GetDouble((base + "price").c_str());
        skus.append(sku);
        out.Line("  " + sku["skuId"].asString() + "  " + sku["name"].asString() + "  " + COutput::Text(sku["price"]));
    }
    out.Root()["skus"] = skus;
    return kExitDone;
}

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
        const size_t mark = modulelog::Mark();
        const int result = wechat->Login(longPoll);
        // -3: cut at the end of the wait (or by Ctrl-C, which Poll reports).
        if (result != 0 && result != 1 && result != -3) {
            modulelog::Diagnosis d = modulelog::Since(mark);
            Fail("the WeChat sign-in failed" +
                 (d.serviceCode ? ": the service answered code " + std::to_string(d.serviceCode) +
                                      (d.serviceMessage.empty() ? std::string() : ": " + d.serviceMessage)
                                : std::string()));
        }
        return result == 0;
    });
    if (!signedIn) Fail("the QR code was not confirmed within " + std::to_string(timeout) + " s");
    host.StoreLoginToken(wechat->GetLoginToken());
    out.Field("signedIn", "wechat");
    ShowTokens(inv, out, *wechat);
    return kExitDone;
}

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

int CmdOrder(CHost& host, const Invocation& inv, COutput& out) {
    host.SignInFromStoredToken();
    const std::string sku = inv.args[0];
    const bool alipay = inv.Value("--pay") == "alipay";
    Held<ORQM::IOrder> order(host.Manager().CreateOrder(sku.c_str()));
    if (!order) Fail("the module gave no order");
    LeaveOpen("the order for " + sku + " may have been placed; \"orq orders\" lists the member's orders");
    {
        CCall call("placing the order");
        if (!order->PlaceOrder(inv.Value("--coupon").c_str(), inv.Value("--channel").c_str())) {
            call.Failed("the order for " + sku + " was not placed");
        }
    }
    const std::string orderSn = order->GetOrderSn();
    LeaveOpen("order " + orderSn + " is placed and not paid; \"orq paid " + orderSn + "\" asks again");
    out.Field("sn", order->GetSn());
    out.Field("orderSn", orderSn);
    std::string qr;
    {
        CCall call("fetching the pay QR code");
        qr = order->GetPayQrCode(alipay);
        if (qr.empty()) call.Failed("the cashier gave no QR code for order " + orderSn);
    }
    ShowQr(inv, out, qr, std::string("Scan with ") + (alipay ? "Alipay" : "WeChat") + " to pay.");
    const int timeout = inv.Number("--timeout", kDefaultPayTimeout);
    if (timeout == 0) {
        out.Field("paid", order->QueryPaid(""));
        return kExitDone;
    }
    if (!Poll(host, "waiting for the payment", timeout, [&] { return order->QueryPaid(""); })) {
        Fail("order " + orderSn + " was not paid within " + std::to_string(timeout) + " s (\"orq paid " + orderSn +
             "\" asks again)");
    }
    out.Field("paid", true);
    return kExitDone;
}

// QueryPaid gives only a flag; the order list tells a missing order from an unpaid
// one, and the log a failed question from a "no".
int CmdPaid(CHost& host, const Invocation& inv, COutput& out) {
    host.SignInFromStoredToken();
    const std::string orderSn = inv.args[0];
    IORQManager& manager = host.Manager();
    Held<ISearchAgent> search(manager.QueryOrders(orderSn.c_str()));
    if (!search) Fail("the module gave no order list");
    std::string sku;
    bool found = false;
    {
        CCall call("looking up order " + orderSn);
        Held<IDataAgent> page(search->NextPage());
        if (!page) call.Failed("order " + orderSn + " could not be looked up");
        for (int i = 0, n = page->GetCount("result/records"); i < n && !found; ++i) {
            const std::string base = "result/records/[" + std::to_string(i) + "]/";
            found = Str(page.get(), base + "orderSn") == orderSn;
            sku = Str(page.get(), base + "skuId");
        }
    }
    if (!found) Fail("no such order " + orderSn + " for the signed-in member", kExitNoSuchOrder);
    // The sku of an order made only to ask is never sent.
    Held<ORQM::IOrder> order(manager.CreateOrder(sku.c_str()));
    if (!order) Fail("the module gave no order");
    bool paid = false;
    {
        CCall call("asking about the payment");
        paid = order->QueryPaid(orderSn.c_str());
        if (!paid && call.FailedByLog()) call.Failed("whether order " + orderSn + " is paid could not be asked");
    }
    out.Field("orderSn", orderSn);
    out.Field("paid", paid);
    return paid ? kExitDone : kExitNotPaid;
}

int CmdOrders(CHost& host, const Invocation& inv, COutput& out) {
    host.SignInFromStoredToken();
    Held<ISearchAgent> search(host.Manager().QueryOrders(inv.Value("--order-sn").c_str()));
    if (!search) Fail("the module gave no order list");
    ShowPage(*search, inv, out, "orders",
             {{"orderSn", Column::kText}, {"skuId", Column::kText}, {"flowPrice", Column::kMoney},
              {"payStatus", Column::kText}, {"createTime", Column::kText}});
    return kExitDone;
}

int CmdCoupons(CHost& host, const Invocation& inv, COutput& out) {
    host.SignInFromStoredToken();
    Held<ISearchAgent> search(host.Manager().QueryCoupons(inv.Value("--status").c_str()));
    if (!search) Fail("the module gave no coupon list");
    ShowPage(*search, inv, out, "coupons",
             {{"id", Column::kText}, {"couponId", Column::kText}, {"couponName", Column::kText},
              {"price", Column::kMoney}, {"memberCouponStatus", Column::kText}});
    return kExitDone;
}

int CmdClaim(CHost& host, const Invocation& inv, COutput& out) {
    host.SignInFromStoredToken();
    const std::string ids = inv.args[0];
    Held<IDataAgent> claimed;
    {
        IORQManager& manager = host.Manager();
        LeaveOpen("the coupons " + ids + " may have been claimed; \"orq coupons\" shows the member's coupons");
        CCall call("claiming coupons");
        claimed.reset(manager.ReceiveCoupons(ids.c_str()));
        if (!claimed) call.Failed("the coupons " + ids + " could not be claimed");
    }
    const int count = claimed->GetCount("result");
    Json::Value list(Json::arrayValue);
    for (int i = 0; i < count; ++i) {
        const std::string base = "result/[" + std::to_string(i) + "]/";
        Json::Value c(Json::objectValue);
        c["id"] = Str(claimed.get(), base + "id");
        c["couponId"] = Str(claimed.get(), base + "couponId");
        list.append(c);
        out.Line("claimed: " + c["couponId"].asString() + " as " + c["id"].asString());
    }
    out.Root()["claimed"] = list;
    return kExitDone;
}

int CmdEvent(CHost& host, const Invocation& inv, COutput& out) {
    std::vector<std::pair<std::string, std::string>> values;
    for (const std::string& word : inv.args) values.push_back(SplitPair(word));
    const int repeat = inv.Number("--repeat", 1);
    Held<ORQM::IEvtCommit> commit(host.Manager().CreateEvtCommit());
    if (!commit) Fail("the module gave no event commit");
    for (int n = 0; n < repeat; ++n) {
        for (const auto& v : values) commit->SetValue(v.first.c_str(), v.second.c_str());
        commit->Commit(0);
    }
    // The module sends in batches; whatever it still holds goes when the manager is
    // released at the end of this run.
    out.Field("committed", repeat);
    return kExitDone;
}

int CmdHashStore(CHost& host, const Invocation& inv, COutput& out) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& word : inv.args) pairs.push_back(SplitPair(word));
    std::vector<const char*> a, b;
    for (const auto& p : pairs) {
        a.push_back(p.first.c_str());
        b.push_back(p.second.c_str());
    }
    IORQManager& manager = host.Manager();
    LeaveOpen("the pairs may have been stored; \"orq hash get " + pairs.front().first + "\" asks for one");
    CCall call("storing file hashes");
    if (!manager.StoreHashKeys(a.data(), b.data(), static_cast<int>(pairs.size()))) {
        call.Failed("the service did not store the pairs");
    }
    out.Field("stored", static_cast<int>(pairs.size()));
    return kExitDone;
}

int CmdHashGet(CHost& host, const Invocation& inv, COutput& out) {
    const std::string key = inv.args[0];
    std::string found;
    {
        IORQManager& manager = host.Manager();
        CCall call("looking up the file hash");
        const char* text = manager.QueryHashKey(key.c_str());
        found = text ? text : "";
        if (found.empty() && call.FailedByLog()) call.Failed("the key B of " + key + " could not be looked up");
    }
    if (found.empty()) Fail("no key B is stored for " + key);
    out.Field("hashKeyB", found);
    return kExitDone;
}

Json::Value Dev(const std::string& method, const std::string& path, const Json::Value* body = nullptr) {
    Json::Value result;
    std::string error;
    if (!DevCall(method, path, body, result, error)) Fail(error);
    return result;
}

std::string FaultText(const Json::Value& f) {
    std::string text = f["kind"].asString();
    if (f.isMember("status")) text += " " + COutput::Text(f["status"]);
    if (f.isMember("seconds")) text += " " + COutput::Text(f["seconds"]) + " s";
    text += f["route"].asString().empty() ? ", every route" : ", route " + f["route"].asString();
    const int times = f["times"].asInt();
    text += times == 0 ? ", until cleared" : ", next " + std::to_string(times) + (times == 1 ? " request" : " requests");
    if (f["kind"].asString() == "wrong-host") {
        text.replace(text.find(", every route"), 13, "");
        if (times) text.replace(text.rfind("request"), 7, "connection");
    }
    return text;
}

int CmdDev(CHost& host, const Invocation& inv, COutput& out) {
    const std::string what = std::string(inv.command->name).substr(4);
    Json::Value body(Json::objectValue);
    if (what == "sms-code") {
        out.Field("code", Dev("GET", "dev/sms?mobile=" + QueryEncode(inv.args[0]))["code"]);
    } else if (what == "wechat-confirm") {
        // The scene this machine's module uses unless told another.
        body["scene"] = !inv.args.empty() ? inv.args[0] : AppName(inv) + "@" + host.DeviceKey();
        out.Field("confirmed", Dev("POST", "dev/wechat/confirm", &body));
    } else if (what == "pay") {
        body["orderSn"] = inv.args[0];
        out.Field("paid", Dev("POST", "dev/orders/pay", &body)["orderSn"]);
    } else if (what == "events") {
        const Json::Value result = Dev("GET", "dev/events");
        out.Field("batches", result["batches"]);
        out.Field("count", result["events"].size());
        out.Field("dropped", result["dropped"].asUInt64());
        out.Root()["events"] = result["events"];
        for (const Json::Value& e : result["events"]) out.Line("  " + COutput::Text(e));
    } else if (what == "requests") {
        const Json::Value result = Dev("GET", "dev/requests");
        out.Root()["requests"] = result;
        for (const Json::Value& r : result) {
            out.Line(r["time"].asString() + " " + r["method"].asString() + " " + r["path"].asString() + " " +
                     COutput::Text(r["code"]) +
                     (r.isMember("fault") ? " (fault: " + r["fault"].asString() + ")" : std::string()));
        }
    } else if (what == "faults") {
        const Json::Value result = Dev("GET", "dev/faults");
        out.Root()["faults"] = result;
        out.Line(result.empty() ? "no faults" : "faults, the first that matches applies:");
        for (const Json::Value& f : result) out.Line("  " + COutput::Text(f["id"]) + ": " + FaultText(f));
    } else if (what == "fault") {
        const std::string kind = inv.args[0];
        if (kind == "clear") {
            out.Field("cleared", Dev("POST", "dev/faults/clear", &body));
            return kExitDone;
        }
        body["kind"] = kind;
        if (kind == "status") body["status"] = std::atoi(inv.args[1].c_str());
        if (kind == "delay") body["seconds"] = std::atoi(inv.args[1].c_str());
        if (inv.Has("--route")) body["route"] = inv.Value("--route");
        if (inv.Has("--times")) body["times"] = inv.Number("--times", 1);
        const Json::Value fault = Dev("POST", "dev/faults", &body);
        out.Root()["fault"] = fault;
        out.Line("fault " + COutput::Text(fault["id"]) + ": " + FaultText(fault));
    }
    return kExitDone;
}

struct Handler {
    const char* name;
    int (*run)(CHost&, const Invocation&, COutput&);
};

const Handler kHandlers[] = {
    {"version", CmdVersion},     {"device-key", CmdDeviceKey}, {"product", CmdProduct},
    {"login sms", CmdLoginSms},  {"login wechat", CmdLoginWeChat}, {"login token", CmdLoginToken},
    {"member", CmdMember},       {"order", CmdOrder},          {"paid", CmdPaid},
    {"orders", CmdOrders},       {"coupons", CmdCoupons},      {"claim", CmdClaim},
    {"event", CmdEvent},         {"hash store", CmdHashStore}, {"hash get", CmdHashGet},
    {"dev sms-code", CmdDev},    {"dev wechat-confirm", CmdDev}, {"dev pay", CmdDev},
    {"dev events", CmdDev},      {"dev requests", CmdDev},     {"dev fault", CmdDev},
    {"dev faults", CmdDev},
};

int ShowVersion(const Invocation& inv) {
    std::printf("orq %s\n", ORQ_TOOL_VERSION);
    const char* fromEnv = std::getenv("ORQ_LIB");
    std::string error;
    std::unique_ptr<CModuleLibrary> library = CModuleLibrary::Open(inv.Value("--lib", fromEnv ? fromEnv : ""), error);
    auto version = library ? reinterpret_cast<ORQGetVersionFn>(library->Find("ORQGetVersion")) : nullptr;
    const char* text = version ? version() : nullptr;
    if (text) {
        std::printf("module: %s (%s)\n", text, library->Path().c_str());
    } else {
        std::printf("module: not loaded (%s)\n", library ? "no ORQGetVersion" : error.c_str());
    }
    return kExitDone;
}

bool AskedForJson(int argc, char** argv) {
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    Invocation inv;
    try {
        inv = Parse(argc, argv);
    } catch (const UsageError& e) {
        const std::string see = e.topic.empty() ? "orq help" : "orq help " + e.topic;
        const std::string line = std::string(e.what()) + " (see " + see + ")";
        COutput(AskedForJson(argc, argv)).Failed(line, kExitUsage);
        return kExitUsage;
    }
    if (inv.kind == Invocation::kHelp) {
        std::fputs(inv.helpText.c_str(), stdout);
        return kExitDone;
    }
    if (inv.kind == Invocation::kVersion) return ShowVersion(inv);

    modulelog::Prepare(inv.Flag("--verbose"));
    COutput out(inv.Flag("--json"));
    int code = kExitDone;
    try {
        int (*run)(CHost&, const Invocation&, COutput&) = nullptr;
        for (const Handler& h : kHandlers) {
            if (std::strcmp(h.name, inv.command->name) == 0) run = h.run;
        }
        if (!run) Fail(std::string("no handler for ") + inv.command->name);
        {
            CHost host(inv);
            code = run(host, inv, out);
            // A call Ctrl-C cut whose failure the command did not look at.
            if (Interrupted()) Fail(InterruptedLine(), kExitInterrupted);
        }
        out.Finish();
        return code;
    } catch (const Failure& f) {
        // Whatever failed after Ctrl-C (the prompt's read, above all) failed because of it.
        const int exitCode = Interrupted() ? kExitInterrupted : f.exitCode;
        out.Failed(Interrupted() ? InterruptedLine() : std::string(f.what()), exitCode);
        return exitCode;
    } catch (const std::exception& e) {
        out.Failed(std::string("unexpected failure: ") + e.what(), kExitFailed);
        return kExitFailed;
    }
}
