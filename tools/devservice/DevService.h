// The development service: the member-and-shop API with its state in memory, for
// running hosts and the module against something real on one machine.
#pragma once

#include <httplib.h>
#include <json/json.h>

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

class CDevService {
public:
    // `log` receives one line per notable thing (requests, SMS codes); may be empty.
    CDevService(Catalogue catalogue, std::function<void(const std::string&)> log);

    // Installs every route on `server`; the service must outlive it.
    void Register(httplib::Server& server);
    // The base URL printed to clients, used to make QR texts.
    void SetBaseUrl(const std::string& baseUrl) { baseUrl_ = baseUrl; }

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

    const Catalogue catalogue_;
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
    Json::Value events_{Json::arrayValue};
    uint64_t eventBatches_ = 0;
    std::deque<Logged> requests_;
};

}  // namespace orqdev
