// orq's coupon commands: the member's coupon list and claims.
#include "Commands.h"

#include <json/json.h>

#include <string>
#include <vector>

#include "Call.h"
#include "Cli.h"
#include "Failure.h"
#include "Held.h"
#include "Host.h"
#include "Interrupt.h"
#include "ORQPort.h"
#include "Output.h"
#include "Steps.h"

namespace orqhost {

// The stored sign-in comes first, since the list asked for is the member's own. The string that
// inv.Value returns is a temporary living until the whole statement ends, so its c_str() stays
// valid while QueryCoupons runs.
int CmdCoupons(CHost& host, const Invocation& inv, COutput& out) {
    host.SignInFromStoredToken();
    Held<ISearchAgent> search(host.Manager().QueryCoupons(inv.Value("--status").c_str()));
    if (!search) Fail("the module gave no coupon list");
    ShowPage(*search, inv, out, "coupons",
             {{"id", Column::kText}, {"couponId", Column::kText}, {"couponName", Column::kText},
              {"price", Column::kMoney}, {"memberCouponStatus", Column::kText}});
    return kExitDone;
}

int CmdClaim(CHost& host, const Invocation& inv, COutput& out) {
    host.SignInFromStoredToken();
    const std::string ids = inv.args[0];
    // Declared outside the block so that the reply outlives the CCall, which ends before the reply
    // is read.
    Held<IDataAgent> claimed;
    {
        IORQManager& manager = host.Manager();
        // Said before ReceiveCoupons starts, because from then on a break can leave it unknown
        // whether the claim went through.
        LeaveOpen("the coupons " + ids + " may have been claimed; \"orq coupons\" shows the member's coupons");
        CCall call("claiming coupons");
        claimed.reset(manager.ReceiveCoupons(ids.c_str()));
        if (!claimed) call.Failed("the coupons " + ids + " could not be claimed");
    }
    const int count = claimed->GetCount("result");
    Json::Value list(Json::arrayValue);
    for (int i = 0; i < count; ++i) {
        // For i = 0 the base is "result/[0]/", so the fields read are "result/[0]/id" and
        // "result/[0]/couponId". A count of 0 leaves an empty "claimed" array and still returns
        // kExitDone.
        const std::string base = "result/[" + std::to_string(i) + "]/";
        Json::Value c(Json::objectValue);
        c["id"] = Str(claimed.get(), base + "id");
        c["couponId"] = Str(claimed.get(), base + "couponId");
        list.append(c);
        out.Line("claimed: " + c["couponId"].asString() + " as " + c["id"].asString());
    }
    out.Root()["claimed"] = list;
    return kExitDone;
}

}  // namespace orqhost
