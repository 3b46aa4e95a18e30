/*
 * Serves a purchase API from memory: products, QR and SMS logins, orders, coupons, file hashes and
 * events, with endpoints under /dev/ that play the phone scan and the payment and set faults.
 * Register ties paths to handlers through Route, which turns exceptions into answers and logs the
 * request. Before routing, ApplyFault may answer a request itself, cut its connection or hold it
 * back, while OnCertificate can swap the certificate during a handshake. One mutex guards the
 * state that requests change; two condition variables wake delayed answers and long polls.
 * Register and AttachTls belong before the server starts serving.
 */
#include "DevService.h"

#include <openssl/rand.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace orqdev {

namespace {

constexpr const char* kApi = "/api/buyer/";
// ApplyFault lets paths with this prefix through untouched, so a fault that matches every route
// cannot lock out the endpoint that clears it.
constexpr const char* kDevPrefix = "/dev/";
// A path kept in the request log is cut here: the log's bound is a count of entries.
constexpr size_t kLoggedPathMax = 512;
constexpr int kFaultTimesMax = 1000;
constexpr int kFaultDelayMax = 300;
// The fifth wrong try erases the code, after which even the right one is refused until a new SMS
// is sent.
constexpr int kSmsWrongTriesLimit = 5;
constexpr int kMaxPageSize = 100;
// Below the client's 5-second read time-out, so a long poll always gets its answer.
constexpr auto kLongPollWait = std::chrono::seconds(2);

// Writes each byte as two digits, high half first, so 0x3f gives "3f" and RandomHex(24) gives 48
// characters. A failing generator throws, which the guard in Route turns into a 500 answer instead
// of handing out a predictable token.
std::string RandomHex(size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
        throw std::runtime_error("no random bytes");
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : raw) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// One decimal digit per random byte, taken as the remainder by 10: bytes 7, 130 and 255 give
// "705". The result stays text because a leading zero is part of the code. Throws like RandomHex
// when no random bytes are to be had.
std::string RandomDigits(size_t count) {
    std::vector<unsigned char> raw(count);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
        throw std::runtime_error("no random bytes");
    }
    std::string out;
    for (unsigned char b : raw) out += static_cast<char>('0' + b % 10);
    return out;
}

// Local time, to the second. localtime_r fills a buffer of the caller's own; the plain localtime
// shares one between threads, and requests run on several.
std::string NowText() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

long long NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The socket of the connection this thread serves, from its TLS handshake; -1 before
// one. The server runs a connection's handshake and its requests on one thread.
thread_local int t_connectionSocket = -1;
// What a fault did to the request this thread is routing, for its log entry.
thread_local std::string t_faultNote;

// An empty indentation makes the writer put the whole value on one line, which log lines and
// stored events rely on.
std::string Compact(const Json::Value& v) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, v);
}

struct FaultName {
    FaultKind kind;
    const char* name;
};
// The one list of fault names, read in both directions: DevFaultSet turns a name into a kind and
// NameOf a kind into a name. A kind that is absent here cannot be set by a client and would be
// shown as "?".
constexpr FaultName kFaultNames[] = {
    {FaultKind::kStatus, "status"}, {FaultKind::kNotJson, "not-json"}, {FaultKind::kEmpty, "empty"},
    {FaultKind::kDrop, "drop"},     {FaultKind::kDelay, "delay"},      {FaultKind::kWrongHost, "wrong-host"},
};

const char* NameOf(FaultKind kind) {
    for (const FaultName& f : kFaultNames) {
        if (f.kind == kind) return f.name;
    }
    return "?";
}

// Rounds to whole cents, halves away from zero, so the binary remainder of a subtraction does not
// reach an order's price.
double Money(double value) { return std::round(value * 100.0) / 100.0; }

