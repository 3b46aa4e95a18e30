// The outcome a host reads back (ORQGetLastOutcome) for each fault the development
// service takes on demand, through the module's public interface in this process.
// Faults that the module would try again for are read where a host reads them in
// the middle of a call: from its log handler, at the retry line, which then cancels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ORQPort.h"
#include "ToolsFixtures.h"
#include "common/LiveManager.h"

namespace {

using orqtest::Owned;

struct Seen {
    int kind = -1;
    std::string text;
};

// At the first retry line: the failed attempt's outcome, and a cancel of the call.
void ORQ_CALL StopAtRetry(void* context, int, const char* line) {
    if (!std::strstr(line, "Request failed, Try after")) return;
    auto* seen = static_cast<Seen*>(context);
    if (seen->kind != -1) return;
    char text[512];
    seen->kind = ORQGetLastOutcome(text, sizeof text);
    seen->text = text;
    ORQCancelCalls();
}

TEST(OutcomesOfDevServiceFaults, EachFaultGivesItsKindAndNamesItsCause) {
    orqtest::CServiceUnderTest service;
    ASSERT_TRUE(service.Started()) << service.Error();
    setenv("SSL_CERT_FILE", service.CaFile().c_str(), 1);
    setenv("ORQ_SERVICE_URL", service.Url().c_str(), 1);
    ORQM::IORQManager* manager = ORQInit("orq-demo");
    ASSERT_NE(nullptr, manager);
    char text[512];
    EXPECT_EQ(ORQ_OUTCOME_OK, ORQGetLastOutcome(text, sizeof text));

    struct Case {
        const char* fault;  // the body of POST /dev/faults
        bool retried;       // read at the first retry line
        int kind;
        const char* part;
    } cases[] = {
        {"{\"kind\":\"status\",\"status\":503,\"route\":\"goods/get/v2\",\"times\":1}", false, ORQ_OUTCOME_SERVICE_ERROR,
         "The service answered code 503: fault set at the development service"},
        {"{\"kind\":\"status\",\"status\":401,\"route\":\"goods/get/v2\",\"times\":1}", false,
         ORQ_OUTCOME_NOT_SIGNED_IN, "code 401"},
        {"{\"kind\":\"not-json\",\"route\":\"goods/get/v2\",\"times\":1}", false, ORQ_OUTCOME_BAD_ANSWER, "parse failed"},
        {"{\"kind\":\"empty\",\"route\":\"goods/get/v2\",\"times\":1}", true, ORQ_OUTCOME_BAD_ANSWER, "an empty answer"},
        {"{\"kind\":\"drop\",\"route\":\"goods/get/v2\",\"times\":1}", true, ORQ_OUTCOME_UNREACHABLE,
         "failed after 1 attempt: "},
        {"{\"kind\":\"wrong-host\",\"times\":1}", true, ORQ_OUTCOME_UNTRUSTED, "host name mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ASSERT_EQ(200, service.Call("POST", "/dev/faults", c.fault)["code"].asInt());
        Seen seen;
        if (c.retried) ORQSetLogHandler(&StopAtRetry, &seen);
        Owned<ORQM::IDataAgent> product(manager->QueryProductInfoV2("1"));
        const int kind = ORQGetLastOutcome(text, sizeof text);
        const std::string last = text;
        if (c.retried) {
            ORQSetLogHandler(nullptr, nullptr);
            EXPECT_EQ(ORQ_OUTCOME_CANCELLED, kind) << last;
            EXPECT_NE(std::string::npos, last.find(c.part)) << "the cancel keeps the cause: " << last;
        } else {
            seen = {kind, last};
        }
        EXPECT_EQ(nullptr, product);
        EXPECT_EQ(c.kind, seen.kind) << seen.text;
        EXPECT_NE(std::string::npos, seen.text.find(c.part)) << seen.text;
        service.Call("POST", "/dev/faults/clear");
        // The next call, without a fault, succeeds and says so.
        Owned<ORQM::IDataAgent> again(manager->QueryProductInfoV2("1"));
        EXPECT_NE(nullptr, again);
        EXPECT_EQ(ORQ_OUTCOME_OK, ORQGetLastOutcome(text, sizeof text)) << text;
    }

    // A delay past the thread's time limit.
    ASSERT_EQ(200, service.Call("POST", "/dev/faults", "{\"kind\":\"delay\",\"seconds\":3,\"route\":\"goods/get/v2\",\"times\":1}")["code"].asInt());
    ORQSetCallTimeout(500);
    Owned<ORQM::IDataAgent> late(manager->QueryProductInfoV2("1"));
    EXPECT_EQ(ORQ_OUTCOME_TIMED_OUT, ORQGetLastOutcome(text, sizeof text)) << text;
    ORQSetCallTimeout(0);
    EXPECT_EQ(nullptr, late);
    // Without a sign-in, the member's profile.
    Owned<ORQM::IDataAgent> member(manager->QueryMemberInfo(0));
    EXPECT_EQ(nullptr, member);
    EXPECT_EQ(ORQ_OUTCOME_NOT_SIGNED_IN, ORQGetLastOutcome(text, sizeof text));
    EXPECT_NE(nullptr, std::strstr(text, "login required")) << text;
    // A refused argument.
    EXPECT_EQ(nullptr, manager->ReceiveCoupons(""));
    EXPECT_EQ(ORQ_OUTCOME_BAD_CALL, ORQGetLastOutcome(text, sizeof text));
    manager->Release();
    // The application name is matched exactly by the service.
    EXPECT_EQ(nullptr, ORQInit("ORQ-DEMO"));
    EXPECT_EQ(ORQ_OUTCOME_SERVICE_ERROR, ORQGetLastOutcome(text, sizeof text));
    EXPECT_NE(nullptr, std::strstr(text, "code 404")) << text;
}

}  // namespace
