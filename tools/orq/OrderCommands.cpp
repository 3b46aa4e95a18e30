// orq's order commands: placing an order and waiting for its payment, asking whether
// one is paid, the member's order list.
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

constexpr int kDefaultPayTimeout = 300;

int CmdOrder(CHost& host, const Invocation& inv, COutput& out) {
    host.SignInFromStoredToken();
    const std::string sku = inv.args[0];
    const bool alipay = inv.Value("--pay") == "alipay";
    Held<ORQM::IOrder> order(host.Manager().CreateOrder(sku.c_str()));
    if (!order) Fail("the module gave no order");
    LeaveOpen("the order for " + sku + " may have been placed; \"orq orders\" lists the member's orders");
    {
        CCall call("placing the order");
        if (!order->PlaceOrder(inv.Value("--coupon").c_str(), inv.Value("--channel").c_str())) {
            call.Failed("the order for " + sku + " was not placed");
        }
    }
    const std::string orderSn = order->GetOrderSn();
    LeaveOpen("order " + orderSn + " is placed and not paid; \"orq paid " + orderSn + "\" asks again");
    out.Field("sn", order->GetSn());
    out.Field("orderSn", orderSn);
    std::string qr;
    {
        CCall call("fetching the pay QR code");
        qr = order->GetPayQrCode(alipay);
        if (qr.empty()) call.Failed("the cashier gave no QR code for order " + orderSn);
    }
    ShowQr(inv, out, qr, std::string("Scan with ") + (alipay ? "Alipay" : "WeChat") + " to pay.");
    // A script shows the QR code while orq waits for the payment.
    out.Emit();
    const int timeout = inv.Number("--timeout", kDefaultPayTimeout);
    if (timeout == 0) {
        out.Field("paid", order->QueryPaid(""));
        return kExitDone;
    }
    if (!Poll(host, "waiting for the payment", timeout, [&] { return order->QueryPaid(""); })) {
        Fail("order " + orderSn + " was not paid within " + std::to_string(timeout) + " s (\"orq paid " + orderSn +
             "\" asks again)");
    }
    out.Field("paid", true);
    return kExitDone;
}

// QueryPaid gives only a flag; the order list tells a missing order from an unpaid
// one, and the log a failed question from a "no".
int CmdPaid(CHost& host, const Invocation& inv, COutput& out) {
    host.SignInFromStoredToken();
    const std::string orderSn = inv.args[0];
    IORQManager& manager = host.Manager();
    Held<ISearchAgent> search(manager.QueryOrders(orderSn.c_str()));
    if (!search) Fail("the module gave no order list");
    std::string sku;
    bool found = false;
    {
        CCall call("looking up order " + orderSn);
        Held<IDataAgent> page(search->NextPage());
        if (!page) call.Failed("order " + orderSn + " could not be looked up");
        for (int i = 0, n = page->GetCount("result/records"); i < n && !found; ++i) {
            const std::string base = "result/records/[" + std::to_string(i) + "]/";
            found = Str(page.get(), base + "orderSn") == orderSn;
            sku = Str(page.get(), base + "skuId");
        }
    }
    if (!found) Fail("no such order " + orderSn + " for the signed-in member", kExitNoSuchOrder);
    // The sku of an order made only to ask is never sent.
    Held<ORQM::IOrder> order(manager.CreateOrder(sku.c_str()));
    if (!order) Fail("the module gave no order");
    bool paid = false;
    {
        CCall call("asking about the payment");
        paid = order->QueryPaid(orderSn.c_str());
        if (!paid && call.FailedByOutcome()) call.Failed("whether order " + orderSn + " is paid could not be asked");
    }
    out.Field("orderSn", orderSn);
    out.Field("paid", paid);
    return paid ? kExitDone : kExitNotPaid;
}

int CmdOrders(CHost& host, const Invocation& inv, COutput& out) {
    host.SignInFromStoredToken();
    Held<ISearchAgent> search(host.Manager().QueryOrders(inv.Value("--order-sn").c_str()));
    if (!search) Fail("the module gave no order list");
    ShowPage(*search, inv, out, "orders",
             {{"orderSn", Column::kText}, {"skuId", Column::kText}, {"flowPrice", Column::kMoney},
              {"payStatus", Column::kText}, {"createTime", Column::kText}});
    return kExitDone;
}

}  // namespace orqhost