bool SameIgnoringCase(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// Parses a request body as one JSON value; trailing text or a body that is not JSON
// gives false.
bool ParseBody(const httplib::Request& req, Json::Value& out) {
    Json::CharReaderBuilder builder;
    builder["failIfExtra"] = true;
    // Without this a repeated key would be accepted and one of its values silently dropped; here
    // such a body counts as malformed.
    builder["rejectDupKeys"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(req.body.data(), req.body.data() + req.body.size(), &out, &errors);
}

// The way back from Compact, for the stored event texts that DevEvents returns.
Json::Value ParseText(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value out;
    std::string errors;
    reader->parse(text.data(), text.data() + text.size(), &out, &errors);
    return out;
}

// A string member, or false when it is missing or of another type.
bool TextMember(const Json::Value& object, const char* name, std::string& out) {
    // Looking up a name in a JSON array or text makes the library throw, so the type comes first.
    // Callers lean on this: after a successful TextMember they index the same value freely. On
    // false the output keeps what it had, so an optional member can be read with the result
    // ignored.
    if (!object.isObject()) return false;
    const Json::Value& v = object[name];
    if (!v.isString()) return false;
    out = v.asString();
    return true;
}

// Paging parameters: pageNumber from 1, pageSize from 1 to kMaxPageSize. A parameter
// that is present but not a whole number is an error; a missing one takes its default.
bool PageParams(const httplib::Request& req, int& page, int& size) {
    auto read = [&](const char* name, int fallback, int& out) {
        if (!req.has_param(name)) {
            out = fallback;
            return true;
        }
        const std::string text = req.get_param_value(name);
        // Nine characters at most keeps the number within an int: 999999999 is below 2147483647,
        // while ten digits might not fit.
        if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789-") != std::string::npos) return false;
        // A lone "-" passes the character test above, yet stoi finds no number in it and throws.
        try {
            out = std::stoi(text);
        } catch (const std::exception&) {
            return false;
        }
        return true;
    };
    if (!read("pageNumber", 1, page) || !read("pageSize", 10, size)) return false;
    // Numbers out of range are pulled in instead of refused: pageNumber -3 becomes 1, pageSize 0
    // becomes 1 and pageSize 500 becomes 100. Page divides by the size, so the lower bound of 1
    // must stay.
    page = std::max(page, 1);
    size = std::clamp(size, 1, kMaxPageSize);
    return true;
}

// Cuts one page out of an already filtered and ordered list and wraps it with the paging totals.
// With 25 items, page 3 and size 10, it starts at index 20, returns the last 5 records and reports
// (25 + 9) / 10 = 3 pages. A page past the end gives empty records, not an error; an empty list
// gives 0 pages.
template <typename T, typename ToJson>
Json::Value Page(const std::vector<const T*>& items, int page, int size, ToJson toJson) {
    Json::Value out(Json::objectValue);
    Json::Value records(Json::arrayValue);
    // Multiplied as size_t because page 999999999 with size 100 is far beyond an int.
    const size_t first = static_cast<size_t>(page - 1) * static_cast<size_t>(size);
    for (size_t i = first; i < items.size() && i < first + static_cast<size_t>(size); ++i) {
        records.append(toJson(*items[i]));
    }
    out["records"] = records;
    out["total"] = static_cast<Json::UInt64>(items.size());
    out["current"] = page;
    out["size"] = size;
    out["pages"] = static_cast<Json::UInt64>((items.size() + static_cast<size_t>(size) - 1) / static_cast<size_t>(size));
    return out;
}

// Appends to the application as it goes, so after a false the application may hold part of its
// skus; LoadCatalogue throws the whole of it away in that case. A missing array arrives here as
// null and is refused like an empty one.
bool ReadSkus(const Json::Value& list, Application& app, std::string& error) {
    if (!list.isArray() || list.empty()) {
        error = "application " + app.goodsId + " needs a non-empty \"skus\" array";
        return false;
    }
    for (const Json::Value& s : list) {
        Sku sku;
        // The order of the tests matters: TextMember has shown the entry to be an object before
        // "price" is looked up in it.
        if (!TextMember(s, "skuId", sku.skuId) || sku.skuId.empty() || !s["price"].isNumeric()) {
            error = "every sku needs a text \"skuId\" and a number \"price\"";
            return false;
        }
        TextMember(s, "name", sku.name);
        sku.price = s["price"].asDouble();
        app.skus.push_back(sku);
    }
    return true;
}

}  // namespace

Catalogue DefaultCatalogue() {
    Catalogue c;
    Application app;
    app.goodsId = "orq-demo";
    app.appId = "1001";
    app.goodsName = "ORQ Demo";
    app.skus = {{"sku-month", "One month", 9.9}, {"sku-year", "One year", 99.0}, {"sku-life", "Lifetime", 199.0}};
    c.applications.push_back(app);
    c.coupons = {{"CPN-5OFF", "5 off any plan", 5.0}, {"CPN-WELCOME", "Welcome gift", 2.0}};
    return c;
}

// Builds the catalogue in a local value and hands it over only at the end, so a refused file
// leaves the caller's catalogue as it was. Applications are required and each needs at least one
// sku; coupons may be left out.
bool LoadCatalogue(const std::string& path, Catalogue& out, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read catalogue " + path;
        return false;
    }
    Json::CharReaderBuilder builder;
    Json::Value root;
    std::string parseErrors;
    if (!Json::parseFromStream(builder, in, &root, &parseErrors) || !root.isObject()) {
        error = "catalogue " + path + " is not a JSON object: " + parseErrors;
        return false;
    }
    Catalogue c;
    const Json::Value& apps = root["applications"];
    if (!apps.isArray() || apps.empty()) {
        error = "catalogue needs a non-empty \"applications\" array";
        return false;
    }
    for (const Json::Value& a : apps) {
        Application app;
        if (!TextMember(a, "goodsId", app.goodsId) || app.goodsId.empty() || !TextMember(a, "appId", app.appId)) {
            error = "every application needs text \"goodsId\" and \"appId\"";
            return false;
        }
        TextMember(a, "goodsName", app.goodsName);
        if (!ReadSkus(a["skus"], app, error)) return false;
        c.applications.push_back(app);
    }
    // A catalogue without "coupons" yields null here, and a loop over null runs zero times.
    for (const Json::Value& k : root["coupons"]) {
        CouponOffer offer;
        if (!TextMember(k, "couponId", offer.couponId) || offer.couponId.empty() || !k["price"].isNumeric()) {
            error = "every coupon needs a text \"couponId\" and a number \"price\"";
            return false;
        }
        TextMember(k, "name", offer.name);
        offer.price = k["price"].asDouble();
        c.coupons.push_back(offer);
    }
    out = c;
    return true;
}

CDevService::CDevService(Catalogue catalogue, std::function<void(const std::string&)> log, Limits limits)
    : catalogue_(std::move(catalogue)), limits_(limits), log_(std::move(log)) {}

CDevService::~CDevService() { Shutdown(); }

// Ends the waits of delay faults, now and from here on, as a later delay finds the flag already
// set. A long poll does not look at this flag and runs out by itself within kLongPollWait. Calling
// it twice does no harm, which matters because the server's Stop and the destructor both do.
void CDevService::Shutdown() {
    {
        // The flag changes under the mutex the waiters hold while they test it. Otherwise a waiter
        // could test it, miss the notification and sleep out its full delay.
        std::lock_guard<std::mutex> lock(mutex_);
        shuttingDown_ = true;
    }
    shutdown_.notify_all();
}

// The caller holds mutex_. A path of 600 characters is stored as its first 512 and "...". The
// oldest entries go first once the limit is passed, and with a limit of 0 none is kept.
void CDevService::Record(Logged entry) {
    if (entry.path.size() > kLoggedPathMax) {
        entry.path.resize(kLoggedPathMax);
        entry.path += "...";
    }
    requests_.push_back(std::move(entry));
    while (requests_.size() > limits_.requests) {
        requests_.pop_front();
        ++requestsDropped_;
    }
}

// Registers the handler wrapped in the guard below. A method other than "GET" is registered as
// POST, so a new method needs a branch of its own.
void CDevService::Route(httplib::Server& server, const char* method, const std::string& pattern, Handler handler) {
    // Every handler runs under the guard: a fault in one request becomes a 500 envelope
    // and a log line, never the end of the service.
    auto guarded = [this, handler](const httplib::Request& req, httplib::Response& res) {
        try {
            handler(req, res);
        } catch (const std::exception& e) {
            if (log_) log_(std::string("internal error: ") + e.what());
            Fail(res, 500, "internal error");
        }
        std::string fault;
        // The swap also empties the thread's note, so the next request served by this thread does
        // not inherit it.
        fault.swap(t_faultNote);
        // Handlers take mutex_ themselves and have released it by the time they return or throw.
        // Taking it around the handler call instead would deadlock, as the mutex is not recursive.
        // The log function below is called with it held, so it must not call back into the
        // service.
        std::lock_guard<std::mutex> lock(mutex_);
        Record({NowText(), req.method, req.path, res.status, fault});
        if (log_) {
            log_(req.method + " " + req.path + " -> " + std::to_string(res.status) +
                 (fault.empty() ? std::string() : " (fault: " + fault + ")"));
        }
    };
    if (std::string(method) == "GET") {
        server.Get(pattern, guarded);
    } else {
        server.Post(pattern, guarded);
    }
}

// The HTTP status and the envelope's code are the same number, and only 200 counts as success. A
// null pointer leaves "result" out altogether, while a pointer to a JSON null sends "result":
// null; WeChatPoll uses the latter to say "not yet".
void CDevService::Answer(httplib::Response& res, int code, const std::string& message, const Json::Value* result) {
    Json::Value envelope(Json::objectValue);
    envelope["success"] = code == 200;
    envelope["message"] = message;
    envelope["code"] = code;
    envelope["timestamp"] = static_cast<Json::Int64>(NowMs());
    if (result) envelope["result"] = *result;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    res.status = code;
    res.set_content(Json::writeString(writer, envelope), "application/json");
}

