// The manager's start-up, end and version through the exports.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ORQPort.h"
#include "common/Fixtures.h"
#include "module/AppManager.h"

namespace {

using orqtest::Envelope;
using orqtest::LogCapture;
using orqtest::TlsServer;

// The last path segment is the name given to ORQInit, so a test that uses another name adds its
// own route.
const char kProductPath[] = "/api/buyer/goods/goods/get/app";

class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.RouteEnvelope("GET", kProductPath, 200, "{\"appId\":\"42\",\"name\":\"App\"}");
        server.UseAsService();
    }
    // The pointer is null after a failed init or a test's own Release. A manager left alive would
    // be reused by the next test's ORQInit("app") without a request, upsetting its counts.
    void TearDown() override {
        if (ORQM::g_appManager) ORQM::g_appManager->Release();
    }
    size_t ProductRequests() const {
        size_t n = 0;
        // rfind with position 0 can match only at the start of the path, so this counts product
        // requests for any name; the comparison adds 0 or 1.
        for (const auto& r : server.Requests()) n += r.path.rfind("/api/buyer/goods/goods/get/", 0) == 0;
        return n;
    }

    orqtest::TestClock clock;
    TlsServer server;
};

TEST_F(ManagerTest, ReuseRuleOfInit) {
    ORQM::IORQManager* first = ORQInit("app");
    ASSERT_NE(nullptr, first);
    EXPECT_EQ("42", ORQM::g_appManager->appId);
    EXPECT_EQ(first, ORQInit("APP"));   // same name in other case: no request
    EXPECT_EQ(first, ORQInit(nullptr)); // no name: the live manager
    EXPECT_EQ(1u, ProductRequests());

    server.RouteEnvelope("GET", "/api/buyer/goods/goods/get/other", 200, "{\"appId\":\"9\"}");
    LogCapture log;
    // A new name ends the manager behind `first` during this call, so that pointer must not be
    // used from here on.
    ORQM::IORQManager* second = ORQInit("other");
    ASSERT_NE(nullptr, second);
    EXPECT_EQ("other", ORQM::g_appManager->appName);
    EXPECT_EQ("9", ORQM::g_appManager->appId);
    EXPECT_TRUE(log.Contains("[INFO] AppManager Thread exiting"));  // the old worker stopped
    second->Release();
    EXPECT_EQ(nullptr, ORQM::g_appManager);

    ORQM::IORQManager* third = ORQInit("app");  // after Release: built anew
    ASSERT_NE(nullptr, third);
    EXPECT_EQ(3u, ProductRequests());  // app, other, app again
}

TEST_F(ManagerTest, NullNameWithoutManagerBuildsOneWithEmptyName) {
    // With no live manager a null name acts as an empty one, so the request path ends at the
    // slash.
    server.RouteEnvelope("GET", "/api/buyer/goods/goods/get/", 200, "{\"appId\":\"1\"}");
    orqtest::AssertCounter asserts;
    ORQM::IORQManager* manager = ORQInit(nullptr);
    ASSERT_NE(nullptr, manager);
    EXPECT_EQ("", ORQM::g_appManager->appName);
    EXPECT_GE(asserts.Failed(), 1u);  // the empty name is reported
}

// The HTTP status is 200 in every row; the envelope code or the unreadable body makes the init
// fail.
TEST_F(ManagerTest, StartupFailures) {
    struct Case {
        const char* name;
        orqtest::Reply reply;
        std::vector<std::string> lines;
    } cases[] = {
        {"code 500", {200, Envelope(500, "{}")}, {"[EROR] ProductInfo section failed"}},
        {"code 0", {200, Envelope(0, "{}")}, {"[EROR] ProductInfo wrong code 0"}},
        {"not JSON", {200, "<html>"}, {"[EROR] ProductInfo section failed"}},
        {"no body", {200, ""}, {"[EROR] ProductInfo section failed"}},
    };
    for (const Case& c : cases) {
        server.RouteReply("GET", kProductPath, c.reply);
        // A fresh capture for each round keeps the counts of one from adding up across cases.
        LogCapture log;
        EXPECT_EQ(nullptr, ORQInit("app")) << c.name;
        EXPECT_EQ(nullptr, ORQM::g_appManager) << c.name;
        for (const auto& line : c.lines) EXPECT_EQ(1u, log.Count(line)) << c.name;
        EXPECT_EQ(1u, log.Count("[EROR] Failed to iniaitlize appManager")) << c.name;
        // The never-resumed worker runs its empty body while the manager goes.
        EXPECT_EQ(1u, log.Count("Info: UserThread appManager startup")) << c.name;
        EXPECT_EQ(1u, log.Count("Info: UserThread appManager cleanup")) << c.name;
        EXPECT_EQ(0u, log.Count("[INFO] AppManager Thread exiting")) << c.name;
    }
    // The next init starts again from nothing.
    server.RouteEnvelope("GET", kProductPath, 200, "{}");
    ORQM::IORQManager* manager = ORQInit("app");
    ASSERT_NE(nullptr, manager);
    EXPECT_EQ("", ORQM::g_appManager->appId);  // 200 without appId still starts
}

