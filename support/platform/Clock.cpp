// Platform-neutral half of the layer: the test-clock seam and the clock-governed wait.
#include "support/platform/Platform.h"

#include <atomic>

namespace ZelLib {
namespace platform {

namespace {
// Null means the system clock is in force. Callers load the pointer once and use that copy, so a
// change between test and call cannot leave them with null.
std::atomic<ITestClock*> g_testClock{nullptr};
}

void SetTestClock(ITestClock* clock) { g_testClock.store(clock); }
ITestClock* CurrentTestClock() { return g_testClock.load(); }

uint32_t TickCount() {
    ITestClock* clock = g_testClock.load();
    return clock ? clock->Ticks() : SystemTickCount();
}

void SleepMs(uint32_t ms) {
    ITestClock* clock = g_testClock.load();
    if (clock) {
        clock->Sleep(ms);
    } else {
        SystemSleepMs(ms);
    }
}

WaitResult WaitUntil(Semaphore& semaphore, uint32_t deadline) {
    if (!g_testClock.load()) {
        // Reading the difference as signed survives the wrap: deadline 5 at tick 0xFFFFFFFB leaves
        // 10 ms. A deadline already passed gives a negative value, which becomes a single look at
        // the count.
        const int32_t left = static_cast<int32_t>(deadline - SystemTickCount());
        return semaphore.WaitReal(left > 0 ? static_cast<uint32_t>(left) : 0);
    }
    for (;;) {
        // A test clock can move without waking the semaphore, so the wait runs in slices of 1 real
        // ms. Taking comes before the deadline check, so an available count wins even when the
        // deadline has passed.
        WaitResult r = semaphore.WaitReal(1);
        if (r != WaitResult::kTimedOut) {
            return r;
        }
        if (static_cast<int32_t>(deadline - TickCount()) <= 0) {
            return WaitResult::kTimedOut;
        }
    }
}

}  // namespace platform
}  // namespace ZelLib