// The library tries patterns in the order they are registered and takes the first that matches the
// whole path. So the v2 route stands before the plain one, whose (.+) would otherwise take
// "v2/orq-demo" as a goods id, and the two catch-all routes stand last.
void CDevService::Register(httplib::Server& server) {
    using Req = const httplib::Request&;
    using Res = httplib::Response&;
    const std::string api = kApi;
    Route(server, "GET", api + "goods/goods/get/v2/(.+)", [this](Req q, Res r) { ProductInfo(q, r, true); });
    Route(server, "GET", api + "goods/goods/get/(.+)", [this](Req q, Res r) { ProductInfo(q, r, false); });
    Route(server, "GET", api + "passport/member/wxScanQrcode", [this](Req q, Res r) { WeChatQrCode(q, r); });
    Route(server, "POST", api + "ease/passport/member/userWxScanLoginLong/(.*)",
          [this](Req q, Res r) { WeChatPoll(q, r, true); });
    Route(server, "GET", api + "ease/passport/member/userWxScanLogin/(.*)",
          [this](Req q, Res r) { WeChatPoll(q, r, false); });
    Route(server, "GET", api + "ease/passport/member/verifyCode/(.*)", [this](Req q, Res r) { SmsChallenge(q, r); });
    Route(server, "POST", api + "ease/passport/member/sms/send", [this](Req q, Res r) { SmsSend(q, r); });
    Route(server, "POST", api + "ease/passport/member/sms/login", [this](Req q, Res r) { SmsLogin(q, r); });
    Route(server, "GET", api + "ease/passport/member/info", [this](Req q, Res r) { MemberInfo(q, r); });
    Route(server, "POST", api + "trade/carts/create/trade", [this](Req q, Res r) { CreateTrade(q, r); });
    Route(server, "GET", api + "payment/cashier/pay/ALIPAY/NATIVE", [this](Req q, Res r) { CashierPay(q, r, "ALIPAY"); });
    Route(server, "GET", api + "payment/cashier/pay/WECHAT/NATIVE", [this](Req q, Res r) { CashierPay(q, r, "WECHAT"); });
    Route(server, "GET", api + "order/order", [this](Req q, Res r) { OrderList(q, r); });
    Route(server, "GET", api + "order/order/(.+)", [this](Req q, Res r) { OrderDetail(q, r); });
    Route(server, "POST", api + "promotion/coupon/receive/coupons", [this](Req q, Res r) { ReceiveCoupons(q, r); });
    Route(server, "GET", api + "promotion/coupon/getCoupons", [this](Req q, Res r) { CouponList(q, r); });
    Route(server, "POST", api + "filehash/kgg/save", [this](Req q, Res r) { HashSave(q, r); });
    Route(server, "GET", api + "filehash/kgg/hashkeys", [this](Req q, Res r) { HashQuery(q, r); });
    Route(server, "POST", "/api/common/point/save", [this](Req q, Res r) { EventSave(q, r); });
    Route(server, "GET", "/dev/sms", [this](Req q, Res r) { DevSmsCode(q, r); });
    Route(server, "POST", "/dev/wechat/confirm", [this](Req q, Res r) { DevWeChatConfirm(q, r); });
    Route(server, "POST", "/dev/orders/pay", [this](Req q, Res r) { DevPay(q, r); });
    Route(server, "GET", "/dev/events", [this](Req q, Res r) { DevEvents(q, r); });
    Route(server, "GET", "/dev/requests", [this](Req q, Res r) { DevRequests(q, r); });
    Route(server, "POST", "/dev/faults", [this](Req q, Res r) { DevFaultSet(q, r); });
    Route(server, "GET", "/dev/faults", [this](Req q, Res r) { DevFaultList(q, r); });
    Route(server, "POST", "/dev/faults/clear", [this](Req q, Res r) { DevFaultClear(q, r); });
    // Everything else: the service's own "not found" envelope, for any method.
    Route(server, "GET", ".*", [this](Req, Res r) { Fail(r, 404, "no such endpoint"); });
    Route(server, "POST", ".*", [this](Req, Res r) { Fail(r, 404, "no such endpoint"); });
    // 1 << 20 is 1048576 bytes; the library refuses a larger body before a handler sees it.
    server.set_payload_max_length(1 << 20);
    // Runs before a route is chosen. Handled ends the request there, so the guard in Route does
    // not see it, and ApplyFault has to log it itself.
    server.set_pre_routing_handler([this](Req q, Res r) {
        return ApplyFault(q, r) ? httplib::Server::HandlerResponse::Handled
                                : httplib::Server::HandlerResponse::Unhandled;
    });
}

// Makes wrong-host faults possible: until it has run, DevFaultSet refuses them. The files are only
// remembered here and are read in the handshake that needs them.
void CDevService::AttachTls(SSL_CTX* ctx, const std::string& otherHostCertFile, const std::string& otherHostKeyFile) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        otherHostCertFile_ = otherHostCertFile;
        otherHostKeyFile_ = otherHostKeyFile;
        tlsAttached_ = true;
    }
    // OpenSSL keeps the bare pointer to this service and passes it to OnCertificate, so the
    // service must outlive all handshakes on the context.
    SSL_CTX_set_cert_cb(ctx, &CDevService::OnCertificate, this);
}

// ---- Faults -------------------------------------------------------------------------------

// Runs in every TLS handshake, before the server's certificate is chosen.
int CDevService::OnCertificate(SSL* ssl, void* arg) {
    auto* self = static_cast<CDevService*>(arg);
    // Noted for every connection, faulty or not: a drop fault on a later request of this thread
    // needs the socket to cut.
    t_connectionSocket = SSL_get_fd(ssl);
    std::string certFile, keyFile;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        auto it = std::find_if(self->faults_.begin(), self->faults_.end(),
                               [](const Fault& f) { return f.kind == FaultKind::kWrongHost; });
        // Returning 1 lets the handshake go on with the certificate the context already has.
        if (it == self->faults_.end()) return 1;
        // One handshake uses up one count, however many requests the connection then carries. A
        // fault set for 2 goes to 1 and stays, then to 0 and is erased; one that starts at 0 is
        // not counted and lasts until cleared. The iterator is dead after the erase, so nothing
        // below may use it.
        if (it->remaining > 0 && --it->remaining == 0) self->faults_.erase(it);
        self->Record({NowText(), "TLS", "(handshake)", 0, "wrong-host"});
        // The names are copied under the lock so that the files can be read after it is released,
        // without holding up other requests.
        certFile = self->otherHostCertFile_;
        keyFile = self->otherHostKeyFile_;
    }
    if (self->log_) self->log_("TLS handshake with the certificate for another host (fault: wrong-host)");
    // This replaces the certificate of this one connection, not that of the context. The
    // certificate goes in before its key, since OpenSSL checks the key against the certificate in
    // place. Returning 0 fails the handshake.
    if (SSL_use_certificate_chain_file(ssl, certFile.c_str()) != 1 ||
        SSL_use_PrivateKey_file(ssl, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        return 0;
    }
    return 1;
}

