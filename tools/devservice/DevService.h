// The development service: the member-and-shop API with its state in memory, for
// running hosts and the module against something real on one machine.
#pragma once

#include <httplib.h>
#include <json/json.h>

#include <openssl/ssl.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace orqdev {

struct Sku {
    std::string skuId;
    std::string name;
    double price = 0;
};

struct Application {
    std::string goodsId;  // the name hosts pass to ORQInit
    std::string appId;    // decimal text, sent back in every usage event
    std::string goodsName;
    std::vector<Sku> skus;
};

struct CouponOffer {
    std::string couponId;
    std::string name;
    double price = 0;  // amount taken off the order
};

struct Catalogue {
    std::vector<Application> applications;
    std::vector<CouponOffer> coupons;
};

// One application "orq-demo" with three skus and two coupons.
Catalogue DefaultCatalogue();
// Reads a catalogue file of the shape {"applications":[{"goodsId","appId","goodsName",
// "skus":[{"skuId","name","price"}]}],"coupons":[{"couponId","name","price"}]}.
bool LoadCatalogue(const std::string& path, Catalogue& out, std::string& error);

// Below the module's 5-second read wait: a long poll the scan did not end is answered
// "not yet" rather than cut by the client.
constexpr int kDefaultLongPollSeconds = 4;
constexpr int kLongPollSecondsMax = 300;

// The service's bounds: what it keeps of what clients send without signing in, so no
// client can grow its memory without end (the oldest go first), and how long it holds
// a long poll.
struct Limits {
    size_t events = 10000;              // usage events kept for /dev/events
    size_t eventBytes = 8u << 20;       // their compact JSON text, in bytes
    size_t requests = 2000;             // requests kept for /dev/requests
    size_t faults = 100;                // faults waiting at once
    // A long scan poll is held until its scene is confirmed, its client goes or this
    // many seconds pass; 0 answers it at once, as the short poll.
    int longPollSeconds = kDefaultLongPollSeconds;
};

// Faults a developer asks for (POST /dev/faults), to rehearse what a client meets.
enum class FaultKind {
    kStatus,     // the HTTP status given, with an envelope of the same code
    kNotJson,    // status 200 with a body that is not JSON
    kEmpty,      // status 200 with an empty body
    kDrop,       // the connection is closed without an answer
    kDelay,      // the answer comes after a wait
    kWrongHost,  // the TLS handshake shows a certificate for another host
};

class CDevService {
public:
    // `log` receives one line per notable thing (requests, SMS codes); may be empty.
    CDevService(Catalogue catalogue, std::function<void(const std::string&)> log, Limits limits = Limits());
    ~CDevService();

    // Installs every route on `server`; the service must outlive it.
    void Register(httplib::Server& server);
    // Lets faults reach the TLS layer of connections made through `ctx`: the
    // certificate for another host, and dropping a connection before any answer.
    // Without it a dropped connection is cut after the answer's headers. The files
    // and the context must outlive the service's use of them.
    void AttachTls(SSL_CTX* ctx, const std::string& otherHostCertFile, const std::string& otherHostKeyFile);
    // The base URL printed to clients, used to make QR texts.
    void SetBaseUrl(const std::string& baseUrl) { baseUrl_ = baseUrl; }
    // Ends the waits of delayed answers, so the server can stop without waiting them out.
    void Shutdown();

private:
    struct Member {
        std::string id, key, nickName, mobile, loginType, registerTime;
    };
    struct Order {
        std::string sn, orderSn, memberId, goodsId, goodsName, skuId, couponId, channel, client, deviceId;
        std::string createTime, paymentMethod;
        double goodsPrice = 0, flowPrice = 0;
        bool paid = false;
    };
    struct MemberCoupon {
        std::string id, couponId, memberId, status;
    };
    struct Scene {
        bool confirmed = false;
    };
    struct SmsCode {
        std::string code;
        int wrongTries = 0;
    };
    struct Logged {
        std::string time, method, path;
        int code = 0;
        std::string fault;  // what a fault did to the request, or empty
    };
    struct Fault {
        uint64_t id = 0;
        FaultKind kind = FaultKind::kStatus;
        std::string route;  // a text the request's path contains; empty: every path
        int remaining = 0;  // requests (connections for kWrongHost) left; 0: until cleared
        int status = 0;     // kStatus
        int seconds = 0;    // kDelay
    };
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    void Route(httplib::Server& server, const char* method, const std::string& pattern, Handler handler);
    void Answer(httplib::Response& res, int code, const std::string& message, const Json::Value* result);
    void Ok(httplib::Response& res, const Json::Value& result) { Answer(res, 200, "success", &result); }
    void Fail(httplib::Response& res, int code, const std::string& message) { Answer(res, code, message, nullptr); }
    // The member of the "accessToken" header; answers 401 and gives null without one.
    // Call with `mutex_` held.
    const Member* Authorize(const httplib::Request& req, httplib::Response& res);
    const Member& MemberFor(const std::string& key, const std::string& loginType, const std::string& mobile);
    Json::Value IssueTokens(const Member& member);
    const Application* FindApplication(const std::string& goodsId) const;
    Json::Value ProductJson(const Application& app) const;
    Json::Value OrderJson(const Order& order) const;
    Json::Value CouponJson(const MemberCoupon& coupon) const;
    std::string NextId(const char* prefix);

