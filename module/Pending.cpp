// Placeholders until the business objects land; real definitions override them.
#include "business/Business.h"
namespace ORQM {
// A weak definition yields to an ordinary one of the same function at link time, so both can be
// linked without a duplicate-symbol error.
#define ORQ_WEAK __attribute__((weak))
// The factories and runners ignore their arguments and return null, so a caller gets no object to
// use or release.
ORQ_WEAK IDataAgent* MakeDataAgent(CSession*, bool) { return nullptr; }
ORQ_WEAK IWeChatLogin* NewWeChatLogin() { return nullptr; }
ORQ_WEAK ISmsLogin* NewSmsLogin(const char*) { return nullptr; }
ORQ_WEAK ILoginBusiness* NewAutoLogin(const char*) { return nullptr; }
ORQ_WEAK IOrder* NewOrder(const char*) { return nullptr; }
ORQ_WEAK IDataAgent* RunQueryProductInfoV2(const char*) { return nullptr; }
ORQ_WEAK IDataAgent* RunReceiveCoupons(const char*) { return nullptr; }
ORQ_WEAK ISearchAgent* NewCouponsSearch(const char*) { return nullptr; }
ORQ_WEAK ISearchAgent* NewOrdersSearch(const char*) { return nullptr; }
ORQ_WEAK IDataAgent* RunQueryMemberInfo() { return nullptr; }
ORQ_WEAK bool RunStoreHashKeys(const char**, const char**, int) { return false; }
// An empty literal, not null: the pointer stays readable for the program's life.
ORQ_WEAK const char* RunQueryHashKey(const char*) { return ""; }
}
