// orq: a command-line host of the module. It includes only the public header and
// loads the library at run time, as any host does. Each run is one process: ORQInit,
// one operation, Release of everything it got.
#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DevClient.h"
#include "HostPlatform.h"
#include "ORQPort.h"
#include "Progress.h"
#include "QrImage.h"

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

const char kUsage[] =
    "usage: orq [options] COMMAND [arguments]\n"
    "commands:\n"
    "  version                          the module's version text\n"
    "  device-key                       this machine's device key\n"
    "  product [--v2 CT]                the application's product record\n"
    "  login sms --mobile M [--code C | --send-only]\n"
    "  login wechat [--long]            shows the QR code, waits for the scan\n"
    "  login token                      signs in again from the stored token\n"
    "  member                           the member's profile\n"
    "  order SKU --pay alipay|wechat [--coupon C] [--channel X]\n"
    "                                   places an order, shows the pay QR code, waits until paid\n"
    "  paid ORDERSN                     whether an order is paid\n"
    "  orders [--order-sn S] [--page N] [--page-size N]\n"
    "  coupons [--status S] [--page N] [--page-size N]\n"
    "  claim ID[,ID...]                 claims coupons\n"
    "  event KEY=VALUE... [--repeat N]  commits usage events\n"
    "  hash store A=B...                stores file-hash pairs\n"
    "  hash get A                       looks up key B for key A\n"
    "  dev sms-code MOBILE | dev wechat-confirm [SCENE] | dev pay ORDERSN | dev events | dev requests\n"
    "options:\n"
    "  --app NAME        application name (ORQ_APP, default orq-demo)\n"
    "  --lib PATH        the module library (ORQ_LIB; default: next to orq)\n"
    "  --json            machine-readable results on standard output\n"
    "  --qr-png FILE     also write QR codes as a PNG picture\n"
    "  --timeout SEC     how long to wait for a scan or a payment (0: do not wait)\n"
    "  --show-tokens     print tokens (they are secrets)\n"
    "  --verbose         show the module's log on standard error\n"
    "The service is ORQ_SERVICE_URL; SSL_CERT_FILE names extra CAs to trust.\n";

// Options that take a value; everything else starting with "--" is a flag.
const std::set<std::string> kValueOptions = {"--app",   "--lib",    "--qr-png",   "--timeout",   "--v2",
                                             "--mobile", "--code",  "--coupon",   "--channel",   "--pay",
                                             "--order-sn", "--page", "--page-size", "--status", "--repeat"};
const std::set<std::string> kFlags = {"--json", "--show-tokens", "--verbose", "--long", "--send-only", "--help"};

struct Failure : std::runtime_error {
    int exitCode;
    explicit Failure(const std::string& message, int code = 1) : std::runtime_error(message), exitCode(code) {}
};
[[noreturn]] void Fail(const std::string& message) { throw Failure(message); }
[[noreturn]] void UsageError(const std::string& message) { throw Failure(message + " (see orq --help)", 2); }

struct Releaser {
    void operator()(IBase* object) const {
        if (object) object->Release();
    }
};
template <typename T>
using Held = std::unique_ptr<T, Releaser>;

struct Options {
    std::vector<std::string> words;  // command, subcommand and arguments
    std::map<std::string, std::string> values;
    std::set<std::string> flags;

    bool Flag(const char* name) const { return flags.count(name) != 0; }
    bool Has(const char* name) const { return values.count(name) != 0; }
    std::string Value(const char* name, const std::string& fallback = std::string()) const {
        auto it = values.find(name);
        return it == values.end() ? fallback : it->second;
    }
    int Number(const char* name, int fallback) const {
        if (!Has(name)) return fallback;
        const std::string text = Value(name);
        char* end = nullptr;
        const long n = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end || n < 0 || n > 1000000) UsageError(std::string(name) + " needs a whole number");
        return static_cast<int>(n);
    }
    std::string App() const {
        const char* fromEnv = std::getenv("ORQ_APP");
        return Value("--app", fromEnv && *fromEnv ? fromEnv : kDefaultApp);
    }
};

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.compare(0, 2, "--") != 0 || a == "--") {
            o.words.push_back(a);
        } else if (kValueOptions.count(a)) {
            if (i + 1 >= argc) UsageError(a + " needs a value");
            o.values[a] = argv[++i];
        } else if (kFlags.count(a)) {
            o.flags.insert(a);
        } else {
            UsageError("unknown option " + a);
        }
    }
    return o;
}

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
        if (!json_) return;
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        writer["precision"] = 12;  // prices as 9.9, not as their nearest double
        std::printf("%s\n", Json::writeString(writer, root_).c_str());
        std::fflush(stdout);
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
    bool json_;
    Json::Value root_{Json::objectValue};
};

