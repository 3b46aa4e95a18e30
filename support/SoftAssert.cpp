// The soft assertion: one error line naming the place, and a count tests can read.
#include "support/SoftAssert.h"

#include <atomic>

#include "support/Logger.h"

namespace ZelLib {

namespace {

std::atomic<uint64_t> g_assertFailures{0};

}  // namespace

uint64_t AssertFailureCount() { return g_assertFailures.load(); }

void assert_func(int condition, const char* file, int line) {
    if (condition) {
        return;
    }
    g_assertFailures.fetch_add(1);
    getZelLog()->log(kLogError, file, line, "Error: assertion failed at %s:%d", LogSourceName(file), line);
}

}  // namespace ZelLib
