// The gate every exchange passes: closed at process exit, when the exchanges in
// progress are broken off and awaited before the HTTP library's statics go.
#include "transport/ExchangeGate.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>

#include "support/Lifetime.h"
#include "support/platform/Platform.h"

namespace ORQM {

namespace {

std::atomic<bool> g_closed{false};

struct Gate {
    std::mutex mutex;
    std::condition_variable unwound;
    std::set<ExchangeTicket*> inFlight;
};

// Kept until the module unloads: the exit handler and exchanges refused after it use
// it while the process ends.
Gate& TheGate() {
    static Gate* const gate = ZelLib::KeepUntilUnload(new Gate);
    return *gate;
}

void CloseAtExit() {
    if (ZelLib::ModuleStateReleased()) {
        return;  // an unload, after the host released the manager: nothing runs
    }
    Gate& gate = TheGate();
    std::unique_lock<std::mutex> lock(gate.mutex);
    g_closed.store(true);
    if (ZelLib::OtherThreadsStopped()) {
        return;  // stopped threads never unwind
    }
    for (ExchangeTicket* ticket : gate.inFlight) {
        ticket->BreakOff();
    }
    gate.unwound.wait_for(lock, std::chrono::milliseconds(kExchangeUnwindMs), [&] { return gate.inFlight.empty(); });
}

}  // namespace

ExchangeTicket::ExchangeTicket() {
    Gate& gate = TheGate();
    std::lock_guard<std::mutex> guard(gate.mutex);
    if (!g_closed.load()) {
        admitted_ = true;
        gate.inFlight.insert(this);
    }
}

ExchangeTicket::~ExchangeTicket() {
    if (!admitted_) {
        return;
    }
    Gate& gate = TheGate();
    {
        std::lock_guard<std::mutex> guard(gate.mutex);
        gate.inFlight.erase(this);
        hold_.reset();
    }
    gate.unwound.notify_all();
}

void ExchangeTicket::Watch(std::shared_ptr<ZelLib::platform::SocketHold> hold) {
    if (!ZelLib::platform::ThreadsRunDuringExit()) {
        return;
    }
    Gate& gate = TheGate();
    std::lock_guard<std::mutex> guard(gate.mutex);
    hold_ = std::move(hold);  // a retry on a new socket replaces the earlier one
    if (g_closed.load()) {
        BreakOff();  // made after the handler's sweep
    }
}

void ExchangeTicket::BreakOff() {
    if (hold_) {
        hold_->ShutDown();
    }
}

void ExchangeTicket::Answered() { CloseExchangesAtExit(); }

void CloseExchangesAtExit() {
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(CloseAtExit); });
}

bool ExchangesOpen() { return !g_closed.load(); }

}  // namespace ORQM
