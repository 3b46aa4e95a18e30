#include "business/Order.h"

#include <memory>
#include <new>

#include "business/Business.h"
#include "session/OrderEndpoints.h"

namespace ORQM {

void COrder::Release() { delete this; }

bool COrder::PlaceOrder(const char* couponId, const char* channel) {
    CSessionOrder session(skuId, couponId ? couponId : "", channel ? channel : "");
    if (session.Execute() != 0) {
        ZLOG_ERROR("[EROR] Order failed");
        return false;
    }
    if (session.resultCode != 200) {
        ZLOG_ERROR("[EROR] Order failed, Code is %d", session.resultCode);
        return false;
    }
    sn = session.FindText("result/sn");
    orderSn = session.FindText("result/orderSn");
    if (sn.empty()) {
        ZLOG_WARN("[WARN] No orderSn found");
    }
    return true;
}

const char* COrder::GetPayQrCode(bool alipay) {
    if (sn.empty()) {
        ZLOG_ERROR("[EROR] Invalid sn, No pay method");
        ZASSERT(false);
        return qrCode.c_str();
    }
    std::unique_ptr<CSessionPay> session;
    if (alipay) {
        session.reset(new (std::nothrow) CAliPay(sn));
    } else {
        session.reset(new (std::nothrow) CWechatPay(sn));
    }
    if (!session) {
        return qrCode.c_str();
    }
    if (session->Execute() != 0) {
        ZLOG_ERROR("[EROR] getQrCode failed %d", session->resultCode);
        return qrCode.c_str();
    }
    qrCode = session->FindText("result");
    if (qrCode.empty()) {
        ZLOG_WARN("[WARN] No qrCode");
    }
    return qrCode.c_str();
}

bool COrder::QueryPaid(const char* orderSnArg) {
    const std::string number = orderSnArg && *orderSnArg ? std::string(orderSnArg) : orderSn;
    COrderInfo session(number);
    if (session.Execute() != 0) {
        ZLOG_ERROR("[EROR]:Query paid failed");
        return false;
    }
    if (session.resultCode != 200) {
        ZLOG_ERROR("[EROR]:Query paid return error code %d", session.resultCode);
        return false;
    }
    const std::string status = session.FindText("result/order/payStatus");
    ZLOG_INFO("[INFO]:Query paid return %s", status.c_str());
    return SameNameIgnoringCase(status, "PAID");
}

IOrder* NewOrder(const char* skuId) {
    const std::string sku = skuId ? skuId : "";
    ZASSERT(!sku.empty());
    return new (std::nothrow) COrder(sku);
}

}  // namespace ORQM
