// The development service's state and its route table: the catalogue, members,
// orders, coupons, hashes and events in memory, and the one path every route takes
// (fault first, then the handler, then the request log).
#include "DevService.h"

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

#include "RouteSupport.h"

namespace orqdev {

namespace {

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

void CDevService::Shutdown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shuttingDown_ = true;
    }
    shutdown_.notify_all();
    sceneConfirmed_.notify_all();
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

}  // namespace orqdev
