// The soft assertion: a failed condition is logged and counted, never fatal, and the
// caller takes its own failure path.
#pragma once

#include <cstdint>

namespace ZelLib {

// Reports a failed condition (nonzero holds) and always returns: callers then take
// their failure path themselves.
void assert_func(int condition, const char* file, int line);
// The same, naming the condition that failed after the place ("... at FILE:LINE: COND"),
// so a reader of the log knows what was expected without the source.
void assert_func(int condition, const char* file, int line, const char* conditionText);

// Number of failed assertions since the process started.
uint64_t AssertFailureCount();

}  // namespace ZelLib

#define ZASSERT(cond) ::ZelLib::assert_func((cond) ? 1 : 0, __FILE__, __LINE__, #cond)