    void ProductInfo(const httplib::Request& req, httplib::Response& res, bool v2);
    void WeChatQrCode(const httplib::Request& req, httplib::Response& res);
    void WeChatPoll(const httplib::Request& req, httplib::Response& res, bool longPoll);
    // Holds a long poll of `scene` (see Limits); false when its client went away
    // meanwhile. Call with `lock` on `mutex_`.
    bool HoldLongPoll(std::unique_lock<std::mutex>& lock, const std::string& scene);
    void SmsChallenge(const httplib::Request& req, httplib::Response& res);
    void SmsSend(const httplib::Request& req, httplib::Response& res);
    void SmsLogin(const httplib::Request& req, httplib::Response& res);
    void CreateTrade(const httplib::Request& req, httplib::Response& res);
    void CashierPay(const httplib::Request& req, httplib::Response& res, const std::string& method);
    void OrderList(const httplib::Request& req, httplib::Response& res);
    void OrderDetail(const httplib::Request& req, httplib::Response& res);
    void ReceiveCoupons(const httplib::Request& req, httplib::Response& res);
    void CouponList(const httplib::Request& req, httplib::Response& res);
    void MemberInfo(const httplib::Request& req, httplib::Response& res);
    void HashSave(const httplib::Request& req, httplib::Response& res);
    void HashQuery(const httplib::Request& req, httplib::Response& res);
    void EventSave(const httplib::Request& req, httplib::Response& res);
    void DevSmsCode(const httplib::Request& req, httplib::Response& res);
    void DevWeChatConfirm(const httplib::Request& req, httplib::Response& res);
    void DevPay(const httplib::Request& req, httplib::Response& res);
    void DevEvents(const httplib::Request& req, httplib::Response& res);
    void DevRequests(const httplib::Request& req, httplib::Response& res);
    void DevFaultSet(const httplib::Request& req, httplib::Response& res);
    void DevFaultList(const httplib::Request& req, httplib::Response& res);
    void DevFaultClear(const httplib::Request& req, httplib::Response& res);

    // The fault for this request, consumed, or false. Call with `mutex_` held.
    bool TakeFault(const std::string& path, Fault& out);
    // Applies a fault before routing; true when it answered (or dropped) the request.
    bool ApplyFault(const httplib::Request& req, httplib::Response& res);
    static int OnCertificate(SSL* ssl, void* self);
    void Record(Logged entry);  // call with `mutex_` held
    void AddEvents(const Json::Value& batch);  // call with `mutex_` held
    static Json::Value FaultJson(const Fault& fault);

    const Catalogue catalogue_;
    const Limits limits_;
    const std::function<void(const std::string&)> log_;
    std::string baseUrl_;

    // One lock over all state: requests are small and a development service serves
    // one developer, so simplicity wins over concurrency.
    std::mutex mutex_;
    std::condition_variable sceneConfirmed_;
    uint64_t nextId_ = 1;
    std::map<std::string, Member> membersByKey_;
    std::map<std::string, std::string> memberKeyById_;
    std::map<std::string, std::string> memberKeyByToken_;  // access token -> member key
    std::map<std::string, std::string> challenges_;        // device key -> challenge
    std::map<std::string, SmsCode> smsCodes_;              // mobile -> code awaiting login
    std::map<std::string, std::string> lastSmsCodes_;      // mobile -> last code sent
    std::map<std::string, Scene> scenes_;
    std::vector<Order> orders_;  // oldest first
    std::vector<MemberCoupon> memberCoupons_;
    std::map<std::string, std::string> hashKeys_;
    std::deque<std::string> events_;  // compact JSON, oldest first
    size_t eventBytes_ = 0;
    uint64_t eventsDropped_ = 0;
    uint64_t eventBatches_ = 0;
    std::deque<Logged> requests_;
    uint64_t requestsDropped_ = 0;
    std::vector<Fault> faults_;  // in the order they were set; the first that matches applies
    uint64_t nextFaultId_ = 1;
    std::string otherHostCertFile_, otherHostKeyFile_;
    bool tlsAttached_ = false;
    bool shuttingDown_ = false;
    std::condition_variable shutdown_;
};

}  // namespace orqdev
