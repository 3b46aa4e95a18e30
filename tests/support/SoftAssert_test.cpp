// The soft assertion: a failed condition is one error line naming this file, and counted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Fixtures.h"
#include "support/Logger.h"
#include "support/SoftAssert.h"

namespace {

TEST(SoftAssertion, ReportsAndReturns) {
    orqtest::LogCapture log;
    orqtest::AssertCounter asserts;
    ZASSERT(1 == 2);
    ZASSERT(true);
    EXPECT_EQ(1u, asserts.Failed());
    ASSERT_EQ(1u, log.Records().size());
    EXPECT_EQ(ZelLib::kLogError, log.Records()[0].level);
    EXPECT_EQ("SoftAssert_test.cpp", log.Records()[0].source);
}

// The line names the condition, so a reader knows what was expected without the
// source; a literal 0 (the head of a failure path) adds nothing.
TEST(SoftAssertion, NamesTheCondition) {
    orqtest::LogCapture log;
    orqtest::AssertCounter asserts;
    const std::string empty;
    ZASSERT(!empty.empty());
    ZASSERT(0);
    EXPECT_EQ(2u, asserts.Failed());
    const std::vector<std::string> texts = log.Texts();
    ASSERT_EQ(2u, texts.size());
    EXPECT_EQ(0u, texts[0].rfind("Error: assertion failed at SoftAssert_test.cpp:", 0)) << texts[0];
    EXPECT_NE(std::string::npos, texts[0].find(": !empty.empty()")) << texts[0];
    EXPECT_EQ(std::string::npos, texts[1].find(": 0")) << texts[1];
}

}  // namespace
