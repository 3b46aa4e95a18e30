// A thread of a small, known stack, as hosts' thread pools give their calls: a call
// made on it that needs more stack than it has ends the test program.
#pragma once

#include <cstddef>
#include <functional>

namespace orqtest {

// The sanitizers' frames are several times the plain build's: there a small stack is
// this many times the size asked for, so that the same calls fit as in the plain
// build, whose stack is the one the module promises.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kSanitizedStackFactor = 4;
#else
constexpr size_t kSanitizedStackFactor = 1;
#endif

// Runs `body` on a new thread with `bytes` of stack for it and waits for it; false
// when the thread cannot be made. `usedBytes`, when given, receives how much of that
// stack the body used (to a few hundred bytes).
bool RunOnSmallStack(size_t bytes, const std::function<void()>& body, size_t* usedBytes = nullptr);

}  // namespace orqtest
