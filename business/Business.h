// The objects the root interface hands to the host, and the manager's query
// operations. The manager's slots call these with a reference to itself; the objects
// keep it, and hand it to each session they make, for the application name, the login
// and the event queue. Once the manager is gone they find no manager.
#pragma once

#include <memory>

#include "ORQPort.h"
#include "business/BusinessState.h"
#include "session/RequestCycle.h"

namespace ORQM {

// ---- Agents ----------------------------------------------------------------------
// A data agent that owns `session`; null when the agent cannot be allocated (the
// session is then destroyed).
IDataAgent* MakeOwningDataAgent(std::unique_ptr<CSession> session);
// A data agent that borrows `session`, which must outlive it (the manager's product
// answer, a search agent's current page); null when the agent cannot be allocated.
IDataAgent* MakeBorrowingDataAgent(CSession* session);
// A data agent that shares `session` and keeps it alive; null when `session` is null
// or the agent cannot be allocated.
IDataAgent* MakeSharedDataAgent(std::shared_ptr<CSession> session);

// ---- Sign-in ---------------------------------------------------------------------
IWeChatLogin* NewWeChatLogin(ManagerRef manager);
ISmsLogin* NewSmsLogin(ManagerRef manager, const char* mobile);
ILoginBusiness* NewAutoLogin(ManagerRef manager, const char* loginToken);

// ---- Purchase --------------------------------------------------------------------
IOrder* NewOrder(ManagerRef manager, const char* skuId);

// ---- Events ----------------------------------------------------------------------
IEvtCommit* NewEvtCommit(BusinessRef manager);

// ---- Queries (manager slots 5, 7, 8, 9, 12, 13, 14) -------------------------------
IDataAgent* RunQueryProductInfoV2(const ManagerRef& manager, const char* ct);
IDataAgent* RunReceiveCoupons(const ManagerRef& manager, const char* couponIds);
ISearchAgent* NewCouponsSearch(const ManagerRef& manager, const char* memberCouponStatus);
ISearchAgent* NewOrdersSearch(const ManagerRef& manager, const char* orderSn);
IDataAgent* RunQueryMemberInfo(const ManagerRef& manager);
bool RunStoreHashKeys(const ManagerRef& manager, const char** hashKeysA, const char** hashKeysB, int count);
// Updates the calling thread's text in the manager's LastHashKeyB on success and
// returns a pointer into it, valid while the manager lives.
const char* RunQueryHashKey(const BusinessRef& manager, const char* hashKeyA);

}  // namespace ORQM
