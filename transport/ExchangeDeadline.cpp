// The test seams of the exchanges' deadline.
#include "transport/ExchangeDeadline.h"

#include <atomic>

namespace ORQM {

namespace {
// Atomic, so a setter may run on one thread while exchanges on others read the value.
std::atomic<uint32_t> g_attemptDeadlineMs{kAttemptDeadlineMs};
std::atomic<SocketObserver> g_socketObserver{nullptr};
}  // namespace

void SetAttemptDeadlineMs(uint32_t ms) { g_attemptDeadlineMs = ms ? ms : kAttemptDeadlineMs; }

void SetSocketObserver(SocketObserver observer) { g_socketObserver = observer; }

uint32_t AttemptDeadlineMs() { return g_attemptDeadlineMs.load(); }

// Track tests and calls the one copy returned here, so clearing the observer meanwhile cannot make
// it call null.
SocketObserver CurrentSocketObserver() { return g_socketObserver.load(); }

}  // namespace ORQM
