// The manager's query operations: each builds the session of its endpoint, runs it
// on the calling thread (the two lists only when a page is asked for) and hands the
// answer to the host through an agent or a plain result.
#include <memory>
#include <utility>

#include "business/Agents.h"
#include "business/Boundary.h"
#include "business/Business.h"
#include "session/Outcome.h"
#include "session/OrderEndpoints.h"
#include "session/ProductEndpoints.h"
#include "session/QueryEndpoints.h"

namespace ORQM {

namespace {

std::string TextOrEmpty(const char* text) { return text ? std::string(text) : std::string(); }

}  // namespace

IDataAgent* RunQueryProductInfoV2(const ManagerRef& manager, const char* ct) {
    auto session = std::make_unique<CProductInfoV2>(manager, ct, AppNameOf(manager));
    const CallOutcome outcome = session->Execute();
    if (!Succeeded(outcome, Require::kCode200Or0)) {
        if (!CutByHost(outcome)) {
            ZLOG_ERROR("[EROR] ProductInfoV2 section failed");
        }
        return nullptr;
    }
    if (!Succeeded(outcome, Require::kCode200)) {
        ZLOG_ERROR("[EROR] ProductInfo wrong code %d", session->resultCode);
        return nullptr;
    }
    return MakeOwningDataAgent(std::move(session));
}

IDataAgent* RunReceiveCoupons(const ManagerRef& manager, const char* couponIds) {
    if (!couponIds || !*couponIds) {
        ORQ_REFUSE_CALL("Invalid cuponsId");
        return nullptr;
    }
    auto session = std::make_unique<CCoupons>(manager, couponIds);
    // Only the cycle's result counts here: an envelope code of 0 still gives the host
    // the answer to read.
    if (!Succeeded(session->Execute(), Require::kCode200Or0)) {
        return nullptr;
    }
    return MakeOwningDataAgent(std::move(session));
}

ISearchAgent* NewCouponsSearch(const ManagerRef& manager, const char* memberCouponStatus) {
    return MakeSearchAgent(std::make_unique<CCouponsQuery>(manager, TextOrEmpty(memberCouponStatus)));
}

ISearchAgent* NewOrdersSearch(const ManagerRef& manager, const char* orderSn) {
    return MakeSearchAgent(std::make_unique<COrderQuery>(manager, AppNameOf(manager), TextOrEmpty(orderSn)));
}

IDataAgent* RunQueryMemberInfo(const ManagerRef& manager) {
    auto session = std::make_unique<CCustomInfo>(manager);
    const CallOutcome outcome = session->Execute();
    if (!Succeeded(outcome, Require::kCode200Or0)) {
        if (!CutByHost(outcome)) {
            ZLOG_ERROR("Wrong response");
        }
        return nullptr;
    }
    if (!Succeeded(outcome, Require::kCode200)) {
        ZLOG_ERROR("Invalid result code");
        return nullptr;
    }
    return MakeOwningDataAgent(std::move(session));
}

bool RunStoreHashKeys(const ManagerRef& manager, const char** hashKeysA, const char** hashKeysB, int count) {
    if (count > 0 && (!hashKeysA || !hashKeysB)) {
        // The pairs the host meant cannot be read: storing an empty list instead would
        // report a success that stored nothing.
        ZASSERT(0);
        ZelLib::NoteOutcome(ZelLib::OutcomeKind::kBadCall, "StoreHashKeys: %d pairs without their arrays", count);
        return false;
    }
    FieldMap hashKeys;
    for (int i = 0; i < count; ++i) {
        const char* keyA = hashKeysA[i];
        const char* keyB = hashKeysB[i];
        if (!keyA || !keyB || !*keyA || !*keyB) {
            continue;
        }
        hashKeys[keyA] = keyB;  // a repeated key A keeps its last key B
    }
    CHashStore session(manager, std::move(hashKeys));
    return Succeeded(session.Execute(), Require::kCode200);
}

const char* RunQueryHashKey(const BusinessRef& manager, const char* hashKeyA) {
    static const char kNoKey[] = "";
    const ZelLib::HostCall call;
    const std::shared_ptr<IBusinessState> live = manager.lock();
    if (!live) {
        // Nowhere to keep the answer: the lookup would be wasted.
        ZASSERT(0);
        ZelLib::NoteOutcome(ZelLib::OutcomeKind::kBadCall, "QueryHashKey: the manager has ended");
        return kNoKey;
    }
    std::string* last = BoundaryCall("QueryHashKey", static_cast<std::string*>(nullptr),
                                     [&] { return &live->LastHashKeyB().Mine(); });
    if (!last) {
        return kNoKey;
    }
    // The thread's text changes only by a move, after the last step that can throw.
    return BoundaryCall("QueryHashKey", last->c_str(), [&] {
        CHashQuery session(manager, TextOrEmpty(hashKeyA));
        if (Succeeded(session.Execute(), Require::kCode200)) {
            *last = session.FindText("result/[0]/hashKeyB");
        }
        return last->c_str();
    });
}

}  // namespace ORQM
