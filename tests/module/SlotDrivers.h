// Every operation of the public interface, driven through the root interface against
// a loopback service that answers each endpoint with success. Shared by the threads
// test and the allocation-failure program; the drivers themselves allocate nothing
// (literals and strcmp only), so under a failing allocator every failed allocation is
// the module's.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "ORQPort.h"
#include "common/Fixtures.h"
#include "device/DeviceIdentity.h"

namespace orqtest {

// The token text of a login whose access token is "auto" (base64 of the compact
// {"accessToken":"auto","refreshToken":"r"} and a line feed).
constexpr const char kAutoLoginToken[] = "eyJhY2Nlc3NUb2tlbiI6ImF1dG8iLCJyZWZyZXNoVG9rZW4iOiJyIn0K";

// Answers for "app": product appId "7", logins give access tokens "wx" (scan) and
// "sms", an order "s1"/"o1" that is paid, list pages of one entry, and key B "B-<a>"
// for every key A.
inline void RouteEveryEndpoint(TlsServer& server) {
    // A path without a route of its own gets a 404, so a misdirected request is not mistaken for a
    // success.
    server.RouteEnvelope("GET", "/*", 404, "");
    server.RouteEnvelope("POST", "/*", 404, "");
    server.RouteEnvelope("GET", "/api/buyer/goods/goods/get/app", 200,
                         "{\"appId\":\"7\",\"n\":3,\"big\":5000000000,\"r\":1.5,\"b\":true,\"list\":[1,2]}");
    server.RouteEnvelope("GET", "/api/buyer/goods/goods/get/v2/app", 200, "{\"name\":\"n\"}");
    server.RouteEnvelope("GET", "/api/buyer/passport/member/wxScanQrcode", 200, "\"qr\"");
    server.RouteEnvelope("GET", "/api/buyer/ease/passport/member/userWxScanLogin/*", 200,
                         "{\"accessToken\":\"wx\",\"refreshToken\":\"r\"}");
    server.RouteEnvelope("POST", "/api/buyer/ease/passport/member/userWxScanLoginLong/*", 200,
                         "{\"accessToken\":\"wx\",\"refreshToken\":\"r\"}");
    server.RouteEnvelope("GET", "/api/buyer/ease/passport/member/verifyCode/*", 200, "\"challenge\"");
    server.RouteEnvelope("POST", "/api/buyer/ease/passport/member/sms/send", 200, "");
    server.RouteEnvelope("POST", "/api/buyer/ease/passport/member/sms/login", 200,
                         "{\"accessToken\":\"sms\",\"refreshToken\":\"r\"}");
    server.RouteEnvelope("POST", "/api/buyer/trade/carts/create/trade", 200, "{\"sn\":\"s1\",\"orderSn\":\"o1\"}");
    server.RouteEnvelope("GET", "/api/buyer/payment/cashier/pay/*", 200, "\"pay\"");
    // The list answers at the bare path and a single order at the path below it. They differ in
    // shape: the list is an array, read as result/[0]/sn, while the detail holds the payStatus
    // that QueryPaid looks for.
    server.RouteEnvelope("GET", "/api/buyer/order/order", 200, "[{\"sn\":\"s1\"}]");
    server.RouteEnvelope("GET", "/api/buyer/order/order/*", 200, "{\"order\":{\"payStatus\":\"PAID\"}}");
    server.RouteEnvelope("POST", "/api/buyer/promotion/coupon/receive/coupons", 200, "[{\"id\":\"c1\"}]");
    server.RouteEnvelope("GET", "/api/buyer/promotion/coupon/getCoupons", 200, "[{\"id\":\"c\"}]");
    server.RouteEnvelope("GET", "/api/buyer/ease/passport/member/info", 200, "{\"nickName\":\"m\"}");
    server.RouteEnvelope("POST", "/api/buyer/filehash/kgg/save", 200, "");
    // Echoes the key in the request, so threads asking at once can each recognise their own
    // answer; a fixed reply would hide a mix-up.
    server.Route("GET", "/api/buyer/filehash/kgg/hashkeys", [](const RecordedRequest& r) {
        const size_t equals = r.target.find('=');
        // Takes everything after the first "=", so a target ending in "=t3r1" yields key A "t3r1"
        // and key B "B-t3r1". Nothing is unescaped here or quoted in the JSON, so test keys must
        // stay plain letters and digits, and the query must hold one parameter. Without "=" the
        // key is empty and the answer is "B-".
        const std::string keyA = equals == std::string::npos ? std::string() : r.target.substr(equals + 1);
        return Reply{200, Envelope(200, "[{\"hashKeyA\":\"" + keyA + "\",\"hashKeyB\":\"B-" + keyA + "\"}]")};
    });
    server.RouteEnvelope("POST", "/api/common/point/save", 200, "");
}

// Starts the manager for "app" and signs in with kAutoLoginToken; `manager` stays null
// when the start fails.
inline void StartSignedIn(ORQM::IORQManager*& manager) {
    // Assigned to the caller's variable before any check, so a fixture can release the manager in
    // TearDown even when the sign-in below fails.
    manager = ORQInit("app");
    // ASSERT returns from this helper only; the calling SetUp or test carries on, so a caller must
    // not count on a live manager without checking.
    ASSERT_NE(nullptr, manager);
    ORQM::ILoginBusiness* login = manager->CreateAutoLogin(kAutoLoginToken);
    ASSERT_NE(nullptr, login);
    ASSERT_EQ(0, login->Login(false));
    // The login stays installed in the manager after its object is released; GetLoginInfo goes on
    // reading "auto" until another login replaces it.
    login->Release();
}

// A live manager for "app" over a service that answers every endpoint, signed in with
// the token text's login.
class SignedInServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        RouteEveryEndpoint(server);
        server.UseAsService();
        StartSignedIn(manager);
    }
    void TearDown() override {
        if (manager) manager->Release();
    }

    LogCapture log;  // the many request lines stay off the console
    TlsServer server;
    ORQM::IORQManager* manager = nullptr;
};

