// The sessions of the purchase flow: create an order, fetch its payment QR code,
// read one order, list the member's orders. All carry the member's access token.
#pragma once

#include "session/RequestCycle.h"

namespace ORQM {

class CSessionOrder : public CSession {
public:
    // Empty `couponIdValue` and `channelValue` are left out of the body.
    CSessionOrder(ManagerRef managerValue, const std::string& skuIdValue, const std::string& couponIdValue,
                  const std::string& channelValue);
    bool Request(std::string& response) override;

    std::string skuId;
    std::string couponId;
    std::string channel;
};

// The cashier's native QR payment; CAliPay and CWechatPay differ only by `isAlipay`.
class CSessionPay : public CSession {
public:
    CSessionPay(ManagerRef managerValue, const std::string& snValue, bool alipay);
    bool Request(std::string& response) override;

    bool isAlipay;
    std::string sn;
};

class CAliPay : public CSessionPay {
public:
    CAliPay(ManagerRef managerValue, const std::string& snValue)
        : CSessionPay(std::move(managerValue), snValue, true) {}
};

class CWechatPay : public CSessionPay {
public:
    CWechatPay(ManagerRef managerValue, const std::string& snValue)
        : CSessionPay(std::move(managerValue), snValue, false) {}
};

// One page of the member's orders; the search agent sets pageNumber and pageSize
// before each run.
class COrderQuery : public CQuerySession {
public:
    COrderQuery(ManagerRef managerValue, const std::string& goodsIdValue, const std::string& orderSnValue);
    bool Request(std::string& response) override;

    std::string goodsId;
    std::string orderSn;
};

class COrderInfo : public CSession {
public:
    COrderInfo(ManagerRef managerValue, const std::string& orderSnValue);
    bool Request(std::string& response) override;

    std::string orderSn;
};

}  // namespace ORQM