// The caller holds mutex_. Takes the first fault, in the order they were set, whose route text
// occurs anywhere in the path; an empty route fits every path. With a fault on "sms" for one time
// set before one without a route, the first request to sms/send takes the former and the second
// the latter. Wrong-host faults are passed over, as OnCertificate uses those up.
bool CDevService::TakeFault(const std::string& path, Fault& out) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->kind == FaultKind::kWrongHost) continue;
        if (!it->route.empty() && path.find(it->route) == std::string::npos) continue;
        // Copied before the count goes down, because the erase below may destroy the original.
        out = *it;
        if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
        return true;
    }
    return false;
}

// True means the request is finished here and no route may run; false lets it continue, with or
// without a delay behind it.
bool CDevService::ApplyFault(const httplib::Request& req, httplib::Response& res) {
    // A note left on this thread by an earlier request must not end up in this one's log entry.
    t_faultNote.clear();
    // The development endpoints never fail on demand: they are how faults are cleared.
    if (req.path.compare(0, std::strlen(kDevPrefix), kDevPrefix) == 0) return false;
    Fault fault;
    {
        // Held only while the fault is taken. The cases below either do without the lock or take
        // it again, and taking it twice on one thread would deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!TakeFault(req.path, fault)) return false;
    }
    std::string note = NameOf(fault.kind);
    // What the request log shows: 200 for the not-json and empty answers, the chosen status for a
    // status fault, and 0 for a drop, where no answer exists.
    int recordedCode = 200;
    switch (fault.kind) {
        case FaultKind::kStatus:
            Answer(res, fault.status, "fault set at the development service: status " + std::to_string(fault.status),
                   nullptr);
            note += " " + std::to_string(fault.status);
            recordedCode = fault.status;
            break;
        case FaultKind::kNotJson:
            res.status = 200;
            res.set_content("<html><body>not JSON: a fault set at the development service</body></html>\n",
                            "text/html");
            break;
        case FaultKind::kEmpty:
            res.status = 200;
            res.set_content("", "application/json");
            break;
        case FaultKind::kDrop:
            recordedCode = 0;
            if (t_connectionSocket >= 0) {
                // Nothing of an answer goes out: the client reads the end of the stream.
                ::shutdown(t_connectionSocket, SHUT_RDWR);
            } else {
                // With no socket known from a handshake, a body provider that returns false makes
                // the library abandon the answer part way.
                res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink&) { return false; });
            }
            break;
        case FaultKind::kDelay: {
            std::unique_lock<std::mutex> lock(mutex_);
            // The wait gives the mutex back while it sleeps, so other requests go on, but it does
            // occupy this server thread. The condition covers a shutdown that came before the wait
            // as well as wake-ups without cause.
            shutdown_.wait_for(lock, std::chrono::seconds(fault.seconds), [this] { return shuttingDown_; });
            t_faultNote = "delay " + std::to_string(fault.seconds) + " s";
            return false;  // then answered as usual, and logged by its route
        }
        // TakeFault does not return this kind; the case only completes the switch.
        case FaultKind::kWrongHost:
            return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    Record({NowText(), req.method, req.path, recordedCode, note});
    if (log_) log_(req.method + " " + req.path + " -> fault: " + note);
    return true;
}

Json::Value CDevService::FaultJson(const Fault& f) {
    Json::Value out(Json::objectValue);
    out["id"] = static_cast<Json::UInt64>(f.id);
    out["kind"] = NameOf(f.kind);
    out["route"] = f.route;
    out["times"] = f.remaining;  // 0: until cleared
    if (f.kind == FaultKind::kStatus) out["status"] = f.status;
    if (f.kind == FaultKind::kDelay) out["seconds"] = f.seconds;
    return out;
}