// Texts the drivers got as null: the header promises a text from every text operation
// the drivers call, also when the operation fails.
inline std::atomic<int>& NullTexts() {
    // A static in an inline function is one object for the whole program, so every file including
    // this header adds to the same count. It is atomic because drivers run on several threads. It
    // is a tally of failed comparisons, not of distinct texts: one null passed to KnownToken adds
    // three, one for each Same it tries.
    static std::atomic<int> count{0};
    return count;
}

// Null is not the empty text: Same(nullptr, "") is false and is counted, while Same("", "") is
// true. Drivers pass every text they get through here so that a null is recorded instead of
// reaching strcmp.
inline bool Same(const char* text, const char* expected) {
    if (!text) {
        ++NullTexts();
        return false;
    }
    return std::strcmp(text, expected) == 0;
}

// An access token one of the logins above installs.
inline bool KnownToken(const char* text) { return Same(text, "wx") || Same(text, "sms") || Same(text, "auto"); }

// A plain function pointer keeps the table free of allocation. It also means a driver's lambda can
// capture nothing, so all it needs must come from the manager or from constants.
struct SlotDriver {
    const char* name;
    // Calls the slot and every operation of what it hands out, releasing all of it;
    // false when an answer differs from what RouteEveryEndpoint gives.
    bool (*run)(ORQM::IORQManager& manager);
};

// The access token is read first and its result joined last, so a wrong one does not keep the
// refresh token from being read. Every login route answers with refresh token "r"; the login token
// has no fixed expected text and is only compared with the empty one.
inline bool TokensReadable(ORQM::ILoginBusiness& login, const char* access) {
    const bool ok = Same(login.GetAccessToken(), access);
    return Same(login.GetRefreshToken(), "r") && !Same(login.GetLoginToken(), "") && ok;
}