TEST_F(ManagerTest, UnreachableServiceTriesFiveTimesThenFails) {
    // The URL has the accepted form, https with a closing slash, so the init gets past the setting
    // check and fails on connecting.
    orqtest::SetEnv("ORQ_SERVICE_URL", "https://localhost:1/");
    LogCapture log;
    EXPECT_EQ(nullptr, ORQInit("app"));
    EXPECT_EQ(5u, log.Count("[WARN] Request failed, Try after 5 seconds"));
    // Five waits of 5000 ms make 25000: the wait follows the last failed try too.
    EXPECT_EQ(25000u, clock.TotalSleptMs());
    auto texts = log.Texts();
    // Gives the index of the first exact match, or texts.size() when there is none, so a line
    // missing on the left of a comparison fails it.
    auto at = [&](const std::string& t) { return std::find(texts.begin(), texts.end(), t) - texts.begin(); };
    EXPECT_LT(at("[EROR] ProductInfo section failed"), at("[EROR] Failed to iniaitlize appManager"));
    EXPECT_LT(at("[EROR] Failed to iniaitlize appManager"), at("Info: UserThread appManager startup"));
    EXPECT_LT(at("Info: UserThread appManager startup"), at("Info: UserThread appManager cleanup"));
}

TEST_F(ManagerTest, InvalidServiceUrlSettingIsRefusedBeforeAnyRequest) {
    // In turn: wrong scheme, no closing slash, no scheme.
    std::vector<const char*> bad = {"http://localhost/", "https://localhost", "localhost/"};
#if !defined(_WIN32)
    bad.push_back("");  // on Windows setting an empty value removes the variable
#endif
    for (const char* url : bad) {
        orqtest::SetEnv("ORQ_SERVICE_URL", url);
        LogCapture log;
        EXPECT_EQ(nullptr, ORQInit("app")) << url;
        EXPECT_EQ(1u, log.CountContaining("ORQ_SERVICE_URL")) << url;
    }
    EXPECT_EQ(0u, server.RequestCount());
}

TEST_F(ManagerTest, LogOrderOfInitAndRelease) {
    LogCapture log;
    ORQM::IORQManager* manager = ORQInit("app");
    ASSERT_NE(nullptr, manager);
    // The worker logs this line from its own thread; waiting for it keeps it ahead of the lines
    // that Release causes.
    ASSERT_TRUE(log.WaitFor("Info: UserThread appManager startup"));
    manager->Release();
    auto texts = log.Texts();
    std::vector<std::string> order;
    for (const auto& t : texts) {
        if (t.find("UserThread") != std::string::npos || t.find("[INFO]") == 0) order.push_back(t);
    }
    const std::string startup = std::string("[INFO] ORQ ") + ORQGetVersion() + " startup";
    ASSERT_EQ(5u, order.size());
    // Two threads write these lines, so either may come first; the three after them have a fixed
    // order.
    EXPECT_TRUE((order[0] == "Info: UserThread appManager startup" && order[1] == startup) ||
                (order[1] == "Info: UserThread appManager startup" && order[0] == startup));
    EXPECT_EQ("[INFO] Wait for evtTrack thread exit", order[2]);
    EXPECT_EQ("[INFO] AppManager Thread exiting", order[3]);
    EXPECT_EQ("Info: UserThread appManager cleanup", order[4]);
}

TEST(Version, HasTheBuildStampFormBeforeAnyInit) {
    const std::string v = ORQGetVersion();
    // "ORQPort Mmm dd yyyy hh:mm:ss x86", the day padded with a blank.
    ASSERT_EQ(32u, v.size()) << v;
    // The offsets add up as 8 for the prefix, 11 for the date, 1 blank, 8 for the time and 4 for
    // the suffix, 32 in all; the time starts at 20, which puts its colons at 22 and 25.
    EXPECT_EQ("ORQPort ", v.substr(0, 8));
    EXPECT_EQ(" x86", v.substr(28));
    EXPECT_EQ(':', v[22]);
    EXPECT_EQ(':', v[25]);
    EXPECT_EQ(ORQGetVersion(), ORQGetVersion());  // one text for the module's life
}

}  // namespace

// What a host's default log (warnings and errors) shows of a start that fails: the
// lines the module always gave, and one that says why in words a person acts on.
TEST(ManagerStart, TheDefaultLevelShowsWhyAStartFailed) {
    orqtest::TestClock clock;
    TlsServer untrusted(TlsServer::Cert::kSelfSigned);
    TlsServer service;
    service.RouteReply("GET", "/api/buyer/goods/goods/get/app",
                       {200, "{\"code\":404,\"message\":\"goods not found\",\"success\":false}"});
    struct Case {
        const char* name;
        const TlsServer& server;
        size_t retryLines;
        std::string because;  // in exactly one line at warning level or above
    } cases[] = {
        {"a CA the host does not trust", untrusted, 5,
         "[WARN] Request to localhost:" + std::to_string(untrusted.Port()) +
             " failed after 5 attempts: certificate not trusted (self-signed certificate)"},
        {"an application the service does not know", service, 0, "[WARN] The service answered code 404: goods not found"},
    };
    for (const Case& c : cases) {
        c.server.UseAsService();
        LogCapture log;
        EXPECT_EQ(nullptr, ORQInit("app")) << c.name;
        std::vector<std::string> shown;  // what the default sink writes
        for (const auto& record : log.Records()) {
            if (record.level >= ZelLib::kLogWarn) shown.push_back(record.text);
        }
        auto count = [&](const std::string& part) {
            return std::count_if(shown.begin(), shown.end(),
                                 [&](const std::string& t) { return t.find(part) != std::string::npos; });
        };
        EXPECT_EQ(1, count(c.because)) << c.name << "\n" << ::testing::PrintToString(shown);
        EXPECT_EQ(static_cast<long>(c.retryLines), count("[WARN] Request failed, Try after 5 seconds")) << c.name;
        EXPECT_EQ(1, count("[EROR] Failed to iniaitlize appManager")) << c.name;
    }
}
