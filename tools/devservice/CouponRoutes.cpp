// The development service's coupon routes: claims and the member's coupon list.
#include "DevService.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "RouteSupport.h"

namespace orqdev {

// ---- Coupons ------------------------------------------------------------------------------

void CDevService::ReceiveCoupons(const httplib::Request& req, httplib::Response& res) {
    Json::Value body;
    if (!ParseBody(req, body) || !body.isObject()) return Fail(res, 400, "malformed request body");
    const Json::Value& ids = body["couponIds"];
    if (!ids.isArray() || ids.empty()) return Fail(res, 400, "couponIds must be a non-empty array");
    // Held to the end of the route, so the member, the checks and the new claims all see one
    // state. Two requests claiming the same coupon at once cannot both pass the test for a coupon
    // already held.
    std::lock_guard<std::mutex> lock(mutex_);
    const Member* m = Authorize(req, res);
    if (!m) return;
    // All or nothing: a claim that names one bad coupon claims none.
    std::vector<std::string> wanted;
    for (const Json::Value& id : ids) {
        if (!id.isString() || id.asString().empty()) return Fail(res, 400, "coupon ids must be non-empty texts");
        const std::string text = id.asString();
        const bool known = std::any_of(catalogue_.coupons.begin(), catalogue_.coupons.end(),
                                       [&](const CouponOffer& c) { return c.couponId == text; });
        if (!known) return Fail(res, 404, "coupon not found: " + text);
        const bool held = std::any_of(memberCoupons_.begin(), memberCoupons_.end(), [&](const MemberCoupon& c) {
            return c.memberId == m->id && c.couponId == text;
        });
        // memberCoupons_ does not change during this loop, so a repeat inside the request has to
        // be looked for in wanted: with ["A","A"] the first A passes and the second is refused
        // with 400.
        if (held || std::find(wanted.begin(), wanted.end(), text) != wanted.end()) {
            return Fail(res, 400, "coupon already claimed: " + text);
        }
        wanted.push_back(text);
    }
    Json::Value out(Json::arrayValue);
    // Reached only when every id has passed; no refusal follows, so a claim is never left half
    // stored.
    for (const std::string& couponId : wanted) {
        memberCoupons_.push_back({NextId("MC"), couponId, m->id, "NEW"});
        out.append(CouponJson(memberCoupons_.back()));
    }
    Ok(res, out);
}

// Filters first and pages afterwards, so page numbers count only the coupons that match. A missing
// memberCouponStatus reads as an empty text and lets every status through.
void CDevService::CouponList(const httplib::Request& req, httplib::Response& res) {
    int page = 0, size = 0;
    if (!PageParams(req, page, size)) return Fail(res, 400, "pageNumber and pageSize must be numbers");
    const std::string status = req.get_param_value("memberCouponStatus");
    std::lock_guard<std::mutex> lock(mutex_);
    const Member* m = Authorize(req, res);
    if (!m) return;
    // Holds pointers to the stored coupons, not copies, so they must be used up by Page before the
    // lock is released.
    std::vector<const MemberCoupon*> matching;
    for (const MemberCoupon& c : memberCoupons_) {
        if (c.memberId == m->id && (status.empty() || SameIgnoringCase(status, c.status))) matching.push_back(&c);
    }
    Ok(res, Page(matching, page, size, [this](const MemberCoupon& c) { return CouponJson(c); }));
}

}  // namespace orqdev
