// The coupon, member profile and file-hash sessions.
#include "session/QueryEndpoints.h"

#include <json/json.h>
#include "support/Text.h"

namespace ORQM {

using ZelLib::PercentEncode;
using ZelLib::WriteCompactJson;

namespace {

// Every piece that a comma ends is an element, empty or not; the piece after the
// last comma only when it is not empty ("a,b," is two ids, ",a" starts with "").
Json::Value SplitIds(const std::string& text) {
    Json::Value ids(Json::arrayValue);
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            if (start < text.size()) {
                ids.append(text.substr(start));
            }
            return ids;
        }
        ids.append(text.substr(start, comma - start));
        start = comma + 1;
    }
}

std::string PageParameters(const CQuerySession& query) {
    return "?pageNumber=" + std::to_string(query.pageNumber) + "&pageSize=" + std::to_string(query.pageSize);
}

}  // namespace

CCoupons::CCoupons(ManagerRef managerValue, const std::string& couponIdsValue)
    : CSession(needToken | usePost, std::move(managerValue)), couponIds(couponIdsValue) {
    ZASSERT(!couponIds.empty());
}

bool CCoupons::Request(std::string& response) {
    Json::Value body(Json::objectValue);
    body["couponIds"] = SplitIds(couponIds);
    const std::string text = WriteCompactJson(body);
    return Send(BuildUrl("api/buyer/promotion/coupon/receive/coupons"), response, &text);
}

CCouponsQuery::CCouponsQuery(ManagerRef managerValue, const std::string& memberCouponStatusValue)
    : CQuerySession(std::move(managerValue)), memberCouponStatus(memberCouponStatusValue) {}

bool CCouponsQuery::Request(std::string& response) {
    std::string url = BuildUrl("api/buyer/promotion/coupon/getCoupons") + PageParameters(*this);
    if (!memberCouponStatus.empty()) {
        url += "&memberCouponStatus=" + PercentEncode(memberCouponStatus);
    }
    return Send(url, response, nullptr);
}

CCustomInfo::CCustomInfo(ManagerRef managerValue) : CSession(needToken, std::move(managerValue)) {}

bool CCustomInfo::Request(std::string& response) {
    return Send(BuildUrl("api/buyer/ease/passport/member/info"), response, nullptr);
}

CHashStore::CHashStore(ManagerRef managerValue, FieldMap hashKeysValue)
    : CSession(usePost, std::move(managerValue)), hashKeys(std::move(hashKeysValue)) {
    ZASSERT(!hashKeys.empty());
}

bool CHashStore::Request(std::string& response) {
    Json::Value body(Json::arrayValue);
    for (const auto& pair : hashKeys) {
        Json::Value entry(Json::objectValue);
        entry["hashKeyA"] = pair.first;
        entry["hashKeyB"] = pair.second;
        body.append(entry);
    }
    const std::string text = WriteCompactJson(body);
    return Send(BuildUrl("api/buyer/filehash/kgg/save"), response, &text);
}

CHashQuery::CHashQuery(ManagerRef managerValue, const std::string& hashKeyAValue)
    : CSession(0, std::move(managerValue)), hashKeyA(hashKeyAValue) {
    ZASSERT(!hashKeyA.empty());
}

bool CHashQuery::Request(std::string& response) {
    return Send(BuildUrl("api/buyer/filehash/kgg/hashkeys?hashKeyA=") + PercentEncode(hashKeyA), response, nullptr);
}

}  // namespace ORQM
