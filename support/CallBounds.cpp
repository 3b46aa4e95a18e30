// The cancel count, the per-thread call time limit and the interruptible pause of a request cycle.
#include "support/CallBounds.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

#include "support/platform/Platform.h"

namespace ZelLib {

namespace {

// Bumped by every cancel; a cycle that began at an older count is cut.
std::atomic<uint64_t> g_generation{0};

thread_local uint32_t t_timeoutMs = 0;
thread_local bool t_exempt = false;
thread_local const CallBounds* t_current = nullptr;

// The pauses wait here, and the listeners are kept here, in a list through their
// subscriptions. Built in place on first use and never destroyed, with nothing on the
// heap (so not a KeepUntilUnload object): a cancel can never fail for want of memory,
// a cancel or a pause may come from a thread still running while the process's statics
// are torn down, and an unloaded module leaves no memory behind.
struct CancelRegistry {
    std::mutex mutex;
    std::condition_variable cancelled;
    CancelSubscription* first = nullptr;
};

CancelRegistry& Registry() {
    alignas(CancelRegistry) static unsigned char storage[sizeof(CancelRegistry)];
    static CancelRegistry* const registry = new (storage) CancelRegistry();
    return *registry;
}

}  // namespace

void CancelCalls() {
    CancelRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    // Under the lock, so that a pause that has just found the count unchanged is
    // already waiting when the notification goes out.
    g_generation.fetch_add(1);
    for (CancelSubscription* s = registry.first; s; s = s->next_) {
        s->listener_.CallsCancelled();
    }
    registry.cancelled.notify_all();
}

void SetCallTimeoutMs(uint32_t ms) { t_timeoutMs = ms; }
uint32_t CallTimeoutMs() { return t_timeoutMs; }

void ExemptThisThreadFromHostBounds() { t_exempt = true; }

CancelSubscription::CancelSubscription(ICancelListener& listener) noexcept : listener_(listener) {
    CancelRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    next_ = registry.first;
    if (next_) {
        next_->previous_ = this;
    }
    registry.first = this;
}

CancelSubscription::~CancelSubscription() {
    CancelRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    (previous_ ? previous_->next_ : registry.first) = next_;
    if (next_) {
        next_->previous_ = previous_;
    }
}

CallBounds::CallBounds()
    : outer_(t_current),
      generation_(outer_ ? outer_->generation_ : g_generation.load()),
      cancellable_(outer_ ? outer_->cancellable_ : !t_exempt),
      timeoutMs_(outer_ ? outer_->timeoutMs_ : (t_exempt ? 0 : t_timeoutMs)),
      deadline_(outer_ ? outer_->deadline_ : Clock::now() + std::chrono::milliseconds(timeoutMs_)) {
    t_current = this;
}

CallBounds::~CallBounds() { t_current = outer_; }

const CallBounds* CallBounds::Current() { return t_current; }

bool CallBounds::CancelApplies() const { return cancellable_ && g_generation.load() != generation_; }

CallBounds::Cut CallBounds::WhyCut() const {
    if (CancelApplies()) {
        return Cut::kCancelled;
    }
    if (HasDeadline() && Clock::now() >= deadline_) {
        return Cut::kTimeLimit;
    }
    return Cut::kNone;
}

bool CallBounds::Pause(uint32_t ms) const {
    if (platform::CurrentTestClock()) {
        platform::SleepMs(ms);
        return !CutShort();
    }
    Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
    if (HasDeadline()) {
        until = std::min(until, deadline_);
    }
    CancelRegistry& registry = Registry();
    std::unique_lock<std::mutex> lock(registry.mutex);
    registry.cancelled.wait_until(lock, until, [this] { return CancelApplies(); });
    lock.unlock();
    return !CutShort();
}

}  // namespace ZelLib
