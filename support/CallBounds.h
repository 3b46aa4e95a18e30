// What may stop a host's call before its request cycle ends: a cancel of every call in
// flight (process-wide), and the calling thread's own time limit. A request cycle holds
// one CallBounds for its whole length; the cycle's pauses and its exchanges' watchdogs
// consult it.
#pragma once

#include <chrono>
#include <cstdint>

namespace ZelLib {

// Cuts short every request cycle that started before this call and has not ended yet,
// on every thread but those exempted below. Cycles that start after it returns are
// not affected. Safe from any thread at any time, also from within a log handler.
void CancelCalls();

// The calling thread's limit for each request cycle it runs from now on, in real
// milliseconds; 0 removes it.
void SetCallTimeoutMs(uint32_t ms);
uint32_t CallTimeoutMs();

// For a module thread whose work must finish whatever the host cancels (the manager's
// worker, which sends the events still queued when the manager ends): neither cancels
// nor a call time limit reach the cycles this thread runs from now on. A limit set on
// it later (a log handler calling ORQSetCallTimeout while the worker logs) is kept but
// never applied, so the module's own bounds stay the only ones.
void ExemptThisThreadFromHostBounds();

// Woken, on the cancelling thread, by every CancelCalls while it is registered. It
// runs under the registry's lock: it may only take its own lock and notify, never log.
class ICancelListener {
public:
    virtual void CallsCancelled() = 0;

protected:
    ~ICancelListener() = default;
};

// Registers `listener` for its lifetime. The registry links the subscriptions
// themselves, so subscribing needs no memory and cannot fail.
class CancelSubscription {
public:
    explicit CancelSubscription(ICancelListener& listener) noexcept;
    ~CancelSubscription();
    CancelSubscription(const CancelSubscription&) = delete;
    CancelSubscription& operator=(const CancelSubscription&) = delete;

private:
    friend void CancelCalls();
    ICancelListener& listener_;
    CancelSubscription* previous_ = nullptr;  // under the registry's lock
    CancelSubscription* next_ = nullptr;
};

class CallBounds {
public:
    using Clock = std::chrono::steady_clock;

    // Takes the cancel count and the thread's limit as they are now. Nested bounds on
    // one thread share the outermost one's start.
    CallBounds();
    ~CallBounds();
    CallBounds(const CallBounds&) = delete;
    CallBounds& operator=(const CallBounds&) = delete;

    // The bounds of the cycle the calling thread is running, null outside one.
    static const CallBounds* Current();

    enum class Cut { kNone, kCancelled, kTimeLimit };
    // Whether, and why, the cycle is to stop now. A cancel wins over the limit.
    Cut WhyCut() const;
    bool CutShort() const { return WhyCut() != Cut::kNone; }

    bool HasDeadline() const { return timeoutMs_ != 0; }
    Clock::time_point Deadline() const { return deadline_; }
    uint32_t TimeoutMs() const { return timeoutMs_; }
    // True when a cancel made after this cycle began applies to it.
    bool CancelApplies() const;

    // Pauses `ms` milliseconds of the platform layer's clock (a test clock makes it
    // instant), ending early when the cycle is cut short; false then.
    bool Pause(uint32_t ms) const;

private:
    const CallBounds* outer_;
    uint64_t generation_;
    bool cancellable_;
    uint32_t timeoutMs_;
    Clock::time_point deadline_;
};

}  // namespace ZelLib
