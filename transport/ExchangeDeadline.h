// The deadline of one exchange and the watchdog that holds it to it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "support/CallBounds.h"
#include "support/platform/Platform.h"

namespace ORQM {

// One exchange, from the connection through the handshake and the request to the
// last byte of the answer, ends within this many milliseconds of real time: a peer
// cannot hold the calling thread longer, whatever it does. Thirty seconds carry the
// largest body accepted (kAnswerBodyLimit) over a line of 1.2 Mbit/s, while the
// service's answers are kilobytes; the public header states what five such attempts
// cost at most.
constexpr uint32_t kAttemptDeadlineMs = 30000;
// The longest wait for the connection to be made, and for each step of the TLS
// handshake, within that deadline.
constexpr uint32_t kConnectTimeoutMs = 10000;
// Test seam: a shorter deadline for the exchanges that follow (0 restores
// kAttemptDeadlineMs). Production code never calls it.
void SetAttemptDeadlineMs(uint32_t ms);
// Test seam: called on the exchange's thread with every socket an exchange makes (the
// system's handle), its options set and its hold taken, before it connects; null
// stops the calls. Production code never sets one.
using SocketObserver = void (*)(uintptr_t socket);
void SetSocketObserver(SocketObserver observer);

// The deadline the exchanges that begin now are given, and the observer of their sockets.
uint32_t AttemptDeadlineMs();
SocketObserver CurrentSocketObserver();

// Bounds one exchange in all. The library's own time-outs bound each single wait, so
// a peer that sends a byte now and then would hold the exchange for as long as it
// likes; at the deadline a watchdog thread shuts down every socket the client made,
// which fails whatever the client is blocked in. A socket whose connect() has not
// begun yet ignores a shutdown, so once the deadline has passed the watchdog repeats
// the cut until the exchange has ended. The request cycle the exchange belongs to
// (`call`, null outside one) brings its own end: the host's cancel, and the calling
// thread's time limit when that comes first; either cuts the sockets the same way.
// The cut goes through one hold, reserved before any socket is made: an exchange whose
// hold cannot be had makes no connection, and one whose hold cannot take its socket
// sends nothing on it, since nothing could end it but the peer (a byte now and then
// keeps every single wait alive).
// Real time: a test clock that makes retry pauses instant must not make exchanges
// expire.
class ExchangeDeadline final : private ZelLib::ICancelListener {
public:
    ExchangeDeadline(std::chrono::milliseconds limit, const ZelLib::CallBounds* call)
        : call_(call),
          callEndsFirst_(call && call->HasDeadline() && call->Deadline() < std::chrono::steady_clock::now() + limit),
          deadline_(callEndsFirst_ ? call->Deadline() : std::chrono::steady_clock::now() + limit),
          hold_(ReserveHold()),
          subscription_(*this),
          watchdog_([this] { Watch(); }) {}

    ~ExchangeDeadline() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
        watchdog_.join();
    }

    ExchangeDeadline(const ExchangeDeadline&) = delete;
    ExchangeDeadline& operator=(const ExchangeDeadline&) = delete;

    // Whether the cut has what it needs: false when the hold could not be reserved,
    // and the exchange must not begin.
    bool Armed() const { return hold_ != nullptr; }

    // For every socket the client creates, on the exchange's thread, inside the
    // library, which must see no exception here (it would lose the socket), before the
    // socket connects. Returns the hold on the socket, for the exchange's ticket to
    // share; null when the hold could not take it, and the client then closes the
    // socket before anything is sent on it (Unwatched).
    std::shared_ptr<ZelLib::platform::SocketHold> Track(uintptr_t socket) noexcept {
        ++socketsMade_;
        if (!hold_ || !hold_->Take(socket)) {
            unwatched_ = true;
            return nullptr;
        }
        if (const ORQM::SocketObserver observer = ORQM::CurrentSocketObserver()) {
            observer(socket);
        }
        std::lock_guard<std::mutex> guard(mutex_);
        if (expired_) {
            hold_->ShutDown();
        }
        return hold_;
    }

    // Whether a socket of the exchange escaped the cut (on the exchange's thread only).
    bool Unwatched() const { return unwatched_; }

    // Whether the deadline has cut the exchange short.
    bool Passed() {
        std::lock_guard<std::mutex> guard(mutex_);
        return expired_;
    }
    // Whether the cut came from the request cycle (a cancel, or its time limit) rather
    // than the exchange's own deadline.
    bool CutByCall() {
        std::lock_guard<std::mutex> guard(mutex_);
        return expired_ && (cancelled_ || callEndsFirst_);
    }
    // The real milliseconds left before the deadline, at least 1.
    uint32_t MsLeft() const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ -
                                                                                std::chrono::steady_clock::now());
        return left.count() > 1 ? static_cast<uint32_t>(std::min<long long>(left.count(), UINT32_MAX)) : 1;
    }
    // Sockets the client made (on the exchange's thread only): none means the name
    // of the peer did not resolve.
    size_t SocketsMade() const { return socketsMade_; }

private:
    static constexpr std::chrono::milliseconds kRecut{100};

    static std::shared_ptr<ZelLib::platform::SocketHold> ReserveHold() noexcept {
        try {
            return ZelLib::platform::ReserveSocketHold();
        } catch (const std::bad_alloc&) {
            return nullptr;  // the shared count could not be had; the hold is gone again
        }
    }

    // On the cancelling thread, under the cancel registry's lock.
    void CallsCancelled() override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            cancelled_ = call_ && call_->CancelApplies();
        }
        changed_.notify_all();
    }

    void Watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        // A cancel between the cycle's start and this exchange's subscription.
        if (call_ && call_->CancelApplies()) {
            cancelled_ = true;
        }
        if (changed_.wait_until(lock, deadline_, [this] { return ended_ || cancelled_; }) && ended_) {
            return;
        }
        expired_ = true;
        do {
            if (hold_) {
                hold_->ShutDown();
            }
        } while (!changed_.wait_for(lock, kRecut, [this] { return ended_; }));
    }

    const ZelLib::CallBounds* const call_;
    const bool callEndsFirst_;
    const std::chrono::steady_clock::time_point deadline_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
    bool expired_ = false;
    bool cancelled_ = false;
    size_t socketsMade_ = 0;
    bool unwatched_ = false;
    // Holds each socket of the exchange in turn (the library makes the next only once
    // it has closed the one before). Shared with the exchange's ticket, which may
    // outlive this deadline.
    const std::shared_ptr<ZelLib::platform::SocketHold> hold_;
    ZelLib::CancelSubscription subscription_;  // after what CallsCancelled touches
    std::thread watchdog_;  // last: it starts at construction and uses the members above
};

}  // namespace ORQM
