// Our stand-in for the support library: logger, soft assertion, file test, scratch
// allocator.
#include "support/ZelLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "support/Lifetime.h"
#include "support/platform/Platform.h"

namespace ZelLib {

namespace {

std::string FormatV(const char* format, va_list args) {
    if (!format) {
        return std::string();
    }
    va_list copy;
    va_copy(copy, args);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) {
        return std::string();
    }
    if (static_cast<size_t>(n) < sizeof small) {
        return std::string(small, static_cast<size_t>(n));
    }
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(&out[0], out.size(), format, args);
    out.resize(static_cast<size_t>(n));
    return out;
}

const char* BaseName(const char* file) {
    if (!file) {
        return "?";
    }
    const char* base = file;
    for (const char* p = file; *p; ++p) {
        if (*p == '/' || *p == '\\') {
            base = p + 1;
        }
    }
    return base;
}

const char* LevelTag(int level) {
    switch (level) {
        case kLogInfo: return "INFO";
        case kLogWarn: return "WARN";
        case kLogError: return "EROR";
        default: return "????";
    }
}

// Settings of the default sink, read once: ORQ_LOG_LEVEL (2, 3, 4 or "off") and
// ORQ_LOG_FILE (append there instead of standard error).
struct SinkSettings {
    int minimumLevel = kLogInfo;
    std::string file;
    SinkSettings() {
        if (const char* level = std::getenv("ORQ_LOG_LEVEL")) {
            if (std::strcmp(level, "off") == 0 || std::strcmp(level, "OFF") == 0) {
                minimumLevel = 1000;
            } else if (int n = std::atoi(level); n >= 2 && n <= 4) {
                minimumLevel = n;
            }
        }
        if (const char* path = std::getenv("ORQ_LOG_FILE")) {
            file = path;
        }
    }
};

class CLogger final : public IZelLog {
public:
    int log(int level, const char* file, int line, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        LogRecord record{level, BaseName(file), line, FormatV(format, args)};
        va_end(args);
        {
            // Held while a sink writes, so SetLogSink returns only once no thread is
            // still inside the sink it replaced.
            std::lock_guard<std::mutex> guard(sinkMutex_);
            if (sink_) {
                sink_->Write(record);
                return 0;
            }
        }
        WriteDefault(record);
        return 0;
    }

    ILogSink* SetSink(ILogSink* sink) {
        std::lock_guard<std::mutex> guard(sinkMutex_);
        ILogSink* previous = sink_;
        sink_ = sink;
        return previous;
    }

private:
    std::mutex sinkMutex_;
    ILogSink* sink_ = nullptr;

    void WriteDefault(const LogRecord& record) {
        static const SinkSettings* const settings = KeepUntilUnload(new SinkSettings);
        if (record.level < settings->minimumLevel) {
            return;
        }
        const platform::LocalTime t = platform::LocalNow();
        char head[96];
        std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d.%03d %s %lu ", t.year, t.month, t.day,
                      t.hour, t.minute, t.second, t.millisecond, LevelTag(record.level),
                      platform::CurrentThreadId());
        std::string lineText = head;
        lineText += record.source;
        lineText += ':';
        lineText += std::to_string(record.line);
        lineText += ' ';
        lineText += record.text;
        lineText += '\n';
        // One write per line keeps lines whole when threads log at once.
        std::lock_guard<std::mutex> guard(writeMutex_);
        if (!settings->file.empty()) {
            if (FILE* f = std::fopen(settings->file.c_str(), "ab")) {
                std::fwrite(lineText.data(), 1, lineText.size(), f);
                std::fclose(f);
                return;
            }
        }
        std::fwrite(lineText.data(), 1, lineText.size(), stderr);
        std::fflush(stderr);
    }

    std::mutex writeMutex_;
};

// Stands in once the module's objects were released at unload: a line written after
// that (a destructor of the C++ run time, say) is dropped. Trivially destructible, so
// it is never destroyed.
class CDroppingLog final : public IZelLog {
public:
    int log(int, const char*, int, const char*, ...) override { return 0; }
};
CDroppingLog g_droppingLog;

CLogger& Logger() {
    // Kept until the module unloads, not destroyed with the statics at exit: a host
    // may release the manager from its own global destructors, and the worker may
    // still log while the process ends.
    static CLogger* const logger = KeepUntilUnload(new CLogger);
    return *logger;
}

std::atomic<uint64_t> g_assertFailures{0};

}  // namespace

IZelLog* getZelLog() {
    if (ModuleStateReleased()) {
        return &g_droppingLog;
    }
    return &Logger();
}

ILogSink* SetLogSink(ILogSink* sink) { return ModuleStateReleased() ? nullptr : Logger().SetSink(sink); }

uint64_t AssertFailureCount() { return g_assertFailures.load(); }

void assert_func(int condition, const char* file, int line) {
    if (condition) {
        return;
    }
    g_assertFailures.fetch_add(1);
    getZelLog()->log(kLogError, file, line, "Error: assertion failed at %s:%d", BaseName(file), line);
}

bool is_file_exists(const char* path) { return platform::FileExists(path); }

CZelGc::CZelGc() = default;

CZelGc::~CZelGc() {
    for (void* block : blocks_) {
        std::free(block);
    }
}

void* CZelGc::alloc(size_t size, bool /*flag*/) {
    void* block = std::malloc(size ? size : 1);
    if (!block) {
        return nullptr;
    }
    try {
        blocks_.push_back(block);
    } catch (...) {
        std::free(block);
        return nullptr;
    }
    return block;
}

char* CZelGc::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    char* out = static_cast<char*>(alloc(text.size() + 1, false));
    if (out) {
        std::memcpy(out, text.c_str(), text.size() + 1);
    }
    return out;
}

}  // namespace ZelLib