// Checks everything into a local fault and stores it last, so a refused request changes nothing.
// Only the bound on waiting faults, the wrong-host rules and the storing need the lock.
void CDevService::DevFaultSet(const httplib::Request& req, httplib::Response& res) {
    Json::Value body;
    std::string kind;
    if (!ParseBody(req, body) || !TextMember(body, "kind", kind)) return Fail(res, 400, "body needs \"kind\"");
    Fault f;
    auto known = std::find_if(std::begin(kFaultNames), std::end(kFaultNames),
                              [&](const FaultName& n) { return kind == n.name; });
    if (known == std::end(kFaultNames)) {
        return Fail(res, 400, "kind must be status, not-json, empty, drop, delay or wrong-host");
    }
    f.kind = known->kind;
    if (body.isMember("route") && !TextMember(body, "route", f.route)) return Fail(res, 400, "route must be a text");
    // A missing member passes and leaves the output at its default, which suits "times". Members
    // that a kind cannot do without are therefore tested with isMember before the call. A value
    // such as 2.5 or "3" is refused.
    auto number = [&](const char* name, int low, int high, int& out) {
        if (!body.isMember(name)) return true;
        const Json::Value& v = body[name];
        if (!v.isInt() || v.asInt() < low || v.asInt() > high) return false;
        out = v.asInt();
        return true;
    };
    if (!number("times", 1, kFaultTimesMax, f.remaining)) {
        return Fail(res, 400, "times must be a whole number from 1 to " + std::to_string(kFaultTimesMax));
    }
    // A status is demanded and checked for this kind only; sent along with another kind it is
    // ignored, as "seconds" is below.
    if (f.kind == FaultKind::kStatus && (!body.isMember("status") || !number("status", 100, 599, f.status))) {
        return Fail(res, 400, "a status fault needs a status from 100 to 599");
    }
    if (f.kind == FaultKind::kDelay && (!body.isMember("seconds") || !number("seconds", 1, kFaultDelayMax, f.seconds))) {
        return Fail(res, 400, "a delay fault needs seconds from 1 to " + std::to_string(kFaultDelayMax));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (f.kind == FaultKind::kWrongHost) {
        // The certificate is chosen in the handshake, before any path is known.
        if (!f.route.empty()) return Fail(res, 400, "a wrong-host fault applies to connections and takes no route");
        if (!tlsAttached_) return Fail(res, 400, "this service cannot change its certificate");
    }
    // The limit counts waiting faults, not the times each will strike.
    if (faults_.size() >= limits_.faults) {
        return Fail(res, 400, "already " + std::to_string(faults_.size()) + " faults waiting; clear them first");
    }
    f.id = nextFaultId_++;
    faults_.push_back(f);
    if (log_) log_("fault set: " + Compact(FaultJson(f)));
    Ok(res, FaultJson(f));
}

void CDevService::DevFaultList(const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    Json::Value out(Json::arrayValue);
    for (const Fault& f : faults_) out.append(FaultJson(f));
    Ok(res, out);
}

void CDevService::DevFaultClear(const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t cleared = faults_.size();
    faults_.clear();
    if (log_ && cleared) log_("faults cleared: " + std::to_string(cleared));
    Ok(res, Json::Value(static_cast<Json::UInt64>(cleared)));
}

// ---- Helpers over the state -------------------------------------------------------------

std::string CDevService::NextId(const char* prefix) {
    // The id is the prefix, the seconds since 1970 and a counter padded to six digits: "T", second
    // 1700000000 and counter 7 give "T1700000000000007". The counter is shared by all prefixes and
    // keeps ids made within one second apart. Callers hold mutex_ for its sake. Two numbers of at
    // most 20 digits and a one- or two-letter prefix fit the buffer.
    char text[48];
    std::snprintf(text, sizeof text, "%s%llu%06llu", prefix, static_cast<unsigned long long>(NowMs() / 1000),
                  static_cast<unsigned long long>(nextId_++));
    return text;
}

// The caller holds mutex_ and keeps it while using the member returned. On null the 401 answer is
// already written, so the caller just returns. A missing header and an unknown token differ in the
// message only.
const CDevService::Member* CDevService::Authorize(const httplib::Request& req, httplib::Response& res) {
    const std::string token = req.get_header_value("accessToken");
    auto it = token.empty() ? memberKeyByToken_.end() : memberKeyByToken_.find(token);
    if (it == memberKeyByToken_.end()) {
        Fail(res, 401, token.empty() ? "login required" : "access token invalid or expired");
        return nullptr;
    }
    // Tokens are issued only to members that are already in membersByKey_, so this lookup finds
    // its entry.
    return &membersByKey_.at(it->second);
}

// Finds the member for a login key or makes one; the caller holds mutex_. The login type and
// mobile count only on creation. A key "sms:" plus the number brings the same member back at each
// login, while "wechat:" plus the scene makes a new member for each new scene.
const CDevService::Member& CDevService::MemberFor(const std::string& key, const std::string& loginType,
                                                  const std::string& mobile) {
    auto it = membersByKey_.find(key);
    if (it != membersByKey_.end()) return it->second;
    Member m;
    m.id = NextId("M");
    m.key = key;
    m.loginType = loginType;
    m.mobile = mobile;
    // The nickname ends in the last four characters of the mobile or, without one, of the id:
    // "+4912345678" gives "Member 5678", and an id ending in 000007 gives "WeChat member 0007".
    m.nickName = mobile.empty() ? "WeChat member " + m.id.substr(m.id.size() - 4)
                                : "Member " + mobile.substr(mobile.size() > 4 ? mobile.size() - 4 : 0);
    m.registerTime = NowText();
    memberKeyById_[m.id] = key;
    return membersByKey_.emplace(key, m).first->second;
}

// The caller holds mutex_. A new login adds a token and leaves earlier ones in force, so one
// member can be logged in on several clients at once.
Json::Value CDevService::IssueTokens(const Member& member) {
    const std::string access = RandomHex(24);
    memberKeyByToken_[access] = member.key;
    Json::Value out(Json::objectValue);
    out["accessToken"] = access;
    out["refreshToken"] = RandomHex(24);
    return out;
}

// Works without the lock, and ProductInfo and SmsLogin call it that way, because the catalogue
// does not change once the service is constructed. The pointer stays good for the same reason.
const Application* CDevService::FindApplication(const std::string& goodsId) const {
    for (const Application& a : catalogue_.applications) {
        if (a.goodsId == goodsId) return &a;
    }
    return nullptr;
}

Json::Value CDevService::ProductJson(const Application& app) const {
    Json::Value out(Json::objectValue);
    out["appId"] = app.appId;
    out["goodsId"] = app.goodsId;
    out["goodsName"] = app.goodsName;
    Json::Value skus(Json::arrayValue);
    for (const Sku& s : app.skus) {
        Json::Value sku(Json::objectValue);
        sku["skuId"] = s.skuId;
        sku["name"] = s.name;
        sku["price"] = s.price;
        skus.append(sku);
    }
    out["skuList"] = skus;
    return out;
}

Json::Value CDevService::OrderJson(const Order& o) const {
    Json::Value out(Json::objectValue);
    out["sn"] = o.sn;
    out["orderSn"] = o.orderSn;
    out["goodsId"] = o.goodsId;
    out["goodsName"] = o.goodsName;
    out["skuId"] = o.skuId;
    out["couponId"] = o.couponId;
    out["channel"] = o.channel;
    out["clientType"] = o.client;
    out["goodsPrice"] = o.goodsPrice;
    out["flowPrice"] = o.flowPrice;
    out["payStatus"] = o.paid ? "PAID" : "UNPAID";
    out["orderStatus"] = o.paid ? "PAID" : "UNPAID";
    out["paymentMethod"] = o.paymentMethod;
    out["createTime"] = o.createTime;
    return out;
}

// Name and price come from the catalogue's offer, not from the claimed coupon. If no offer has the
// id, both members are simply absent.
Json::Value CDevService::CouponJson(const MemberCoupon& c) const {
    Json::Value out(Json::objectValue);
    out["id"] = c.id;
    out["couponId"] = c.couponId;
    out["memberCouponStatus"] = c.status;
    for (const CouponOffer& offer : catalogue_.coupons) {
        if (offer.couponId == c.couponId) {
            out["couponName"] = offer.name;
            out["price"] = offer.price;
        }
    }
    return out;
}

// ---- Products -------------------------------------------------------------------------

void CDevService::ProductInfo(const httplib::Request& req, httplib::Response& res, bool v2) {
    // The first group of the route's pattern, here everything after "get/" or "get/v2/".
    const Application* app = FindApplication(req.matches[1].str());
    if (!app) return Fail(res, 404, "goods not found");
    Json::Value result = ProductJson(*app);
    // Sent back as it came; a request without the parameter gets an empty text.
    if (v2) result["ct"] = req.get_param_value("ct");
    Ok(res, result);
}

// ---- Logins -------------------------------------------------------------------------------

void CDevService::WeChatQrCode(const httplib::Request& req, httplib::Response& res) {
    const std::string scene = req.get_param_value("sceneStr");
    if (scene.empty()) return Fail(res, 400, "sceneStr required");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Asking again for the same scene starts it over, so a confirmation not yet collected is
        // lost.
        scenes_[scene] = Scene{};
    }
    if (log_) log_("wechat scene waiting for a scan: " + scene);
    // The scene is free text from the client, so it is encoded: a raw "a&b" would end the
    // parameter after "a", while "a%26b" carries it whole.
    Ok(res, Json::Value(baseUrl_ + "dev/wechat/scan?scene=" + httplib::detail::encode_query_param(scene)));
}

