// Texts kept per calling thread by their owner, for results read after a call returns.
#include "support/ThreadTexts.h"

#include <atomic>

namespace ZelLib {

namespace {

std::atomic<uint64_t> g_threadSerials{0};
// A plain number: nothing is destroyed at thread exit, so no exit-time clean-up ties
// the module's unloading to the host's threads.
thread_local uint64_t t_threadSerial = 0;

uint64_t ThisThreadSerial() {
    if (t_threadSerial == 0) {
        t_threadSerial = ++g_threadSerials;
    }
    return t_threadSerial;
}

}  // namespace

std::string& CThreadTexts::Mine() {
    const uint64_t self = ThisThreadSerial();
    platform::LockGuard guard(lock_);
    auto found = entries_.find(platform::CurrentThreadId());
    if (found == entries_.end()) {
        found = entries_.emplace(platform::CurrentThreadId(), Entry{self, std::string()}).first;
    } else if (found->second.thread != self) {
        // The id's earlier thread has ended: its text is nobody's now.
        found->second.thread = self;
        found->second.text.clear();
    }
    // Map nodes never move, and no other thread touches this entry's text.
    return found->second.text;
}

}  // namespace ZelLib
