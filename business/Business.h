// The objects the root interface hands to the host, and the manager's query
// operations. The manager's slots call these; each reads the live manager through
// LiveManager() where it needs the application name or the login.
#pragma once

#include <memory>

#include "ORQPort.h"
#include "session/orq.h"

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
IWeChatLogin* NewWeChatLogin();
ISmsLogin* NewSmsLogin(const char* mobile);
ILoginBusiness* NewAutoLogin(const char* loginToken);

// ---- Purchase --------------------------------------------------------------------
IOrder* NewOrder(const char* skuId);

// ---- Queries (manager slots 5, 7, 8, 9, 12, 13, 14) -------------------------------
IDataAgent* RunQueryProductInfoV2(const char* ct);
IDataAgent* RunReceiveCoupons(const char* couponIds);
ISearchAgent* NewCouponsSearch(const char* memberCouponStatus);
ISearchAgent* NewOrdersSearch(const char* orderSn);
IDataAgent* RunQueryMemberInfo();
bool RunStoreHashKeys(const char** hashKeysA, const char** hashKeysB, int count);
// Updates the calling thread's text in the live manager's lastHashKeyB on success and
// returns a pointer into it.
const char* RunQueryHashKey(const char* hashKeyA);

}  // namespace ORQM