// Collects the result of a scan. An unconfirmed scene is answered with success and a null result,
// at once or, for a long poll, after up to two seconds. Once DevWeChatConfirm has marked the
// scene, the first poll to get there receives the tokens, and later ones get 404.
void CDevService::WeChatPoll(const httplib::Request& req, httplib::Response& res, bool longPoll) {
    const std::string scene = req.matches[1].str();
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = scenes_.find(scene);
    if (it == scenes_.end()) return Fail(res, 404, "scene not found, fetch a QR code first");
    if (longPoll && !it->second.confirmed) {
        // The mutex is free during the wait, which is what lets DevWeChatConfirm in. The map may
        // change meanwhile, so the condition looks the scene up afresh each time instead of
        // trusting the old iterator.
        sceneConfirmed_.wait_for(lock, kLongPollWait, [&] {
            auto s = scenes_.find(scene);
            return s == scenes_.end() || s->second.confirmed;
        });
        // Another poll for the same scene may have collected the tokens and erased it during the
        // wait.
        it = scenes_.find(scene);
        if (it == scenes_.end()) return Fail(res, 404, "scene not found, fetch a QR code first");
    }
    if (!it->second.confirmed) return Ok(res, Json::Value(Json::nullValue));
    // One scan is one login: the scene is spent once its tokens went out.
    scenes_.erase(it);
    const Member& member = MemberFor("wechat:" + scene, "WECHAT", "");
    Ok(res, IssueTokens(member));
}

// First step of the SMS login: the device's challenge, then SmsSend with its answer, then SmsLogin
// with the code. A new challenge replaces the device's previous one.
void CDevService::SmsChallenge(const httplib::Request& req, httplib::Response& res) {
    const std::string device = req.matches[1].str();
    std::string challenge = RandomDigits(4);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        challenges_[device] = challenge;
    }
    Ok(res, Json::Value(challenge));
}

void CDevService::SmsSend(const httplib::Request& req, httplib::Response& res) {
    Json::Value body;
    std::string mobile, device, answer;
    if (!ParseBody(req, body) || !body.isObject()) return Fail(res, 400, "malformed request body");
    if (!TextMember(body, "mobile", mobile) || !TextMember(body, "uniqueKey", device) ||
        !TextMember(body, "verifyCode", answer)) {
        return Fail(res, 400, "mobile, uniqueKey and verifyCode are required");
    }
    // The length is that of the text, with a "+" counted in.
    if (mobile.size() < 5 || mobile.size() > 20 || mobile.find_first_not_of("+0123456789") != std::string::npos) {
        return Fail(res, 400, "invalid mobile number");
    }
    std::string code;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = challenges_.find(device);
        // A challenge answers one attempt, right or wrong, so it cannot be guessed at.
        const bool matches = it != challenges_.end() && !answer.empty() && SameIgnoringCase(it->second, answer);
        if (it != challenges_.end()) challenges_.erase(it);
        if (!matches) return Fail(res, 400, "verification code wrong or expired");
        code = RandomDigits(6);
        // A second SMS replaces the first code and sets the count of wrong tries back to 0.
        smsCodes_[mobile] = SmsCode{code, 0};
        // A separate copy for DevSmsCode, which can still show the code after a login or too many
        // wrong tries has erased the working one.
        lastSmsCodes_[mobile] = code;
    }
    if (log_) log_("sms to " + mobile + ": your code is " + code);
    Ok(res, Json::Value(true));
}

// Last step of the SMS login. The goods id must exist in the catalogue, but it is not stored with
// the member or the token. Malformed requests are turned away before the code is looked at, so
// they do not count as wrong tries.
void CDevService::SmsLogin(const httplib::Request& req, httplib::Response& res) {
    Json::Value body;
    std::string device, goodsId, mobile, code;
    if (!ParseBody(req, body) || !body.isObject()) return Fail(res, 400, "malformed request body");
    if (!TextMember(body, "deviceNo", device) || !TextMember(body, "goodsId", goodsId) ||
        !TextMember(body, "mobile", mobile) || !TextMember(body, "verifyCode", code)) {
        return Fail(res, 400, "deviceNo, goodsId, mobile and verifyCode are required");
    }
    if (!FindApplication(goodsId)) return Fail(res, 404, "goods not found");
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = smsCodes_.find(mobile);
    if (it == smsCodes_.end()) return Fail(res, 400, "no sms code was sent to this mobile");
    if (code.empty() || it->second.code != code) {
        // Wrong tries 1 to 4 only raise the count, and the fifth erases the code. That fifth
        // answer still says the code is wrong; the next try hears that none was sent.
        if (++it->second.wrongTries >= kSmsWrongTriesLimit) smsCodes_.erase(it);
        return Fail(res, 400, "sms code wrong");
    }
    // A code is good for one login.
    smsCodes_.erase(it);
    const Member& member = MemberFor("sms:" + mobile, "SMS", mobile);
    Ok(res, IssueTokens(member));
}

void CDevService::MemberInfo(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Member* m = Authorize(req, res);
    if (!m) return;
    Json::Value out(Json::objectValue);
    out["id"] = m->id;
    out["nickName"] = m->nickName;
    out["mobile"] = m->mobile;
    out["loginType"] = m->loginType;
    out["registerTime"] = m->registerTime;
    Ok(res, out);
}

// ---- Orders and payment -------------------------------------------------------------

void CDevService::CreateTrade(const httplib::Request& req, httplib::Response& res) {
    Json::Value body;
    if (!ParseBody(req, body) || !body.isObject()) return Fail(res, 400, "malformed request body");
    Order o;
    if (!TextMember(body, "skuId", o.skuId) || o.skuId.empty()) return Fail(res, 400, "skuId required");
    // These four are optional: a missing or non-text member leaves the order's field as it was,
    // which is why the results are ignored.
    TextMember(body, "couponId", o.couponId);
    TextMember(body, "channel", o.channel);
    TextMember(body, "client", o.client);
    TextMember(body, "deviceId", o.deviceId);
    std::lock_guard<std::mutex> lock(mutex_);
    const Member* m = Authorize(req, res);
    if (!m) return;
    // The loops do not stop at a match, so if two applications list the same skuId, the later one
    // decides price and name. The pointer leads into the catalogue, which stays put.
    const Sku* sku = nullptr;
    for (const Application& a : catalogue_.applications) {
        for (const Sku& s : a.skus) {
            if (s.skuId == o.skuId) {
                sku = &s;
                o.goodsId = a.goodsId;
                o.goodsName = a.goodsName + " - " + s.name;
            }
        }
    }
    if (!sku) return Fail(res, 404, "sku not found");
    o.goodsPrice = sku->price;
    o.flowPrice = sku->price;
    if (!o.couponId.empty()) {
        // The client may name either the claimed coupon's own id or the offer's couponId. Only a
        // coupon of this member that is still "NEW" will do.
        auto c = std::find_if(memberCoupons_.begin(), memberCoupons_.end(), [&](const MemberCoupon& mc) {
            return mc.memberId == m->id && (mc.id == o.couponId || mc.couponId == o.couponId) && mc.status == "NEW";
        });
        if (c == memberCoupons_.end()) return Fail(res, 400, "coupon not claimed or already used");
        // Spent only after the login and the sku have been checked. No refusal follows from here
        // on, so a rejected order does not cost the member a coupon.
        c->status = "USED";
        for (const CouponOffer& offer : catalogue_.coupons) {
            // A 9.9 sku with a 5.0 coupon costs 4.9. A coupon worth more than the sku brings the
            // price to 0, not below it.
            if (offer.couponId == c->couponId) o.flowPrice = Money(std::max(0.0, o.flowPrice - offer.price));
        }
    }
    o.memberId = m->id;
    // Two ids with different uses: CashierPay asks for sn, while OrderDetail and DevPay look for
    // orderSn.
    o.sn = NextId("T");
    o.orderSn = NextId("O");
    o.createTime = NowText();
    orders_.push_back(o);
    Json::Value out(Json::objectValue);
    out["sn"] = o.sn;
    out["orderSn"] = o.orderSn;
    out["flowPrice"] = o.flowPrice;
    Ok(res, out);
}

