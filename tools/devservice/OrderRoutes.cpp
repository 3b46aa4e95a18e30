// The development service's order routes: a trade, its payment QR code, the order
// list and one order's detail.
#include "DevService.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "RouteSupport.h"

namespace orqdev {

// ---- Orders and payment -------------------------------------------------------------

void CDevService::CreateTrade(const httplib::Request& req, httplib::Response& res) {
    Json::Value body;
    if (!ParseBody(req, body) || !body.isObject()) return Fail(res, 400, "malformed request body");
    Order o;
    if (!TextMember(body, "skuId", o.skuId) || o.skuId.empty()) return Fail(res, 400, "skuId required");
    TextMember(body, "couponId", o.couponId);
    TextMember(body, "channel", o.channel);
    TextMember(body, "client", o.client);
    TextMember(body, "deviceId", o.deviceId);
    std::lock_guard<std::mutex> lock(mutex_);
    const Member* m = Authorize(req, res);
    if (!m) return;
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
        auto c = std::find_if(memberCoupons_.begin(), memberCoupons_.end(), [&](const MemberCoupon& mc) {
            return mc.memberId == m->id && (mc.id == o.couponId || mc.couponId == o.couponId) && mc.status == "NEW";
        });
        if (c == memberCoupons_.end()) return Fail(res, 400, "coupon not claimed or already used");
        c->status = "USED";
        for (const CouponOffer& offer : catalogue_.coupons) {
            if (offer.couponId == c->couponId) o.flowPrice = Money(std::max(0.0, o.flowPrice - offer.price));
        }
    }
    o.memberId = m->id;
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

void CDevService::CashierPay(const httplib::Request& req, httplib::Response& res, const std::string& method) {
    const std::string sn = req.get_param_value("sn");
    if (sn.empty()) return Fail(res, 400, "sn required");
    if (req.get_param_value("orderType") != "TRADE") return Fail(res, 400, "orderType must be TRADE");
    std::lock_guard<std::mutex> lock(mutex_);
    const Member* m = Authorize(req, res);
    if (!m) return;
    auto o = std::find_if(orders_.begin(), orders_.end(),
                          [&](const Order& x) { return x.sn == sn && x.memberId == m->id; });
    if (o == orders_.end()) return Fail(res, 404, "trade not found");
    if (o->paid) return Fail(res, 400, "order already paid");
    o->paymentMethod = method;
    char amount[32];
    std::snprintf(amount, sizeof amount, "%.2f", o->flowPrice);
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
    std::vector<const Order*> matching;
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
    out["orderItems"].append(item);
    Ok(res, out);
}

}  // namespace orqdev
