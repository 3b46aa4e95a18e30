// The module's outcome of orq's calls, and the watcher that cuts a call early.
#include "Outcome.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "DevClient.h"
#include "HostPlatform.h"
#include "ORQPort.h"

namespace orqhost {
namespace outcome {

namespace {

std::atomic<ORQGetLastOutcomeFn> g_last{nullptr};
std::atomic<ORQCancelCallsFn> g_cancel{nullptr};

// The one watched call at a time (orq makes its calls on the main thread), and the
// watcher thread that cancels it: the handler may run on the thread inside ORQInit,
// where the module takes no ORQCancelCalls.
struct Watched {
    std::mutex mutex;
    std::condition_variable changed;
    std::thread::id thread;
    bool active = false;
    bool stopWanted = false;
    bool ended = false;
    int depth = 0;  // watches alive on the watched thread; the outermost one counts
    ModuleOutcome stoppedAt;
};

Watched& W() {
    static Watched watched;
    return watched;
}

}  // namespace

void Attach(const CModuleLibrary& library) {
    g_last = reinterpret_cast<ORQGetLastOutcomeFn>(library.Find("ORQGetLastOutcome"));
    g_cancel = reinterpret_cast<ORQCancelCallsFn>(library.Find("ORQCancelCalls"));
}

void Detach() {
    g_last = nullptr;
    g_cancel = nullptr;
}

ModuleOutcome Last() {
    ModuleOutcome out;
    const ORQGetLastOutcomeFn last = g_last.load();
    if (!last) return out;
    char text[1024];
    out.kind = last(text, sizeof text);
    out.text = text;
    return out;
}

bool StopsEarly(const ModuleOutcome& attempt) {
    if (attempt.kind == ORQ_OUTCOME_UNTRUSTED) return true;
    return attempt.kind == ORQ_OUTCOME_UNREACHABLE && attempt.text.find("connection refused") != std::string::npos &&
           ServiceIsOnThisMachine();
}

void OnModuleLine(int level) {
    if (level < ORQ_LOG_WARN) return;
    Watched& w = W();
    {
        std::lock_guard<std::mutex> guard(w.mutex);
        if (!w.active || w.stopWanted || w.thread != std::this_thread::get_id()) return;
    }
    const ModuleOutcome attempt = Last();
    if (!StopsEarly(attempt)) return;
    {
        std::lock_guard<std::mutex> guard(w.mutex);
        w.stopWanted = true;
        w.stoppedAt = attempt;
    }
    w.changed.notify_all();
}

CWatch::CWatch() {
    Watched& w = W();
    std::lock_guard<std::mutex> guard(w.mutex);
    if (w.depth++ > 0) return;
    w.thread = std::this_thread::get_id();
    w.active = true;
    w.stopWanted = false;
    w.ended = false;
    w.stoppedAt = ModuleOutcome();
    std::thread([&w] {
        std::unique_lock<std::mutex> lock(w.mutex);
        w.changed.wait(lock, [&w] { return w.stopWanted || w.ended; });
        if (w.stopWanted && !w.ended) {
            if (const ORQCancelCallsFn cancel = g_cancel.load()) {
                lock.unlock();
                cancel();
                lock.lock();
            }
        }
        w.active = false;
        w.changed.notify_all();
    }).detach();
}

CWatch::~CWatch() {
    Watched& w = W();
    std::unique_lock<std::mutex> lock(w.mutex);
    if (--w.depth > 0) return;
    w.ended = true;
    w.changed.notify_all();
    // The watcher has cancelled, or will not: no cancel of it reaches a later call.
    w.changed.wait(lock, [&w] { return !w.active; });
}

ModuleOutcome CWatch::StoppedAt() const {
    Watched& w = W();
    std::lock_guard<std::mutex> guard(w.mutex);
    return w.stoppedAt;
}

}  // namespace outcome
}  // namespace orqhost
