// What ORQGetLastOutcome tells a host of its thread's last call: one kind per way a
// call can fail, a text naming the cause, a success that clears it, and threads that
// keep their own. Real exchanges with loopback servers; the test clock makes the
// pauses between attempts instant.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ORQPort.h"
#include "common/Fixtures.h"
#include "common/LiveManager.h"
#include "module/SlotDrivers.h"
#include "support/LastOutcome.h"

namespace {

using orqtest::Owned;

struct Read {
    int kind;
    std::string text;
};

Read LastOutcome() {
    char text[ZelLib::kOutcomeTextRoom];
    const int kind = ORQGetLastOutcome(text, sizeof text);
    return {kind, text};
}

::testing::AssertionResult Is(int kind, const char* part, const Read& read) {
    if (read.kind == kind && read.text.find(part) != std::string::npos) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "kind " << read.kind << " \"" << read.text << "\", expected kind "
                                         << kind << " with \"" << part << "\"";
}

const char kMemberRoute[] = "/api/buyer/ease/passport/member/info";
const char kProductV2Route[] = "/api/buyer/goods/goods/get/v2/app";

// A live manager for "app" over a service that answers every endpoint.
class LastOutcomeTest : public ::testing::Test {
protected:
    void SetUp() override {
        orqtest::RouteEveryEndpoint(server);
        server.UseAsService();
        manager = ORQInit("app");
        ASSERT_NE(nullptr, manager);
    }
    void TearDown() override {
        if (manager) manager->Release();
        ORQSetCallTimeout(0);
    }
    void SignIn() {
        Owned<ORQM::ILoginBusiness> login(manager->CreateAutoLogin(orqtest::kAutoLoginToken));
        ASSERT_NE(nullptr, login);
        ASSERT_EQ(0, login->Login(false));
    }

