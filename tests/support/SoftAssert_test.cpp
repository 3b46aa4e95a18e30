// The soft assertion: a failed condition is one error line naming this file, and counted.
#include <gtest/gtest.h>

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

}  // namespace
