// One purchase for the signed-in member: create the order, fetch its payment QR code,
// ask whether it is paid. Each operation runs one session that lives for the call.
#pragma once

#include <string>

#include "ORQPort.h"
#include "session/ManagerState.h"
#include "support/LastOutcome.h"

namespace ORQM {

class COrder : public IOrder {
public:
    COrder(ManagerRef managerValue, const std::string& skuIdValue)
        : manager(std::move(managerValue)), skuId(skuIdValue) {}
    virtual ~COrder() = default;

    void Release() override;
    bool PlaceOrder(const char* couponId, const char* channel) override;
    const char* GetPayQrCode(bool alipay) override;
    const char* GetSn() override {
        const ZelLib::HostCall call;
        return sn.c_str();
    }
    const char* GetOrderSn() override {
        const ZelLib::HostCall call;
        return orderSn.c_str();
    }
    bool QueryPaid(const char* orderSnArg) override;

    // The manager that made this order: its sessions' URL and login.
    const ManagerRef manager;
    std::string skuId;
    // Of the last successful PlaceOrder; a failed call leaves both as they were.
    std::string sn;
    std::string orderSn;
    // Of the last successful fetch; a failed fetch leaves it as it was.
    std::string qrCode;
};

}  // namespace ORQM