// Leaves the search agent to its caller and releases only the page it fetched. `path` starts at
// the answer's envelope, so the first entry's id is "result/[0]/id".
inline bool ReadPage(ORQM::ISearchAgent& search, const char* path, const char* expected) {
    search.SetPage(0);
    search.SetPageSize(5);
    ORQM::IDataAgent* page = search.NextPage();
    // Page 0 stands before the first page: NextPage moves on to page 1, and GetPage reports that
    // only after the call.
    bool ok = page != nullptr && search.GetPage() == 1 && search.GetPageSize() == 5;
    if (page) {
        ok = ok && Same(page->GetString(path), expected);
        page->Release();
    }
    return ok;
}

// The table is built once, lives as long as the program and is never written, so threads may share
// it. The manager must be signed in, as GetLoginInfo expects a login. Callers may begin at any
// entry and run entries side by side, so a driver must not depend on another one having run before
// it.
inline const SlotDriver* EverySlot(size_t& count) {
    static const SlotDriver kDrivers[] = {
        {"CreateWeChatLogin",
         [](ORQM::IORQManager& m) {
             ORQM::IWeChatLogin* login = m.CreateWeChatLogin();
             // A slot can hand out null when an allocation fails; the driver then reports false
             // and has nothing to release.
             if (!login) return false;
             bool ok = Same(login->GetQrCode(), "qr");
             // The call stands left of "&& ok" on purpose: written the other way round, an earlier
             // mismatch would skip it, and the rest of the object's operations would go
             // unexercised. The drivers below follow the same pattern.
             ok = login->Login(false) == 0 && ok;
             ok = login->Login(true) == 0 && ok;
             ok = TokensReadable(*login, "wx") && ok;
             login->Release();
             return ok;
         }},
        {"CreateSmsLogin",
         [](ORQM::IORQManager& m) {
             ORQM::ISmsLogin* login = m.CreateSmsLogin("13800000000");
             if (!login) return false;
             bool ok = Same(login->GetVerifyCode(), "challenge");
             // Sending the SMS is exercised for its own sake; against this service Login succeeds
             // after SetSmsCode alone.
             ok = login->SendSms("v") && ok;
             ok = login->SetSmsCode("1234") && ok;
             ok = login->Login(false) == 0 && ok;
             ok = TokensReadable(*login, "sms") && ok;
             login->Release();
             return ok;
         }},
        {"CreateOrder",
         [](ORQM::IORQManager& m) {
             ORQM::IOrder* order = m.CreateOrder("sku");
             if (!order) return false;
             // Has to come first: GetPayQrCode on an order not yet placed has no sn and only logs
             // an error.
             bool ok = order->PlaceOrder("c", "ch");
             ok = Same(order->GetSn(), "s1") && Same(order->GetOrderSn(), "o1") && ok;
             ok = Same(order->GetPayQrCode(true), "pay") && ok;
             ok = Same(order->GetPayQrCode(false), "pay") && ok;
             // True because the order detail route always answers with payStatus "PAID".
             ok = order->QueryPaid("") && ok;
             order->Release();
             return ok;
         }},
        {"GetProductInfo",
         [](ORQM::IORQManager& m) {
             ORQM::IDataAgent* info = m.GetProductInfo();
             if (!info) return false;
             // One field for each typed getter: 5000000000 does not fit in 32 bits, so a getter
             // that narrowed it would be caught, and a path that does not exist must give an empty
             // text, not null.
             const bool ok = Same(info->GetString("result/appId"), "7") && info->GetCount("result/list") == 2 &&
                             info->GetInt("result/n") == 3 && info->GetInt64("result/big") == 5000000000LL &&
                             info->GetDouble("result/r") == 1.5 && info->GetBool("result/b") &&
                             Same(info->GetString("result/missing"), "");
             info->Release();
             return ok;
         }},
        {"QueryProductInfoV2",
         [](ORQM::IORQManager& m) {
             ORQM::IDataAgent* info = m.QueryProductInfoV2("1");
             if (!info) return false;
             const bool ok = Same(info->GetString("result/name"), "n");
             info->Release();
             return ok;
         }},
        {"GetLoginInfo",
         [](ORQM::IORQManager& m) {
             ORQM::IDataAgent* info = m.GetLoginInfo();
             if (!info) return false;
             // Any installed login will do: the login drivers replace the one from StartSignedIn,
             // and on other threads they may do so at any moment.
             const bool ok = KnownToken(info->GetString("result/accessToken"));
             info->Release();
             return ok;
         }},
        {"ReceiveCoupons",
         [](ORQM::IORQManager& m) {
             ORQM::IDataAgent* claimed = m.ReceiveCoupons("1,2");
             if (!claimed) return false;
             const bool ok = Same(claimed->GetString("result/[0]/id"), "c1");
             claimed->Release();
             return ok;
         }},
        {"QueryCoupons",
         [](ORQM::IORQManager& m) {
             ORQM::ISearchAgent* search = m.QueryCoupons("1");
             if (!search) return false;
             // Listed coupons have id "c" and received ones "c1", so an answer taken from the
             // wrong route is noticed.
             const bool ok = ReadPage(*search, "result/[0]/id", "c");
             search->Release();
             return ok;
         }},
        {"QueryOrders",
         [](ORQM::IORQManager& m) {
             ORQM::ISearchAgent* search = m.QueryOrders("o1");
             if (!search) return false;
             const bool ok = ReadPage(*search, "result/[0]/sn", "s1");
             search->Release();
             return ok;
         }},
        {"CreateEvtCommit",
         [](ORQM::IORQManager& m) {
             ORQM::IEvtCommit* commit = m.CreateEvtCommit();
             if (!commit) return false;
             bool ok = commit->SetValue("category", "c");
             // A name can be set once per event: the second SetValue must be refused, hence the
             // negation.
             ok = !commit->SetValue("category", "d") && ok;
             // True does not mean the event was delivered; the manager's worker sends it later,
             // possibly after this object is released.
             ok = commit->Commit(0) && ok;
             commit->Release();
             return ok;
         }},
        {"CreateAutoLogin",
         [](ORQM::IORQManager& m) {
             ORQM::ILoginBusiness* login = m.CreateAutoLogin(kAutoLoginToken);
             if (!login) return false;
             const bool ok = login->Login(false) == 0 && TokensReadable(*login, "auto");
             login->Release();
             return ok;
         }},
        {"QueryMemberInfo",
         [](ORQM::IORQManager& m) {
             ORQM::IDataAgent* member = m.QueryMemberInfo(0);
             if (!member) return false;
             const bool ok = Same(member->GetString("result/nickName"), "m");
             member->Release();
             return ok;
         }},
        {"StoreHashKeys",
         [](ORQM::IORQManager& m) {
             // Parallel arrays: a1 belongs to b1 and a2 to b2, and the count is that of pairs. The
             // service stores nothing, so these keys do not affect what QueryHashKey answers.
             const char* keysA[] = {"a1", "a2"};
             const char* keysB[] = {"b1", "b2"};
             return m.StoreHashKeys(keysA, keysB, 2);
         }},
        {"QueryHashKey", [](ORQM::IORQManager& m) { return Same(m.QueryHashKey("a"), "B-a"); }},
        {"ORQGetVersion",
         [](ORQM::IORQManager&) { return std::strncmp(ORQGetVersion(), "ORQPort ", 8) == 0; }},
        {"ORQGetDeviceKey",
         [](ORQM::IORQManager&) {
#if defined(_WIN32)
             // Exported by ordinal only; the export is this same text.
             const char* key = ORQM::DeviceKeyText();
#else
             const char* key = ORQGetDeviceKey();
#endif
             // Checked by hand because strlen must not get a null and there is no fixed text to
             // hand to Same; the null still goes into the shared count.
             if (!key) {
                 ++NullTexts();
                 return false;
             }
             // The key has no value known in advance, so only its length is checked: empty, or
             // exactly 32 characters.
             return std::strlen(key) == 0 || std::strlen(key) == 32;
         }},
    };
    // Taken from the array itself, so a new driver is picked up by every caller without a number
    // to keep in step.
    count = sizeof kDrivers / sizeof kDrivers[0];
    return kDrivers;
}

}  // namespace orqtest
