// How a request cycle ended, and how a login built on one ended, inside the module.
// Each call site says by name which answers it takes (Succeeded); the host sees
// integers only where a login result crosses to it (HostResult).
#pragma once

#include <cstdint>

#include "support/LastOutcome.h"

namespace ORQM {

enum class Outcome : uint8_t {
    kDone,         // the envelope's code was 200; for a login, signed in
    kNotYet,       // a login whose answer holds no result yet (the scan is not
                   // confirmed), or a token text that lacks a token
    kUnreadable,   // the answer or token text could not be read or used, or was
                   // refused for its size
    kUnreachable,  // no attempt brought an answer
    kServiceCode,  // the envelope gave a code other than 200, kept in `code` (0 too)
    kCancelled,    // the host cancelled the cycle, or the calling thread's time limit
                   // for it passed
};

struct CallOutcome {
    Outcome kind;
    int32_t code;  // the envelope's code: 200 with kDone, any other with kServiceCode

    static constexpr CallOutcome Done() { return {Outcome::kDone, 200}; }
    static constexpr CallOutcome NotYet() { return {Outcome::kNotYet, 0}; }
    static constexpr CallOutcome Unreadable() { return {Outcome::kUnreadable, 0}; }
    static constexpr CallOutcome Unreachable() { return {Outcome::kUnreachable, 0}; }
    static constexpr CallOutcome Cancelled() { return {Outcome::kCancelled, 0}; }
    static constexpr CallOutcome ServiceCode(int32_t envelopeCode) { return {Outcome::kServiceCode, envelopeCode}; }
};

// What a call site takes as a successful cycle.
enum class Require : uint8_t {
    kCode200,     // the envelope's code 200 only
    kCode200Or0,  // code 200, or an envelope whose code is 0 (its answer is read as well)
};

constexpr bool Succeeds(const CallOutcome& outcome, Require require) {
    return outcome.kind == Outcome::kDone ||
           (require == Require::kCode200Or0 && outcome.kind == Outcome::kServiceCode && outcome.code == 0);
}

// As Succeeds, and it settles what the calling thread's outcome says of an envelope of
// code 0, which only the call site can judge: done where the site takes it, the
// service's error where it wants 200. Call it on the cycle the call ends with.
inline bool Succeeded(const CallOutcome& outcome, Require require) {
    const bool succeeded = Succeeds(outcome, require);
    if (outcome.kind == Outcome::kServiceCode && outcome.code == 0) {
        if (succeeded) {
            ZelLib::NoteOutcome(ZelLib::OutcomeKind::kOk, "%s", "");
        } else {
            ZelLib::NoteOutcome(ZelLib::OutcomeKind::kServiceError, "The service answered code 0");
        }
    }
    return succeeded;
}

// The login result ILoginBusiness::Login gives the host: 0 signed in, 1 not yet, -1
// unreadable, -2 unreachable, -3 cancelled or past the call time limit, else the service's code (which may itself be one of
// those integers).
constexpr int32_t HostResult(const CallOutcome& outcome) {
    switch (outcome.kind) {
        case Outcome::kDone:
            return 0;
        case Outcome::kNotYet:
            return 1;
        case Outcome::kUnreadable:
            return -1;
        case Outcome::kUnreachable:
            return -2;
        case Outcome::kCancelled:
            return -3;
        case Outcome::kServiceCode:
            return outcome.code;
    }
    return -1;
}

}  // namespace ORQM