    orqtest::TestClock clock;
    orqtest::LogCapture log;
    orqtest::TlsServer server;
    ORQM::IORQManager* manager = nullptr;
};

// Each kind the service's answers can give, read after the slot that met it.
TEST_F(LastOutcomeTest, EachAnswerGivesItsKindAndNamesItsCause) {
    struct Case {
        const char* name;
        orqtest::Reply reply;  // of the member's profile
        bool signedIn;
        int kind;
        const char* part;  // in the text
    } cases[] = {
        {"a profile read", {200, orqtest::Envelope(200, "{\"nickName\":\"m\"}")}, true, ORQ_OUTCOME_OK, ""},
        {"no sign-in, whatever code the service gives", {200, orqtest::Envelope(403, "")}, false,
         ORQ_OUTCOME_NOT_SIGNED_IN, "code 403"},
        {"the token refused", {200, orqtest::Envelope(401, "")}, true, ORQ_OUTCOME_NOT_SIGNED_IN, "code 401"},
        {"another code, with the service's message", {200, "{\"code\":500,\"message\":\"in maintenance\"}"}, true,
         ORQ_OUTCOME_SERVICE_ERROR, "The service answered code 500: in maintenance"},
        {"code 0 where 200 is wanted", {200, orqtest::Envelope(0, "")}, true, ORQ_OUTCOME_SERVICE_ERROR, "code 0"},
        {"not JSON", {200, "<html>busy</html>"}, true, ORQ_OUTCOME_BAD_ANSWER, "parse failed"},
        {"no envelope", {200, "{\"x\":1}"}, true, ORQ_OUTCOME_BAD_ANSWER, "Invalid response"},
        {"empty bodies to the last attempt", {200, ""}, true, ORQ_OUTCOME_BAD_ANSWER,
         "failed after 5 attempts: an empty answer (HTTP status 200)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager->Release();
        manager = ORQInit("app");
        ASSERT_NE(nullptr, manager);
        if (c.signedIn) {
            SignIn();
        }
        server.RouteReply("GET", kMemberRoute, c.reply);
        Owned<ORQM::IDataAgent> member(manager->QueryMemberInfo(0));
        EXPECT_EQ(c.kind == ORQ_OUTCOME_OK, member != nullptr);
        EXPECT_TRUE(Is(c.kind, c.part, LastOutcome()));
    }
}

// Kinds of the wire and of the host's own bounds, met by ORQInit and by slots.
TEST_F(LastOutcomeTest, NoAnswerAnUntrustedPeerAndTheHostsCutsGiveTheirKinds) {
    manager->Release();
    manager = nullptr;
    {
        orqtest::SetEnv("ORQ_SERVICE_URL", "https://localhost:1/");  // nothing listens
        EXPECT_EQ(nullptr, ORQInit("app"));
        EXPECT_TRUE(Is(ORQ_OUTCOME_UNREACHABLE, "failed after 5 attempts: connection refused", LastOutcome()));
    }
    for (const orqtest::TlsServer::Cert cert : {orqtest::TlsServer::Cert::kSelfSigned, orqtest::TlsServer::Cert::kWrongHost}) {
        orqtest::TlsServer untrusted(cert);
        orqtest::RouteEveryEndpoint(untrusted);
        untrusted.UseAsService();
        EXPECT_EQ(nullptr, ORQInit("app"));
        EXPECT_TRUE(Is(ORQ_OUTCOME_UNTRUSTED,
                       cert == orqtest::TlsServer::Cert::kSelfSigned ? "certificate not trusted" : "host name mismatch",
                       LastOutcome()));
    }
    orqtest::SetEnv("ORQ_SERVICE_URL", "no scheme");
    EXPECT_EQ(nullptr, ORQInit("app"));
    EXPECT_TRUE(Is(ORQ_OUTCOME_BAD_CALL, "Invalid service URL setting", LastOutcome()));

    server.UseAsService();
    manager = ORQInit("app");
    ASSERT_NE(nullptr, manager);
    EXPECT_TRUE(Is(ORQ_OUTCOME_OK, "", LastOutcome())) << "a success after failures";

    // The thread's time limit, over a service that keeps silent. The handler's state
    // lives as long as the route: its threads may still be leaving it after this body.
    struct Silence {
        std::mutex mutex;
        std::condition_variable lifted;
        bool lift = false;
        int arrived = 0;
    };
    const auto silence = std::make_shared<Silence>();
    server.Route("GET", kProductV2Route, [silence](const orqtest::RecordedRequest&) {
        std::unique_lock<std::mutex> lock(silence->mutex);
        ++silence->arrived;
        silence->lifted.notify_all();
        silence->lifted.wait_for(lock, std::chrono::seconds(30), [&] { return silence->lift; });
        return orqtest::Reply{503, ""};
    });
    ORQSetCallTimeout(300);
    EXPECT_EQ(nullptr, manager->QueryProductInfoV2("ct"));
    EXPECT_TRUE(Is(ORQ_OUTCOME_TIMED_OUT, "Request past the call time limit of 300 ms", LastOutcome()));
    ORQSetCallTimeout(0);

    // A cancel from another thread once the request is in.
    std::thread canceller([&] {
        {
            std::unique_lock<std::mutex> lock(silence->mutex);
            silence->lifted.wait_for(lock, std::chrono::seconds(30), [&] { return silence->arrived >= 2; });
        }
        ORQCancelCalls();
    });
    EXPECT_EQ(nullptr, manager->QueryProductInfoV2("ct"));
    canceller.join();
    EXPECT_TRUE(Is(ORQ_OUTCOME_CANCELLED, "Request cancelled", LastOutcome()));
    {
        std::lock_guard<std::mutex> guard(silence->mutex);
        silence->lift = true;
    }
    silence->lifted.notify_all();
}

// Refusals before any exchange, and a success right after each.
TEST_F(LastOutcomeTest, RefusedArgumentsAreBadCallsAndTheNextSuccessClearsThem) {
    SignIn();
    EXPECT_EQ(nullptr, manager->ReceiveCoupons(""));
    EXPECT_TRUE(Is(ORQ_OUTCOME_BAD_CALL, "Invalid cuponsId", LastOutcome()));
    EXPECT_FALSE(manager->StoreHashKeys(nullptr, nullptr, 2));
    EXPECT_TRUE(Is(ORQ_OUTCOME_BAD_CALL, "StoreHashKeys", LastOutcome()));
    Owned<ORQM::IOrder> order(manager->CreateOrder("sku"));
    ASSERT_NE(nullptr, order);
    EXPECT_TRUE(Is(ORQ_OUTCOME_OK, "", LastOutcome()));
    EXPECT_STREQ("", order->GetPayQrCode(true));
    EXPECT_TRUE(Is(ORQ_OUTCOME_BAD_CALL, "Invalid sn", LastOutcome())) << "pay before an order";
    Owned<ORQM::ILoginBusiness> bad(manager->CreateAutoLogin("not base64!"));
    ASSERT_NE(nullptr, bad);
    EXPECT_EQ(-1, bad->Login(false));
    EXPECT_TRUE(Is(ORQ_OUTCOME_BAD_CALL, "Invalid base64", LastOutcome()));
    EXPECT_STREQ("", order->GetSn());
    EXPECT_TRUE(Is(ORQ_OUTCOME_OK, "", LastOutcome())) << "a plain getter is a call too";

    // Asking changes nothing, and neither do the other exports called from a log handler.
    EXPECT_EQ(nullptr, manager->ReceiveCoupons(""));
    EXPECT_EQ(ORQ_OUTCOME_BAD_CALL, ORQGetLastOutcome(nullptr, 0));
    EXPECT_TRUE(Is(ORQ_OUTCOME_BAD_CALL, "Invalid cuponsId", LastOutcome()));
    ORQCancelCalls();
    EXPECT_TRUE(Is(ORQ_OUTCOME_OK, "", LastOutcome())) << "an export called on its own is a call";
}

// A login poll not yet confirmed and an unpaid order are answers, not failures.
TEST_F(LastOutcomeTest, NotYetAndUnpaidAreOk) {
    SignIn();
    server.RouteEnvelope("GET", "/api/buyer/ease/passport/member/userWxScanLogin/*", 200, "null");
    Owned<ORQM::IWeChatLogin> scan(manager->CreateWeChatLogin());
    ASSERT_NE(nullptr, scan);
    EXPECT_EQ(1, scan->Login(false));
    EXPECT_TRUE(Is(ORQ_OUTCOME_OK, "", LastOutcome()));
    server.RouteEnvelope("GET", "/api/buyer/order/order/*", 200, "{\"order\":{\"payStatus\":\"UNPAID\"}}");
    Owned<ORQM::IOrder> order(manager->CreateOrder("sku"));
    ASSERT_TRUE(order->PlaceOrder("", ""));
    EXPECT_FALSE(order->QueryPaid(""));
    EXPECT_TRUE(Is(ORQ_OUTCOME_OK, "", LastOutcome()));
}

// The kept answer of a failed hash-key lookup comes with the failure's kind.
TEST_F(LastOutcomeTest, AKeptAnswerComesWithTheKindOfTheWire) {
    SignIn();
    EXPECT_STREQ("B-a", manager->QueryHashKey("a"));
    EXPECT_TRUE(Is(ORQ_OUTCOME_OK, "", LastOutcome()));
    server.RouteEnvelope("GET", "/api/buyer/filehash/kgg/hashkeys", 500, "");
    EXPECT_STREQ("B-a", manager->QueryHashKey("b"));
    EXPECT_TRUE(Is(ORQ_OUTCOME_SERVICE_ERROR, "code 500", LastOutcome()));
}

// Two threads fail differently at once; each reads its own, and the worker's batches
// (failing too) change neither.
TEST_F(LastOutcomeTest, ThreadsKeepTheirOwnOutcomes) {
    SignIn();
    server.RouteEnvelope("GET", kMemberRoute, 401, "");
    server.RouteReply("GET", kProductV2Route, orqtest::Reply{200, "<html>"});
    server.RouteEnvelope("POST", "/api/common/point/save", 500, "");
    Read member{}, product{};
    std::thread a([&] {
        for (int i = 0; i < 20; ++i) {
            Owned<ORQM::IDataAgent> agent(manager->QueryMemberInfo(0));
            member = LastOutcome();
            if (!Is(ORQ_OUTCOME_NOT_SIGNED_IN, "code 401", member)) return;
        }
    });
    std::thread b([&] {
        for (int i = 0; i < 20; ++i) {
            Owned<ORQM::IDataAgent> agent(manager->QueryProductInfoV2("ct"));
            product = LastOutcome();
            if (!Is(ORQ_OUTCOME_BAD_ANSWER, "parse failed", product)) return;
        }
    });
    a.join();
    b.join();
    EXPECT_TRUE(Is(ORQ_OUTCOME_NOT_SIGNED_IN, "code 401", member));
    EXPECT_TRUE(Is(ORQ_OUTCOME_BAD_ANSWER, "parse failed", product));

    Owned<ORQM::IEvtCommit> events(manager->CreateEvtCommit());
    for (int i = 0; i < 12; ++i) {
        events->SetValue("k", "v");
        events->Commit(0);
    }
    events.reset();
    ASSERT_TRUE(server.WaitForRequests(1 + server.RequestCount()));
    manager->Release();  // sends what is left, on the worker
    manager = nullptr;
    EXPECT_TRUE(Is(ORQ_OUTCOME_OK, "", LastOutcome())) << "the worker's failed batches are not the host's";
}

// The host's log handler, keeping every line with its level.
struct HandlerLines {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines;

    static void ORQ_CALL Take(void* context, int level, const char* line) {
        auto* self = static_cast<HandlerLines*>(context);
        std::lock_guard<std::mutex> guard(self->mutex);
        self->lines.emplace_back(level, line);
    }
    // The lines at WARN or above, one per row.
    std::string Warnings() {
        std::lock_guard<std::mutex> guard(mutex);
        std::string out;
        for (const auto& l : lines) {
            if (l.first >= ORQ_LOG_WARN) out += l.second + "\n";
        }
        return out;
    }
    bool Has(int level, const char* part) {
        std::lock_guard<std::mutex> guard(mutex);
        for (const auto& l : lines) {
            if (l.first == level && l.second.find(part) != std::string::npos) return true;
        }
        return false;
    }
};

// A call the host cut writes no warning or error of its own: only the cycle's
// information line, whatever failure lines the operation has for other ends.
TEST_F(LastOutcomeTest, ACallTheHostCutWritesNoWarningOrErrorOfItsOwn) {
    SignIn();
    // The handler's state lives as long as the routes: their threads may still be
    // leaving it after this body.
    struct Silence {
        std::mutex mutex;
        std::condition_variable changed;
        int arrived = 0;
        bool lift = false;
    };
    const auto silence = std::make_shared<Silence>();
    const auto silent = [silence](const orqtest::RecordedRequest&) {
        std::unique_lock<std::mutex> lock(silence->mutex);
        ++silence->arrived;
        silence->changed.notify_all();
        silence->changed.wait_for(lock, std::chrono::seconds(30), [&] { return silence->lift; });
        return orqtest::Reply{503, ""};
    };
    server.Route("GET", kMemberRoute, silent);
    server.Route("GET", kProductV2Route, silent);
    server.Route("GET", "/api/buyer/order/order/*", silent);
    Owned<ORQM::IOrder> order(manager->CreateOrder("sku"));
    ASSERT_TRUE(order->PlaceOrder("", ""));
    const std::function<void()> calls[] = {
        [&] { EXPECT_EQ(nullptr, manager->QueryMemberInfo(0)); },       // "Wrong response"
        [&] { EXPECT_EQ(nullptr, manager->QueryProductInfoV2("ct")); },  // "ProductInfoV2 section failed"
        [&] { EXPECT_FALSE(order->QueryPaid("")); },                     // "Query paid failed"
    };
    HandlerLines handler;
    ORQSetLogHandler(&HandlerLines::Take, &handler);
    int expected = 0;
    for (const auto& call : calls) {
        ++expected;
        std::thread canceller([&] {
            std::unique_lock<std::mutex> lock(silence->mutex);
            silence->changed.wait_for(lock, std::chrono::seconds(30), [&] { return silence->arrived >= expected; });
            lock.unlock();
            ORQCancelCalls();
        });
        call();
        canceller.join();
        EXPECT_EQ(ORQ_OUTCOME_CANCELLED, ORQGetLastOutcome(nullptr, 0));
    }
    ORQSetLogHandler(nullptr, nullptr);
    {
        std::lock_guard<std::mutex> guard(silence->mutex);
        silence->lift = true;
    }
    silence->changed.notify_all();
    EXPECT_EQ("", handler.Warnings());
    EXPECT_TRUE(handler.Has(ORQ_LOG_INFO, "[INFO] Request cancelled"));
}

// Real time: a pause between attempts is what the time limit cuts. The attempt before
// it failed on its own (an untrusted certificate), and its cause is a warning.
TEST(LastOutcomeCut, ACutAfterAFailedAttemptKeepsItsCauseAtWarn) {
    orqtest::TlsServer untrusted(orqtest::TlsServer::Cert::kSelfSigned);
    untrusted.UseAsService();
    HandlerLines handler;
    ORQSetLogHandler(&HandlerLines::Take, &handler);
    ORQSetCallTimeout(1000);
    EXPECT_EQ(nullptr, ORQInit("app"));
    const Read cut = LastOutcome();  // before the next export, which starts anew
    ORQSetCallTimeout(0);
    ORQSetLogHandler(nullptr, nullptr);
    EXPECT_TRUE(Is(ORQ_OUTCOME_TIMED_OUT, "certificate not trusted", cut));
    EXPECT_TRUE(handler.Has(ORQ_LOG_WARN, "failed after 1 attempt: certificate not trusted")) << handler.Warnings();
    EXPECT_TRUE(handler.Has(ORQ_LOG_INFO, "[INFO] Request past the call time limit of 1000 ms"));
    EXPECT_FALSE(handler.Has(ORQ_LOG_ERROR, "")) << handler.Warnings();
}

// Within a call, a log handler on the calling thread reads the outcome so far: the
// cause of the attempt that just failed, when the module says it will try again.
TEST(LastOutcomeCut, AHandlerReadsTheFailedAttemptAndCanStopTheCall) {
    orqtest::TlsServer untrusted(orqtest::TlsServer::Cert::kSelfSigned);
    untrusted.UseAsService();
    struct Seen {
        int kind = -1;
        std::string text;
    } seen;
    const ORQLogHandler stopAtFirstFailure = [](void* context, int, const char* line) {
        if (std::strstr(line, "Request failed, Try after")) {
            auto* s = static_cast<Seen*>(context);
            char text[512];
            s->kind = ORQGetLastOutcome(text, sizeof text);
            s->text = text;
            ORQCancelCalls();
        }
    };
    ORQSetLogHandler(stopAtFirstFailure, &seen);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(nullptr, ORQInit("app"));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const Read cut = LastOutcome();
    ORQSetLogHandler(nullptr, nullptr);
    EXPECT_TRUE(Is(ORQ_OUTCOME_UNTRUSTED, "failed after 1 attempt: certificate not trusted", {seen.kind, seen.text}));
    EXPECT_TRUE(Is(ORQ_OUTCOME_CANCELLED, "certificate not trusted", cut));
    EXPECT_LT(ms.count(), 4000) << "the cancel cut the pause";
}

// The text is cut to the host's room at a character's boundary, and always ends.
TEST(LastOutcomeText, IsCutAtACharacterBoundary) {
    const ZelLib::HostCall call;
    ZelLib::NoteOutcome(ZelLib::OutcomeKind::kServiceError, "ab\xC3\xA9\xE2\x82\xAC");  // "abé€"
    struct Case {
        int size;
        const char* expected;
    } cases[] = {{1, ""}, {2, "a"}, {3, "ab"}, {4, "ab"}, {5, "ab\xC3\xA9"}, {6, "ab\xC3\xA9"},
                 {7, "ab\xC3\xA9"}, {8, "ab\xC3\xA9\xE2\x82\xAC"}, {100, "ab\xC3\xA9\xE2\x82\xAC"}};
    for (const Case& c : cases) {
        char text[16];
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(ORQ_OUTCOME_SERVICE_ERROR, ORQGetLastOutcome(text, c.size)) << c.size;
        EXPECT_STREQ(c.expected, text) << c.size;
    }
    char untouched = 'x';
    EXPECT_EQ(ORQ_OUTCOME_SERVICE_ERROR, ORQGetLastOutcome(&untouched, 0));
    EXPECT_EQ('x', untouched);
    // A text longer than the room is kept cut, not lost.
    ZelLib::NoteOutcome(ZelLib::OutcomeKind::kBadAnswer, "%s", std::string(5000, 'z').c_str());
    EXPECT_EQ(static_cast<size_t>(ZelLib::kOutcomeTextRoom - 1), std::strlen(ZelLib::LastOutcomeText()));
}

}  // namespace
