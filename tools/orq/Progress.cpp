// Progress on standard error while a call blocks: a spinner, the elapsed time and a detail.
#include "Progress.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "HostPlatform.h"

namespace orqhost {

namespace {

std::atomic<bool> g_enabled{true};

// The longest start of `text` that takes at most `columns` columns of a terminal,
// and the columns it takes. Characters from U+1000 on are counted as two, as the
// wide ones among them are: a line is cut too short rather than wrap. Control
// characters become spaces, so nothing in a detail can move the cursor.
std::string FitToColumns(const std::string& text, int columns, int* used = nullptr) {
    std::string out;
    int taken = 0;
    for (size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (i + length > text.size()) length = text.size() - i;
        const int width = lead >= 0xE1 ? 2 : 1;  // U+1000 and on
        if (taken + width > columns) break;
        if (lead < 0x20 || lead == 0x7F) {
            out += ' ';
        } else {
            out.append(text, i, length);
        }
        taken += width;
        i += length;
    }
    if (used) *used = taken;
    return out;
}

int ColumnsOf(const std::string& text) {
    int used = 0;
    FitToColumns(text, 1 << 30, &used);
    return used;
}

// "S LABEL 1.2s  DETAIL" in `columns`: when it does not fit, the label gives way first
// (what the call waits for says more), down to none; then the detail is cut.
std::string ProgressLine(char frame, const std::string& label, double seconds, const std::string& detail,
                         int columns) {
    constexpr int kShortestLabel = 12;
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.1fs", seconds);
    const std::string tail = detail.empty() ? std::string() : "  " + detail;
    int room = columns - 2 - ColumnsOf(elapsed);  // the frame and its space, the time
    std::string line(1, frame);
    line += ' ';
    const int labelRoom = room - 1 - ColumnsOf(tail);  // the label's space before the time
    int labelUsed = 0;
    if (labelRoom >= std::min<int>(kShortestLabel, ColumnsOf(label))) {
        line += FitToColumns(label, labelRoom, &labelUsed) + " ";
        room -= labelUsed + 1;
    }
    if (room < 0) return FitToColumns(line + elapsed, columns);
    return line + elapsed + FitToColumns(tail, room);
}

}  // namespace

void CProgress::Enable(bool on) { g_enabled = on; }

CProgress::CProgress(std::string label, std::function<std::string()> status)
    : label_(std::move(label)), status_(std::move(status)), start_(std::chrono::steady_clock::now()) {
    if (g_enabled && IsTerminal(stderr)) thread_ = std::thread([this] { Run(); });
}

CProgress::~CProgress() {
    // No thread means no line was drawn.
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
            // Short of the last column, asked each time (the terminal may be resized): a
            // line that wrapped would leave a row behind at every redraw.
            const int columns = TerminalColumns(stderr) - 1;
            const std::string line = ProgressLine(kFrames[frame % 4], label_, seconds, detail, columns);
            std::fprintf(stderr, "\r\033[K%s", line.c_str());
            std::fflush(stderr);
        }
        wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; });
    }
}

}  // namespace orqhost
