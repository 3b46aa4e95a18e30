// Progress on standard error while a call blocks: a spinner, the elapsed time and a detail.
#include "Progress.h"

#include <atomic>
#include <cstdio>

#include "HostPlatform.h"

namespace orqhost {

namespace {

std::atomic<bool> g_enabled{true};

}  // namespace

void CProgress::Enable(bool on) { g_enabled = on; }

CProgress::CProgress(std::string label, std::function<std::string()> status)
    : label_(std::move(label)), status_(std::move(status)), start_(std::chrono::steady_clock::now()) {
    if (g_enabled && IsTerminal(stderr)) thread_ = std::thread([this] { Run(); });
}

CProgress::~CProgress() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
}

void CProgress::SetDetail(const std::string& detail) {
    std::lock_guard<std::mutex> lock(mutex_);
    detail_ = detail;
}

void CProgress::Run() {
    static const char kFrames[] = "|/-\\";
    std::unique_lock<std::mutex> lock(mutex_);
    for (unsigned frame = 0; !stop_; ++frame) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        // Quiet for the first moment: most calls end before a spinner would help.
        if (seconds >= 0.3) {
            const std::string status = status_ ? status_() : std::string();
            const std::string& detail = status.empty() ? detail_ : status;
            std::fprintf(stderr, "\r\033[K%c %s %.1fs%s%s", kFrames[frame % 4], label_.c_str(), seconds,
                         detail.empty() ? "" : "  ", detail.c_str());
            std::fflush(stderr);
        }
        wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; });
    }
}

}  // namespace orqhost
