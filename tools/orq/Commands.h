// orq's commands, one function each, as the command table in Cli.cpp names them.
// Each returns its exit code; a failure throws Failure.
#pragma once

#include "Cli.h"

namespace orqhost {

class CHost;
class COutput;

// The module and the product record (ProductCommands.cpp).
int CmdVersion(CHost& host, const Invocation& inv, COutput& out);
int CmdDeviceKey(CHost& host, const Invocation& inv, COutput& out);
int CmdProduct(CHost& host, const Invocation& inv, COutput& out);
// Sign-in and the member profile (SignInCommands.cpp).
int CmdLoginSms(CHost& host, const Invocation& inv, COutput& out);
int CmdLoginWeChat(CHost& host, const Invocation& inv, COutput& out);
int CmdLoginToken(CHost& host, const Invocation& inv, COutput& out);
int CmdMember(CHost& host, const Invocation& inv, COutput& out);
// Orders and their payment (OrderCommands.cpp).
int CmdOrder(CHost& host, const Invocation& inv, COutput& out);
int CmdPaid(CHost& host, const Invocation& inv, COutput& out);
int CmdOrders(CHost& host, const Invocation& inv, COutput& out);
// Coupons (CouponCommands.cpp).
int CmdCoupons(CHost& host, const Invocation& inv, COutput& out);
int CmdClaim(CHost& host, const Invocation& inv, COutput& out);
// Usage events and file-hash key pairs (EventHashCommands.cpp).
int CmdEvent(CHost& host, const Invocation& inv, COutput& out);
int CmdHashStore(CHost& host, const Invocation& inv, COutput& out);
int CmdHashGet(CHost& host, const Invocation& inv, COutput& out);
// The development service's own calls, every "dev ..." command (DevCommands.cpp).
int CmdDev(CHost& host, const Invocation& inv, COutput& out);

}  // namespace orqhost