// Notes the payment method and returns an address to show as a QR code, but does not pay; only
// DevPay marks an order as paid. Until then it may be called again, and the last method asked for
// stands.
void CDevService::CashierPay(const httplib::Request& req, httplib::Response& res, const std::string& method) {
    const std::string sn = req.get_param_value("sn");
    if (sn.empty()) return Fail(res, 400, "sn required");
    if (req.get_param_value("orderType") != "TRADE") return Fail(res, 400, "orderType must be TRADE");
    std::lock_guard<std::mutex> lock(mutex_);
    const Member* m = Authorize(req, res);
    if (!m) return;
    // The member is part of the search, so someone else's trade gets the same 404 as one that does
    // not exist.
    auto o = std::find_if(orders_.begin(), orders_.end(),
                          [&](const Order& x) { return x.sn == sn && x.memberId == m->id; });
    if (o == orders_.end()) return Fail(res, 404, "trade not found");
    if (o->paid) return Fail(res, 400, "order already paid");
    o->paymentMethod = method;
    char amount[32];
    std::snprintf(amount, sizeof amount, "%.2f", o->flowPrice);
    // The sn can go into the address unencoded because it has just matched one made by NextId,
    // which holds only letters and digits. The amount has two decimals, so 4.9 appears as 4.90.
    Ok(res, Json::Value(baseUrl_ + "dev/cashier/" + method + "?sn=" + sn + "&amount=" + amount));
}

void CDevService::OrderList(const httplib::Request& req, httplib::Response& res) {
    int page = 0, size = 0;
    if (!PageParams(req, page, size)) return Fail(res, 400, "pageNumber and pageSize must be numbers");
    const std::string orderSn = req.get_param_value("orderSn");
    const std::string goodsId = req.get_param_value("goodsId");
    std::lock_guard<std::mutex> lock(mutex_);
    const Member* m = Authorize(req, res);
    if (!m) return;
    // Pointers into orders_, good only while the lock is held; Page turns them into JSON before it
    // is released.
    std::vector<const Order*> matching;
    // Walks backwards because orders are appended as they are made, so the newest come first. An
    // empty filter lets everything through, and two filters must both fit.
    for (auto it = orders_.rbegin(); it != orders_.rend(); ++it) {
        if (it->memberId != m->id) continue;
        if (!orderSn.empty() && it->orderSn != orderSn) continue;
        if (!goodsId.empty() && it->goodsId != goodsId) continue;
        matching.push_back(&*it);
    }
    Ok(res, Page(matching, page, size, [this](const Order& o) { return OrderJson(o); }));
}

void CDevService::OrderDetail(const httplib::Request& req, httplib::Response& res) {
    const std::string orderSn = req.matches[1].str();
    std::lock_guard<std::mutex> lock(mutex_);
    const Member* m = Authorize(req, res);
    if (!m) return;
    auto o = std::find_if(orders_.begin(), orders_.end(),
                          [&](const Order& x) { return x.orderSn == orderSn && x.memberId == m->id; });
    if (o == orders_.end()) return Fail(res, 404, "order not found");
    Json::Value out(Json::objectValue);
    out["order"] = OrderJson(*o);
    Json::Value item(Json::objectValue);
    item["skuId"] = o->skuId;
    item["goodsName"] = o->goodsName;
    item["num"] = 1;
    item["flowPrice"] = o->flowPrice;
    // The member does not exist yet; appending to a null value turns it into an array.
    out["orderItems"].append(item);
    Ok(res, out);
}

// ---- Coupons ------------------------------------------------------------------------------

void CDevService::ReceiveCoupons(const httplib::Request& req, httplib::Response& res) {
    Json::Value body;
    if (!ParseBody(req, body) || !body.isObject()) return Fail(res, 400, "malformed request body");
    const Json::Value& ids = body["couponIds"];
    if (!ids.isArray() || ids.empty()) return Fail(res, 400, "couponIds must be a non-empty array");
    std::lock_guard<std::mutex> lock(mutex_);
    const Member* m = Authorize(req, res);
    if (!m) return;
    // All or nothing: a claim that names one bad coupon claims none.
    std::vector<std::string> wanted;
    // First pass: only checks and collects, so an early return leaves the member's coupons
    // untouched.
    for (const Json::Value& id : ids) {
        if (!id.isString() || id.asString().empty()) return Fail(res, 400, "coupon ids must be non-empty texts");
        const std::string text = id.asString();
        const bool known = std::any_of(catalogue_.coupons.begin(), catalogue_.coupons.end(),
                                       [&](const CouponOffer& c) { return c.couponId == text; });
        if (!known) return Fail(res, 404, "coupon not found: " + text);
        // The status is not looked at, so a coupon that has been used cannot be claimed a second
        // time.
        const bool held = std::any_of(memberCoupons_.begin(), memberCoupons_.end(), [&](const MemberCoupon& c) {
            return c.memberId == m->id && c.couponId == text;
        });
        // The search in wanted catches an id named twice in one request, which the member does not
        // hold yet: ["CPN-5OFF", "CPN-5OFF"] is refused as a whole.
        if (held || std::find(wanted.begin(), wanted.end(), text) != wanted.end()) {
            return Fail(res, 400, "coupon already claimed: " + text);
        }
        wanted.push_back(text);
    }
    Json::Value out(Json::arrayValue);
    for (const std::string& couponId : wanted) {
        memberCoupons_.push_back({NextId("MC"), couponId, m->id, "NEW"});
        out.append(CouponJson(memberCoupons_.back()));
    }
    Ok(res, out);
}

