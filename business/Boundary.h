// The host boundary. Every operation the host can call runs its work through
// BoundaryCall: whatever the work throws (memory running out, above all) ends there as
// the operation's documented failure value and one error line, so nothing crosses
// into the host. Work that changes an object's state does so only after its last
// step that can throw, so a failed call leaves the object as it was.
#pragma once

#include <exception>

#include "session/Outcome.h"
#include "support/LastOutcome.h"
#include "support/Logger.h"
#include "support/SoftAssert.h"

namespace ORQM {

// It is also where the calling thread's outcome (support/LastOutcome.h) starts anew
// for each operation.
template <typename Result, typename Work>
Result BoundaryCall(const char* operation, Result failure, Work&& work) noexcept {
    const ZelLib::HostCall call;
    try {
        return work();
    } catch (const std::exception& e) {
        // The logger never throws, so this line cannot take the exception's place.
        ZLOG_ERROR("[EROR] %s failed: %s", operation, e.what());
        ZelLib::NoteOutcome(ZelLib::OutcomeKind::kBadCall, "%s failed: %s", operation, e.what());
    } catch (...) {
        ZLOG_ERROR("[EROR] %s failed", operation);
        ZelLib::NoteOutcome(ZelLib::OutcomeKind::kBadCall, "%s failed", operation);
    }
    return failure;
}

// A call the host cut short (its cancel or the thread's time limit) leaves one
// information line, the request cycle's: the operation's own failure line is then
// left out, so that a host's warnings and errors are the module's faults and the
// service's only.
constexpr bool CutByHost(const CallOutcome& outcome) { return outcome.kind == Outcome::kCancelled; }

// A refusal before any exchange: an argument or a state the operation does not take.
// The error line the operation logs is the text the host reads back.
#define ORQ_REFUSE_CALL(...)                                            \
    do {                                                                \
        ZLOG_ERROR("[EROR] " __VA_ARGS__);                              \
        ::ZelLib::NoteOutcome(::ZelLib::OutcomeKind::kBadCall, __VA_ARGS__); \
    } while (0)

// A factory's object that could not be had: null, and the host is told why.
template <typename T>
T* MadeOrNoted(T* made, const char* operation) {
    if (!made) {
        ZelLib::NoteOutcome(ZelLib::OutcomeKind::kBadCall, "%s failed: out of memory", operation);
    }
    return made;
}

}  // namespace ORQM
