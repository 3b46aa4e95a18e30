// orq's Ctrl-C: the flag, the interruptible wait and the line naming what was left open.
#include "Interrupt.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "HostPlatform.h"

namespace orqhost {

namespace {

std::atomic<ORQCancelCallsFn> g_cancel{nullptr};
std::atomic<bool> g_watching{false};
std::mutex g_mutex;
std::condition_variable g_interrupted;
bool g_isInterrupted = false;  // under g_mutex
std::string g_leftOpen;        // main thread only

// On the platform layer's own thread, never in a signal handler.
void OnInterrupt() {
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        g_isInterrupted = true;
    }
    g_interrupted.notify_all();
    if (ORQCancelCallsFn cancel = g_cancel.load()) cancel();
}

}  // namespace

void WatchForInterrupt(ORQCancelCallsFn cancel) {
    g_cancel = cancel;
    if (!g_watching.exchange(true)) CatchInterrupt(&OnInterrupt);
}

bool Interrupted() {
    std::lock_guard<std::mutex> guard(g_mutex);
    return g_isInterrupted;
}

bool WaitUnlessInterrupted(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(g_mutex);
    return !g_interrupted.wait_for(lock, limit, [] { return g_isInterrupted; });
}

void LeaveOpen(const std::string& text) { g_leftOpen = text; }

std::string InterruptedLine() {
    return "interrupted: " + (g_leftOpen.empty() ? std::string("nothing was left open") : g_leftOpen);
}

}  // namespace orqhost
