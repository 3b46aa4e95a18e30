// A thread of a small, known stack, as hosts' thread pools give their calls: a call
// made on it that needs more stack than it has ends the test program.
#pragma once

#include <cstddef>
#include <functional>

namespace orqtest {

// Runs `body` on a new thread whose stack is `bytes` long and waits for it; false when
// the thread cannot be made. `usedBytes`, when given, receives about how much of that
// stack the thread used (to the page on Windows).
bool RunOnSmallStack(size_t bytes, const std::function<void()>& body, size_t* usedBytes = nullptr);

}  // namespace orqtest
