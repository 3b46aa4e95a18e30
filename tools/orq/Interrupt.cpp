// orq's Ctrl-C: the flag, the interruptible wait and the line naming what was left open.
#include "Interrupt.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "HostPlatform.h"

namespace orqhost {

namespace {

// Held while the cancel is called, so that StopCancelling can wait for a call in
// progress: the module must outlive every call of its export.
std::mutex g_cancelMutex;
ORQCancelCallsFn g_cancel = nullptr;  // under g_cancelMutex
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
    std::lock_guard<std::mutex> guard(g_cancelMutex);
    if (g_cancel) g_cancel();
}

}  // namespace

void WatchForInterrupt(ORQCancelCallsFn cancel) {
    {
        std::lock_guard<std::mutex> guard(g_cancelMutex);
        g_cancel = cancel;
    }
    if (!g_watching.exchange(true)) CatchInterrupt(&OnInterrupt);
}

void StopCancelling() {
    std::lock_guard<std::mutex> guard(g_cancelMutex);
    g_cancel = nullptr;
}

bool Interrupted() {
    // The Ctrl-C counts from the moment it came, before its thread has run: a run that
    // ends right after it still ends as interrupted.
    if (InterruptArrived()) return true;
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