void CDevService::CouponList(const httplib::Request& req, httplib::Response& res) {
    int page = 0, size = 0;
    if (!PageParams(req, page, size)) return Fail(res, 400, "pageNumber and pageSize must be numbers");
    const std::string status = req.get_param_value("memberCouponStatus");
    std::lock_guard<std::mutex> lock(mutex_);
    const Member* m = Authorize(req, res);
    if (!m) return;
    std::vector<const MemberCoupon*> matching;
    // In the order of claiming, oldest first, unlike the order list. The status filter ignores
    // case, so "new" finds "NEW"; without one, used coupons are listed too.
    for (const MemberCoupon& c : memberCoupons_) {
        if (c.memberId == m->id && (status.empty() || SameIgnoringCase(status, c.status))) matching.push_back(&c);
    }
    Ok(res, Page(matching, page, size, [this](const MemberCoupon& c) { return CouponJson(c); }));
}

// ---- File hashes and events ---------------------------------------------------------------

void CDevService::HashSave(const httplib::Request& req, httplib::Response& res) {
    Json::Value body;
    if (!ParseBody(req, body) || !body.isArray()) return Fail(res, 400, "body must be a JSON array");
    // Gathered before anything is stored, so one bad entry rejects the whole array.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const Json::Value& p : body) {
        std::string a, b;
        if (!TextMember(p, "hashKeyA", a) || !TextMember(p, "hashKeyB", b) || a.empty() || b.empty()) {
            return Fail(res, 400, "every entry needs non-empty hashKeyA and hashKeyB");
        }
        pairs.emplace_back(a, b);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A later value replaces an earlier one for the same hashKeyA, within the array too. The
    // number returned counts entries, not keys: two entries for one key store one pair and answer
    // 2.
    for (const auto& p : pairs) hashKeys_[p.first] = p.second;
    Ok(res, Json::Value(static_cast<Json::UInt64>(pairs.size())));
}

void CDevService::HashQuery(const httplib::Request& req, httplib::Response& res) {
    const std::string a = req.get_param_value("hashKeyA");
    if (a.empty()) return Fail(res, 400, "hashKeyA required");
    std::lock_guard<std::mutex> lock(mutex_);
    Json::Value out(Json::arrayValue);
    auto it = hashKeys_.find(a);
    // An unknown key is no error: the answer is a success with an empty array.
    if (it != hashKeys_.end()) {
        Json::Value pair(Json::objectValue);
        pair["hashKeyA"] = it->first;
        pair["hashKeyB"] = it->second;
        out.append(pair);
    }
    Ok(res, out);
}

void CDevService::EventSave(const httplib::Request& req, httplib::Response& res) {
    Json::Value body;
    if (!ParseBody(req, body) || !body.isArray()) return Fail(res, 400, "body must be a JSON array");
    // AddEvents sets a member on each event, which throws for anything but an object. Checking the
    // whole batch first means it is kept entirely or not at all.
    for (const Json::Value& e : body) {
        if (!e.isObject()) return Fail(res, 400, "every event must be a JSON object");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    AddEvents(body);
    Ok(res, Json::Value(body.size()));
}

// Kept as compact text, so the bound in bytes is what they cost.
void CDevService::AddEvents(const Json::Value& batch) {
    // The caller holds mutex_. Batches are numbered from 1, and an empty array uses up a number as
    // well.
    ++eventBatches_;
    for (Json::Value e : batch) {
        // Overwrites a member of that name sent by the client, so the number is always the
        // service's own.
        e["receivedBatch"] = static_cast<Json::UInt64>(eventBatches_);
        std::string text = Compact(e);
        // The size is read before the text is moved away on the next line.
        eventBytes_ += text.size();
        events_.push_back(std::move(text));
        // Drops the oldest until both bounds hold. With a bound of 100 bytes, texts of 60 and 30
        // held and one of 50 added, the sum is 140; dropping the 60 leaves 80. An event larger
        // than the bound pushes out everything and then itself, and the test for empty ends the
        // loop.
        while (!events_.empty() && (events_.size() > limits_.events || eventBytes_ > limits_.eventBytes)) {
            eventBytes_ -= events_.front().size();
            events_.pop_front();
            ++eventsDropped_;
        }
    }
}

// ---- Development endpoints --------------------------------------------------------------

void CDevService::DevSmsCode(const httplib::Request& req, httplib::Response& res) {
    const std::string mobile = req.get_param_value("mobile");
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = lastSmsCodes_.find(mobile);
    if (it == lastSmsCodes_.end()) return Fail(res, 404, "no sms was sent to this mobile");
    Json::Value out(Json::objectValue);
    out["mobile"] = mobile;
    out["code"] = it->second;
    Ok(res, out);
}

void CDevService::DevWeChatConfirm(const httplib::Request& req, httplib::Response& res) {
    Json::Value body;
    std::string scene;
    if (!ParseBody(req, body) || !TextMember(body, "scene", scene)) return Fail(res, 400, "body needs \"scene\"");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = scenes_.find(scene);
        if (it == scenes_.end()) return Fail(res, 404, "scene not found");
        it->second.confirmed = true;
    }
    // Polls for different scenes wait on the same condition variable, so all are woken and each
    // checks its own scene. Waking just one might pick a poll for another scene.
    sceneConfirmed_.notify_all();
    Ok(res, Json::Value(scene));
}

// Plays the payment provider: it needs no access token and finds the order of any member. Paying
// twice gives the same answer.
void CDevService::DevPay(const httplib::Request& req, httplib::Response& res) {
    Json::Value body;
    std::string orderSn;
    if (!ParseBody(req, body) || !TextMember(body, "orderSn", orderSn)) return Fail(res, 400, "body needs \"orderSn\"");
    std::lock_guard<std::mutex> lock(mutex_);
    auto o = std::find_if(orders_.begin(), orders_.end(), [&](const Order& x) { return x.orderSn == orderSn; });
    if (o == orders_.end()) return Fail(res, 404, "order not found");
    o->paid = true;
    // Stands in when the order is paid without a visit to CashierPay; a method chosen there is
    // kept.
    if (o->paymentMethod.empty()) o->paymentMethod = "DEV";
    Ok(res, OrderJson(*o));
}

void CDevService::DevEvents(const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    Json::Value out(Json::objectValue);
    // Batches and dropped count since the service was made. The dropped events and those listed
    // below add up to all that were received.
    out["batches"] = static_cast<Json::UInt64>(eventBatches_);
    out["dropped"] = static_cast<Json::UInt64>(eventsDropped_);
    Json::Value list(Json::arrayValue);
    // Parsed again so that the answer holds JSON objects and not texts with JSON inside.
    for (const std::string& text : events_) list.append(ParseText(text));
    out["events"] = list;
    Ok(res, out);
}

void CDevService::DevRequests(const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    Json::Value out(Json::arrayValue);
    // Oldest first. The request being answered is not in the list yet, as the guard records it
    // after its handler returns. A code of 0 marks a dropped request or a wrong-host handshake.
    for (const Logged& l : requests_) {
        Json::Value r(Json::objectValue);
        r["time"] = l.time;
        r["method"] = l.method;
        r["path"] = l.path;
        r["code"] = l.code;
        if (!l.fault.empty()) r["fault"] = l.fault;
        out.append(r);
    }
    Ok(res, out);
}

}  // namespace orqdev
