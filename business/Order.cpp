// One purchase: the order, its payment QR code and the paid query, one session per call.
#include "business/Order.h"

#include <memory>
#include <new>

#include "business/Boundary.h"
#include "business/Business.h"
#include "session/Outcome.h"
#include "session/OrderEndpoints.h"
#include "support/Text.h"

namespace ORQM {

using ZelLib::SameNameIgnoringCase;

void COrder::Release() {
    const ZelLib::HostCall call;
    delete this;
}

bool COrder::PlaceOrder(const char* couponId, const char* channel) {
    return BoundaryCall("PlaceOrder", false, [&] {
        CSessionOrder session(manager, skuId, couponId ? couponId : "", channel ? channel : "");
        const CallOutcome outcome = session.Execute();
        if (!Succeeded(outcome, Require::kCode200Or0)) {
            if (!CutByHost(outcome)) {
                ZLOG_ERROR("[EROR] Order failed");
            }
            return false;
        }
        if (!Succeeded(outcome, Require::kCode200)) {
            ZLOG_ERROR("[EROR] Order failed, Code is %d", session.resultCode);
            return false;
        }
        std::string newSn = session.FindText("result/sn");
        std::string newOrderSn = session.FindText("result/orderSn");
        if (newSn.empty()) {
            ZLOG_WARN("[WARN] No orderSn found");
        }
        // Both numbers change together or not at all.
        sn.swap(newSn);
        orderSn.swap(newOrderSn);
        return true;
    });
}

const char* COrder::GetPayQrCode(bool alipay) {
    // qrCode changes only by a move, after the last step that can throw.
    return BoundaryCall("GetPayQrCode", qrCode.c_str(), [&] {
        if (sn.empty()) {
            ORQ_REFUSE_CALL("Invalid sn, No pay method");
            ZASSERT(false);
            return qrCode.c_str();
        }
        std::unique_ptr<CSessionPay> session;
        if (alipay) {
            session = std::make_unique<CAliPay>(manager, sn);
        } else {
            session = std::make_unique<CWechatPay>(manager, sn);
        }
        // A code-0 envelope's answer is read for its QR code as well.
        const CallOutcome outcome = session->Execute();
        if (!Succeeded(outcome, Require::kCode200Or0)) {
            if (!CutByHost(outcome)) {
                ZLOG_ERROR("[EROR] getQrCode failed %d", session->resultCode);
            }
            return qrCode.c_str();
        }
        qrCode = session->FindText("result");
        if (qrCode.empty()) {
            ZLOG_WARN("[WARN] No qrCode");
        }
        return qrCode.c_str();
    });
}

bool COrder::QueryPaid(const char* orderSnArg) {
    return BoundaryCall("QueryPaid", false, [&] {
        const std::string number = orderSnArg && *orderSnArg ? std::string(orderSnArg) : orderSn;
        COrderInfo session(manager, number);
        const CallOutcome outcome = session.Execute();
        if (!Succeeded(outcome, Require::kCode200Or0)) {
            if (!CutByHost(outcome)) {
                ZLOG_ERROR("[EROR]:Query paid failed");
            }
            return false;
        }
        if (!Succeeded(outcome, Require::kCode200)) {
            ZLOG_ERROR("[EROR]:Query paid return error code %d", session.resultCode);
            return false;
        }
        const std::string status = session.FindText("result/order/payStatus");
        ZLOG_INFO("[INFO]:Query paid return %s", ZelLib::LogSafe(status).c_str());
        return SameNameIgnoringCase(status, "PAID");
    });
}

// A null sku is reported and becomes an empty one, and the order object is made all the same. Null
// comes back when the object itself cannot be allocated.
IOrder* NewOrder(ManagerRef manager, const char* skuId) {
    const std::string sku = skuId ? skuId : "";
    ZASSERT(!sku.empty());
    return new (std::nothrow) COrder(std::move(manager), sku);
}

}  // namespace ORQM
