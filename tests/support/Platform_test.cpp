// The platform layer's semaphore: its maximum and the waits that do not block.
#include <gtest/gtest.h>

#include "support/platform/Platform.h"

namespace {

TEST(Semaphore, MaximumAndTryTake) {
    auto s = ZelLib::platform::MakeSemaphore(0, 2);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->TryTake());
    EXPECT_TRUE(s->Release(2));
    EXPECT_FALSE(s->Release(1));  // beyond the maximum: refused, nothing added
    EXPECT_TRUE(s->TryTake());
    EXPECT_EQ(ZelLib::platform::WaitResult::kTaken, s->WaitReal(0));
    EXPECT_EQ(ZelLib::platform::WaitResult::kTimedOut, s->WaitReal(0));
}

}  // namespace