std::string Str(IDataAgent* agent, const std::string& path) {
    const char* text = agent ? agent->GetString(path.c_str()) : nullptr;
    return text ? text : "";
}

std::string LoginProblem(int result) {
    switch (result) {
        case 1: return "not signed in yet";
        case -1: return "the service's answer could not be read";
        case -2: return "the service could not be reached (check ORQ_SERVICE_URL and SSL_CERT_FILE)";
        default: return "the service answered code " + std::to_string(result);
    }
}

// The module, loaded on first need, and the manager, made on first need; released
// (the manager first, then the library) when the run ends.
class CHost {
public:
    explicit CHost(const Options& options) : options_(options) {}
    ~CHost() {
        if (manager_) {
            // Release sends the events the worker still holds: it can block.
            CProgress progress("finishing");
            manager_->Release();
        }
    }

    CModuleLibrary& Library() {
        if (!library_) {
            const char* fromEnv = std::getenv("ORQ_LIB");
            std::string error;
            library_ = CModuleLibrary::Open(options_.Value("--lib", fromEnv ? fromEnv : ""), error);
            if (!library_) Fail("cannot load the module: " + error);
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
            const std::string app = options_.App();
            CProgress progress("starting " + app);
            manager_ = init(app.c_str());
            if (!manager_) {
                const char* url = std::getenv("ORQ_SERVICE_URL");
                Fail("the module could not start for application \"" + app + "\" (service " +
                     (url ? url : "built in") + " unreachable, untrusted, or it does not know the application)");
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

    // Commands that act for the member sign in from the stored token first.
    void SignInFromStoredToken() {
        const std::string path = ConfigFolder() + "/" + kTokenFile;
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        if (!in || text.str().empty()) Fail("not signed in: run \"orq login sms --mobile M\" or \"orq login wechat\"");
        Held<ORQM::ILoginBusiness> login(Manager().CreateAutoLogin(text.str().c_str()));
        if (!login) Fail("the module gave no token login");
        const int result = login->Login(false);
        if (result != 0) Fail("the stored login token is unusable (" + LoginProblem(result) + "); sign in again");
    }

    void StoreLoginToken(const char* token) {
        std::string error;
        if (!token || !*token) Fail("the login gave no token text to keep");
        if (!WritePrivateFile(ConfigFolder(), kTokenFile, token, error)) Fail("signed in, but " + error);
    }

private:
    const Options& options_;
    std::unique_ptr<CModuleLibrary> library_;
    IORQManager* manager_ = nullptr;  // released by its own Release in the destructor
};

// ---- Shared steps ---------------------------------------------------------------------

void ShowQr(const Options& o, COutput& out, const std::string& text, const std::string& caption) {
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
    if (o.Has("--qr-png")) {
        std::string error;
        if (!WritePng(qr, o.Value("--qr-png"), error)) Fail(error);
        out.Field("qrPng", o.Value("--qr-png"));
    }
}

void ShowTokens(const Options& o, COutput& out, ORQM::ILoginBusiness& login) {
    if (!o.Flag("--show-tokens")) return;
    out.Field("accessToken", login.GetAccessToken());
    out.Field("refreshToken", login.GetRefreshToken());
}

// Waits for `done` to become true, calling it about once a second, up to `seconds`.
template <typename Step>
bool Poll(const std::string& label, int seconds, Step done) {
    CProgress progress(label);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (int attempt = 1;; ++attempt) {
        progress.SetDetail("attempt " + std::to_string(attempt));
        if (done()) return true;
        if (std::chrono::steady_clock::now() + kPollPause > deadline) return false;
        std::this_thread::sleep_for(kPollPause);
    }
}

std::string Argument(const Options& o, size_t index, const char* what) {
    if (o.words.size() <= index) UsageError(std::string("missing ") + what);
    return o.words[index];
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

void ShowPage(ISearchAgent& search, const Options& o, COutput& out, const char* listName,
              const std::vector<Column>& columns) {
    if (o.Has("--page-size")) search.SetPageSize(o.Number("--page-size", 20));
    if (o.Has("--page")) search.SetPage(o.Number("--page", 1) - 1);
    Held<IDataAgent> page;
    {
        CProgress progress(std::string("reading ") + listName);
        page.reset(search.NextPage());
    }
    if (!page) Fail(std::string("the ") + listName + " could not be read (signed in? run \"orq login token\")");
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

// ---- Commands ---------------------------------------------------------------------------

void CmdVersion(CHost& host, const Options&, COutput& out) {
    const char* text = host.Export<ORQGetVersionFn>("ORQGetVersion")();
    out.Field("version", text ? text : "");
    out.Field("library", host.Library().Path());
}

void CmdDeviceKey(CHost& host, const Options&, COutput& out) {
    const std::string key = host.DeviceKey();
    if (key.empty()) COutput::Note("no usable network adapter: the device key is empty");
    out.Field("deviceKey", key);
}

void CmdProduct(CHost& host, const Options& o, COutput& out) {
    Held<IDataAgent> info;
    if (o.Has("--v2")) {
        CProgress progress("reading the product");
        info.reset(host.Manager().QueryProductInfoV2(o.Value("--v2").c_str()));
    } else {
        info.reset(host.Manager().GetProductInfo());
    }
    if (!info) Fail("the product record could not be read");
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
}

void CmdLoginSms(CHost& host, const Options& o, COutput& out) {
    if (!o.Has("--mobile")) UsageError("login sms needs --mobile");
    const std::string mobile = o.Value("--mobile");
    Held<ORQM::ISmsLogin> sms(host.Manager().CreateSmsLogin(mobile.c_str()));
    if (!sms) Fail("the module gave no SMS login");
    std::string code = o.Value("--code");
    if (code.empty()) {
        // The challenge is what a member reads off the screen and types back; this host
        // answers it itself.
        {
            CProgress progress("asking for the SMS code");
            const std::string challenge = sms->GetVerifyCode();
            if (challenge.empty()) Fail("the service gave no verification challenge");
            if (!sms->SendSms(challenge.c_str())) Fail("the service did not send the SMS code to " + mobile);
        }
        COutput::Note("SMS code sent to " + mobile);
        if (o.Flag("--send-only")) {
            out.Field("sent", true);
            return;
        }
        code = ReadCodeAtPrompt();
    }
    sms->SetSmsCode(code.c_str());
    int result;
    {
        CProgress progress("signing in");
        result = sms->Login(false);
    }
    if (result != 0) Fail("SMS login failed: " + LoginProblem(result));
    host.StoreLoginToken(sms->GetLoginToken());
    out.Field("signedIn", "sms");
    ShowTokens(o, out, *sms);
}

void CmdLoginWeChat(CHost& host, const Options& o, COutput& out) {
    Held<ORQM::IWeChatLogin> wechat(host.Manager().CreateWeChatLogin());
    if (!wechat) Fail("the module gave no WeChat login");
    std::string qr;
    {
        CProgress progress("fetching the QR code");
        qr = wechat->GetQrCode();
    }
    if (qr.empty()) Fail("the service gave no QR code");
    ShowQr(o, out, qr, "Scan with WeChat to sign in.");
    const bool longPoll = o.Flag("--long");
    int result = 1;
    const bool signedIn = Poll("waiting for the scan", o.Number("--timeout", kDefaultLoginTimeout), [&] {
        result = wechat->Login(longPoll);
        if (result != 0 && result != 1) Fail("WeChat login failed: " + LoginProblem(result));
        return result == 0;
    });
    if (!signedIn) Fail("the QR code was not confirmed in time");
    host.StoreLoginToken(wechat->GetLoginToken());
    out.Field("signedIn", "wechat");
    ShowTokens(o, out, *wechat);
}

void CmdLoginToken(CHost& host, const Options&, COutput& out) {
    host.SignInFromStoredToken();
    out.Field("signedIn", "token");
}

void CmdLogin(CHost& host, const Options& o, COutput& out) {
    const std::string how = Argument(o, 1, "login kind (sms, wechat or token)");
    if (how == "sms") return CmdLoginSms(host, o, out);
    if (how == "wechat") return CmdLoginWeChat(host, o, out);
    if (how == "token") return CmdLoginToken(host, o, out);
    UsageError("unknown login kind " + how);
}

void CmdMember(CHost& host, const Options&, COutput& out) {
    Held<IDataAgent> info;
    {
        CProgress progress("reading the profile");
        info.reset(host.Manager().QueryMemberInfo(0));
    }
    if (!info) Fail("the member profile could not be read (signed in? run \"orq login token\")");
    for (const char* key : {"id", "nickName", "mobile", "loginType", "registerTime"}) {
        out.Field(key, Str(info.get(), std::string("result/") + key));
    }
}

bool QueryPaid(ORQM::IOrder& order, const std::string& orderSn) { return order.QueryPaid(orderSn.c_str()); }

void CmdOrder(CHost& host, const Options& o, COutput& out) {
    const std::string sku = Argument(o, 1, "sku");
    const std::string pay = o.Value("--pay");
    if (pay != "alipay" && pay != "wechat") UsageError("order needs --pay alipay or --pay wechat");
    Held<ORQM::IOrder> order(host.Manager().CreateOrder(sku.c_str()));
    if (!order) Fail("the module gave no order");
    {
        CProgress progress("placing the order");
        if (!order->PlaceOrder(o.Value("--coupon").c_str(), o.Value("--channel").c_str())) {
            Fail("the order for " + sku + " was not created");
        }
    }
    const std::string orderSn = order->GetOrderSn();
    out.Field("sn", order->GetSn());
    out.Field("orderSn", orderSn);
    std::string qr;
    {
        CProgress progress("fetching the pay QR code");
        qr = order->GetPayQrCode(pay == "alipay");
    }
    if (qr.empty()) Fail("the cashier gave no QR code for order " + orderSn);
    ShowQr(o, out, qr, std::string("Scan with ") + (pay == "alipay" ? "Alipay" : "WeChat") + " to pay.");
    const int timeout = o.Number("--timeout", kDefaultPayTimeout);
    if (timeout == 0) {
        out.Field("paid", QueryPaid(*order, ""));
        return;
    }
    if (!Poll("waiting for the payment", timeout, [&] { return QueryPaid(*order, ""); })) {
        Fail("order " + orderSn + " was not paid within " + std::to_string(timeout) + " s");
    }
    out.Field("paid", true);
}

void CmdPaid(CHost& host, const Options& o, COutput& out) {
    const std::string orderSn = Argument(o, 1, "order number");
    // QueryPaid needs an order object; the sku of one made only to ask is never sent.
    Held<ORQM::IOrder> order(host.Manager().CreateOrder(""));
    if (!order) Fail("the module gave no order");
    CProgress progress("asking about the payment");
    out.Field("paid", QueryPaid(*order, orderSn));
}

void CmdOrders(CHost& host, const Options& o, COutput& out) {
    Held<ISearchAgent> search(host.Manager().QueryOrders(o.Value("--order-sn").c_str()));
    if (!search) Fail("the module gave no order list");
    ShowPage(*search, o, out, "orders",
             {{"orderSn", Column::kText}, {"skuId", Column::kText}, {"flowPrice", Column::kMoney},
              {"payStatus", Column::kText}, {"createTime", Column::kText}});
}

void CmdCoupons(CHost& host, const Options& o, COutput& out) {
    Held<ISearchAgent> search(host.Manager().QueryCoupons(o.Value("--status").c_str()));
    if (!search) Fail("the module gave no coupon list");
    ShowPage(*search, o, out, "coupons",
             {{"id", Column::kText}, {"couponId", Column::kText}, {"couponName", Column::kText},
              {"price", Column::kMoney}, {"memberCouponStatus", Column::kText}});
}

void CmdClaim(CHost& host, const Options& o, COutput& out) {
    const std::string ids = Argument(o, 1, "coupon ids");
    Held<IDataAgent> claimed;
    {
        CProgress progress("claiming coupons");
        claimed.reset(host.Manager().ReceiveCoupons(ids.c_str()));
    }
    if (!claimed) Fail("the coupons " + ids + " could not be claimed");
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
}

std::pair<std::string, std::string> SplitPair(const std::string& word) {
    const size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0) UsageError("expected KEY=VALUE, got " + word);
    return {word.substr(0, eq), word.substr(eq + 1)};
}

void CmdEvent(CHost& host, const Options& o, COutput& out) {
    if (o.words.size() < 2) UsageError("event needs KEY=VALUE pairs");
    std::vector<std::pair<std::string, std::string>> values;
    for (size_t i = 1; i < o.words.size(); ++i) values.push_back(SplitPair(o.words[i]));
    const int repeat = o.Number("--repeat", 1);
    Held<ORQM::IEvtCommit> commit(host.Manager().CreateEvtCommit());
    if (!commit) Fail("the module gave no event commit");
    for (int n = 0; n < repeat; ++n) {
        for (const auto& v : values) commit->SetValue(v.first.c_str(), v.second.c_str());
        commit->Commit(0);
    }
    // The module sends in batches; whatever it still holds goes when the manager is
    // released at the end of this run.
    out.Field("committed", repeat);
}

void CmdHash(CHost& host, const Options& o, COutput& out) {
    const std::string what = Argument(o, 1, "hash store or hash get");
    if (what == "store") {
        if (o.words.size() < 3) UsageError("hash store needs A=B pairs");
        std::vector<std::pair<std::string, std::string>> pairs;
        for (size_t i = 2; i < o.words.size(); ++i) pairs.push_back(SplitPair(o.words[i]));
        std::vector<const char*> a, b;
        for (const auto& p : pairs) {
            a.push_back(p.first.c_str());
            b.push_back(p.second.c_str());
        }
        CProgress progress("storing file hashes");
        if (!host.Manager().StoreHashKeys(a.data(), b.data(), static_cast<int>(pairs.size()))) {
            Fail("the service did not store the pairs");
        }
        out.Field("stored", static_cast<int>(pairs.size()));
    } else if (what == "get") {
        const std::string key = Argument(o, 2, "key A");
        std::string found;
        {
            CProgress progress("looking up the file hash");
            const char* text = host.Manager().QueryHashKey(key.c_str());
            found = text ? text : "";
        }
        if (found.empty()) Fail("no key B is stored for " + key);
        out.Field("hashKeyB", found);
    } else {
        UsageError("unknown hash command " + what);
    }
}

void CmdDev(CHost& host, const Options& o, COutput& out) {
    const std::string what = Argument(o, 1, "dev command");
    Json::Value result, body(Json::objectValue);
    std::string error;
    bool ok = false;
    if (what == "sms-code") {
        const std::string mobile = Argument(o, 2, "mobile");
        ok = DevCall("GET", "dev/sms?mobile=" + QueryEncode(mobile), nullptr, result, error);
        if (ok) out.Field("code", result["code"]);
    } else if (what == "wechat-confirm") {
        // The scene this machine's module uses unless told another.
        body["scene"] = o.words.size() > 2 ? o.words[2] : o.App() + "@" + host.DeviceKey();
        ok = DevCall("POST", "dev/wechat/confirm", &body, result, error);
        if (ok) out.Field("confirmed", result);
    } else if (what == "pay") {
        body["orderSn"] = Argument(o, 2, "order number");
        ok = DevCall("POST", "dev/orders/pay", &body, result, error);
        if (ok) out.Field("paid", result["orderSn"]);
    } else if (what == "events") {
        ok = DevCall("GET", "dev/events", nullptr, result, error);
        if (ok) {
            out.Field("batches", result["batches"]);
            out.Field("count", result["events"].size());
            out.Root()["events"] = result["events"];
            for (const Json::Value& e : result["events"]) out.Line("  " + COutput::Text(e));
        }
    } else if (what == "requests") {
        ok = DevCall("GET", "dev/requests", nullptr, result, error);
        if (ok) {
            out.Root()["requests"] = result;
            for (const Json::Value& r : result) {
                out.Line(r["time"].asString() + " " + r["method"].asString() + " " + r["path"].asString() + " " +
                         COutput::Text(r["code"]));
            }
        }
    } else {
        UsageError("unknown dev command " + what);
    }
    if (!ok) Fail(error);
}

struct Command {
    const char* name;
    void (*run)(CHost&, const Options&, COutput&);
    bool needsMember;
};

const Command kCommands[] = {
    {"version", CmdVersion, false}, {"device-key", CmdDeviceKey, false}, {"product", CmdProduct, false},
    {"login", CmdLogin, false},     {"member", CmdMember, true},         {"order", CmdOrder, true},
    {"paid", CmdPaid, true},        {"orders", CmdOrders, true},         {"coupons", CmdCoupons, true},
    {"claim", CmdClaim, true},      {"event", CmdEvent, false},          {"hash", CmdHash, false},
    {"dev", CmdDev, false},
};

int Run(int argc, char** argv) {
    const Options o = Parse(argc, argv);
    if (o.Flag("--help") || o.words.empty()) {
        std::fputs(kUsage, o.words.empty() && !o.Flag("--help") ? stderr : stdout);
        return o.Flag("--help") ? 0 : 2;
    }
    // The module logs to standard error; a host's own output stays readable unless the
    // user asks for the log, which then includes the information lines.
    SetEnvIfUnset("ORQ_LOG_LEVEL", o.Flag("--verbose") ? "info" : "off");
    const Command* command = nullptr;
    for (const Command& c : kCommands) {
        if (o.words[0] == c.name) command = &c;
    }
    if (!command) UsageError("unknown command " + o.words[0]);
    COutput out(o.Flag("--json"));
    {
        CHost host(o);
        if (command->needsMember) host.SignInFromStoredToken();
        command->run(host, o, out);
    }
    out.Finish();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const Failure& f) {
        std::fprintf(stderr, "orq: %s\n", f.what());
        return f.exitCode;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orq: unexpected failure: %s\n", e.what());
        return 1;
    }
}
