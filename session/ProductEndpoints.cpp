// The product record sessions: at start-up, and on request with a "ct" text.
#include "session/ProductEndpoints.h"
#include "support/Text.h"

namespace ORQM {

using ZelLib::PercentEncode;

CProductInfo::CProductInfo(ManagerRef managerValue, const std::string& goodsIdValue)
    : CSession(0, std::move(managerValue)), goodsId(goodsIdValue) {
    ZASSERT(!goodsId.empty());
}

bool CProductInfo::Request(std::string& response) {
    return Send(BuildUrl("api/buyer/goods/goods/get/") + PercentEncode(goodsId), response, nullptr);
}

CProductInfoV2::CProductInfoV2(ManagerRef managerValue, const char* ctValue, const std::string& goodsIdValue)
    : CSession(0, std::move(managerValue)), ct(ctValue ? ctValue : ""), goodsId(goodsIdValue) {
    ZASSERT(ctValue != nullptr);
}

bool CProductInfoV2::Request(std::string& response) {
    return Send(BuildUrl("api/buyer/goods/goods/get/v2/") + PercentEncode(goodsId) + "?ct=" + PercentEncode(ct),
                response, nullptr);
}

}  // namespace ORQM
