// The calling thread's last call into the module, as the host reads it back
// (ORQGetLastOutcome): a kind and one line naming the cause. Kept in thread-local
// storage of a fixed size, so that noting and reading it never allocate and never
// fail, and so that a thread's calls (the host's threads, the manager's worker) never
// change another thread's outcome.
#pragma once

#include <cstdint>

namespace ZelLib {

// The numbers are the public header's ORQ_OUTCOME_*.
enum class OutcomeKind : int32_t {
    kOk = 0,
    kNotSignedIn = 1,
    kServiceError = 2,
    kUnreachable = 3,
    kUntrusted = 4,
    kBadAnswer = 5,
    kCancelled = 6,
    kTimedOut = 7,
    kBadCall = 8,
};

// The room the cause's text has, its NUL included; a longer text is cut at a UTF-8
// boundary.
constexpr int kOutcomeTextRoom = 1024;

// Held for the length of one host call (an export or a slot). The outermost one on a
// thread starts the call's outcome at kOk; one nested in it (a call the host makes
// from its log handler, say ORQCancelCalls, while the thread is inside another call)
// leaves the outer call's outcome as it is.
class HostCall {
public:
    HostCall() noexcept;
    ~HostCall();
    HostCall(const HostCall&) = delete;
    HostCall& operator=(const HostCall&) = delete;
};

// Replaces the thread's outcome: a printf format for the cause (already one line and
// log-safe, as the log line it repeats).
void NoteOutcome(OutcomeKind kind, const char* format, ...) noexcept
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

OutcomeKind LastOutcomeKind() noexcept;
// The thread's cause text, valid until its next note.
const char* LastOutcomeText() noexcept;

// Copies the cause into `text` (when not null and size > 0), NUL-terminated and cut
// to `size` bytes at a UTF-8 boundary; returns the kind.
int32_t CopyLastOutcome(char* text, int32_t size) noexcept;

// The length of the longest prefix of `text` (of `length` bytes) within `room` bytes
// that does not end inside a UTF-8 sequence.
uint32_t Utf8Prefix(const char* text, uint32_t length, uint32_t room) noexcept;

}  // namespace ZelLib
