// Progress on standard error while a call blocks: a spinner with the elapsed time and
// a detail text (such as an attempt count), redrawn in place on one row that never
// reaches the terminal's last column. Shows nothing when standard error is not a
// terminal, so logs and pipes stay clean.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace orqhost {

class CProgress {
public:
    // `status`, when given, is asked about ten times a second for the detail to show
    // (what the call is waiting for); it runs on the progress thread.
    explicit CProgress(std::string label, std::function<std::string()> status = {});
    ~CProgress();  // clears the line
    CProgress(const CProgress&) = delete;
    CProgress& operator=(const CProgress&) = delete;

    void SetDetail(const std::string& detail);
    // Turns progress output on or off for the whole process (off for --json pipes).
    static void Enable(bool on);

private:
    void Run();

    const std::string label_;
    const std::function<std::string()> status_;
    const std::chrono::steady_clock::time_point start_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string detail_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace orqhost
