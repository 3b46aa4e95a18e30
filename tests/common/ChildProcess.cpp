// Runs another program of the build and reports how it ended: what every platform shares.
#include "common/ChildProcess.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "common/Fixtures.h"

namespace orqtest {

namespace {
std::atomic<unsigned> g_children{0};
}

ChildProcess::~ChildProcess() {
    if (handle_) {
        Kill(*handle_);
        Release(handle_);
    }
    if (!outputFile_.empty()) RemoveFile(outputFile_);
}

bool ChildProcess::Start(const std::vector<std::string>& command) {
    outputFile_ = OutputFile(g_children++);
    handle_ = Spawn(command, outputFile_, how_);
    if (!handle_) return false;
    how_ = "running";
    return true;
}

void ChildProcess::Wait(int limitMs) {
    if (!handle_) return;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    Ending ending;
    bool ended = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Clamped at 0, so a spent limit still gets one look: Wait(0) calls Ended once before it
        // kills.
        ended = Ended(*handle_, static_cast<int>(std::max<decltype(left)>(left, 0)), ending);
        if (ended || Clock::now() >= deadline) break;
    }
    if (!ended) {
        Kill(*handle_);
        how_ = "killed after the time limit";
    } else {
        exited_ = ending.normal;
        exitCode_ = ending.code;
        how_ = ending.how;
    }
    Release(handle_);
    handle_ = nullptr;
    output_ = ReadWholeFile(outputFile_);
}

}  // namespace orqtest
