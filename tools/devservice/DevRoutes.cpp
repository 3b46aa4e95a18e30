// The development service's /dev/ routes for tests and scripts: the last SMS code, a
// confirmed WeChat scan, an order paid, the events and the request log.
#include "DevService.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "RouteSupport.h"

namespace orqdev {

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
    sceneConfirmed_.notify_all();
    Ok(res, Json::Value(scene));
}

void CDevService::DevPay(const httplib::Request& req, httplib::Response& res) {
    Json::Value body;
    std::string orderSn;
    if (!ParseBody(req, body) || !TextMember(body, "orderSn", orderSn)) return Fail(res, 400, "body needs \"orderSn\"");
    std::lock_guard<std::mutex> lock(mutex_);
    auto o = std::find_if(orders_.begin(), orders_.end(), [&](const Order& x) { return x.orderSn == orderSn; });
    if (o == orders_.end()) return Fail(res, 404, "order not found");
    o->paid = true;
    if (o->paymentMethod.empty()) o->paymentMethod = "DEV";
    Ok(res, OrderJson(*o));
}

void CDevService::DevEvents(const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    Json::Value out(Json::objectValue);
    out["batches"] = static_cast<Json::UInt64>(eventBatches_);
    out["dropped"] = static_cast<Json::UInt64>(eventsDropped_);
    Json::Value list(Json::arrayValue);
    for (const std::string& text : events_) list.append(ParseText(text));
    out["events"] = list;
    Ok(res, out);
}

void CDevService::DevRequests(const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    Json::Value out(Json::arrayValue);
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
