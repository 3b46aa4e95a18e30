// The purchase flow's sessions: create an order, its payment QR code, one order, the
// member's orders.
#include "session/OrderEndpoints.h"

#include "support/Text.h"

namespace ORQM {

using ZelLib::PercentEncode;

CSessionOrder::CSessionOrder(ManagerRef managerValue, const std::string& skuIdValue, const std::string& couponIdValue,
                             const std::string& channelValue)
    : CSession(needToken | usePost, std::move(managerValue)),
      skuId(skuIdValue),
      couponId(couponIdValue),
      channel(channelValue) {
    ZASSERT(!skuId.empty());
}

bool CSessionOrder::Request(std::string& response) {
    FieldMap fields{{"client", "PC"}, {"deviceId", DeviceKey()}, {"skuId", skuId}};
    // An absent key, not an empty value, stands for "no coupon"; the channel below follows the
    // same rule.
    if (!couponId.empty()) {
        fields["couponId"] = couponId;
    }
    if (!channel.empty()) {
        fields["channel"] = channel;
    }
    return SendJson(BuildUrl("api/buyer/trade/carts/create/trade"), response, fields);
}

CSessionPay::CSessionPay(ManagerRef managerValue, const std::string& snValue, bool alipay)
    : CSession(needToken, std::move(managerValue)), isAlipay(alipay), sn(snValue) {
    ZASSERT(!sn.empty());
}

bool CSessionPay::Request(std::string& response) {
    // The payment kind selects the path, and for Alipay also adds two parameters below.
    std::string url = BuildUrl(isAlipay ? "api/buyer/payment/cashier/pay/ALIPAY/NATIVE"
                                        : "api/buyer/payment/cashier/pay/WECHAT/NATIVE");
    // For sn "A1" this appends "?orderType=TRADE&sn=A1&clientType=PC".
    url += "?orderType=TRADE&sn=" + PercentEncode(sn) + "&clientType=PC";
    if (isAlipay) {
        url += "&paymentMethod=ALIPAY&paymentClient=NATIVE";
    }
    return Send(url, response, nullptr);
}

COrderQuery::COrderQuery(ManagerRef managerValue, const std::string& goodsIdValue, const std::string& orderSnValue)
    : CQuerySession(std::move(managerValue)), goodsId(goodsIdValue), orderSn(orderSnValue) {
    ZASSERT(!goodsId.empty());
    ZASSERT(!orderSn.empty());
}

bool COrderQuery::Request(std::string& response) {
    // The page fields are read at each call, so one session can fetch successive pages. With page
    // 2, size 10, order "A1" and goods "G", the query is
    // "?pageNumber=2&pageSize=10&orderSn=A1&goodsId=G".
    const std::string url = BuildUrl("api/buyer/order/order") + "?pageNumber=" + std::to_string(pageNumber) +
                            "&pageSize=" + std::to_string(pageSize) + "&orderSn=" + PercentEncode(orderSn) +
                            "&goodsId=" + PercentEncode(goodsId);
    return Send(url, response, nullptr);
}

COrderInfo::COrderInfo(ManagerRef managerValue, const std::string& orderSnValue)
    : CSession(needToken, std::move(managerValue)), orderSn(orderSnValue) {
    ZASSERT(!orderSn.empty());
}

bool COrderInfo::Request(std::string& response) {
    // The order number is the last path segment here, not a filter as in COrderQuery, which is why
    // an empty one is reported at construction.
    return Send(BuildUrl("api/buyer/order/order/") + PercentEncode(orderSn), response, nullptr);
}

}  // namespace ORQM
