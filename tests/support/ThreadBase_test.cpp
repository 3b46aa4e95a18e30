// The thread base: a thread never resumed runs only the base body, a throwing body is
// logged and ends with -1.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "common/Fixtures.h"
#include "support/ThreadBase.h"

namespace {

class CBody : public ZelLib::CZelThread {
public:
    explicit CBody(bool throwIt) : CZelThread("body"), throws(throwIt) {}
    // Has to be in this class: by the time the base destructor runs, Run no longer resolves to
    // this override and the members it uses are gone.
    ~CBody() override { Resume(); threadHandle->Join(); }
    int32_t Run() override {
        ran = true;
        if (throws) throw std::runtime_error("boom");
        return 7;
    }
    int Join() { return threadHandle->Join(); }
    bool throws;
    std::atomic<bool> ran{false};
};

TEST(Thread, DestroyedWithoutResumeRunsOnlyTheBaseBody) {
    // Set up before the thread, so that the startup line written during destruction is caught.
    orqtest::LogCapture log;
    { ZelLib::CZelThread never("idle"); }
    EXPECT_EQ(1u, log.Count("Info: UserThread idle startup"));
    EXPECT_EQ(1u, log.Count("Info: UserThread idle cleanup"));
}

TEST(Thread, ThrowingBodyLogsExceptAndExitsWithMinusOne) {
    orqtest::LogCapture log;
    CBody body(true);
    ASSERT_TRUE(body.Resume());
    // Join hands back the thread's exit code: -1 stands in for the value that the throwing Run
    // never returned.
    EXPECT_EQ(-1, body.Join());
    EXPECT_EQ(1u, log.Count("Error: UserThread body except"));
    // A throw skips the cleanup line, so a log shows which way the body ended.
    EXPECT_EQ(0u, log.Count("Info: UserThread body cleanup"));
    CBody fine(false);
    ASSERT_TRUE(fine.Resume());
    EXPECT_EQ(7, fine.Join());
    EXPECT_EQ(1u, log.Count("Info: UserThread body cleanup"));
}

}  // namespace
