// The soft assertion: one error line naming the place, and a count tests can read.
#include "support/SoftAssert.h"

#include <atomic>
#include <cstring>

#include "support/Logger.h"

namespace ZelLib {

namespace {

std::atomic<uint64_t> g_assertFailures{0};

}  // namespace

uint64_t AssertFailureCount() { return g_assertFailures.load(); }

void assert_func(int condition, const char* file, int line) { assert_func(condition, file, line, nullptr); }

void assert_func(int condition, const char* file, int line, const char* conditionText) {
    if (condition) {
        return;
    }
    g_assertFailures.fetch_add(1);
    // A literal 0 marks the head of a failure path: the line after it says what failed.
    if (!conditionText || !*conditionText || std::strcmp(conditionText, "0") == 0) {
        getZelLog()->log(kLogError, file, line, "Error: assertion failed at %s:%d", LogSourceName(file), line);
    } else {
        getZelLog()->log(kLogError, file, line, "Error: assertion failed at %s:%d: %s", LogSourceName(file), line,
                         conditionText);
    }
}

}  // namespace ZelLib
