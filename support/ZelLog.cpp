// Our stand-in for the support library: logger, soft assertion, file test, scratch
// allocator.
#include "support/ZelLog.h"

#include <atomic>
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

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

// Up to 32 bytes of a setting's value, fit to be quoted in a line.
std::string Printable(const char* value) {
    std::string out;
    for (const char* p = value; *p && out.size() < 32; ++p) {
        out += (*p >= 0x20 && *p < 0x7f) ? *p : '?';
    }
    return out;
}

// Settings of the default sink, read once, when it has its first line: ORQ_LOG_LEVEL
// (see ParseLogLevel; unset or empty: warnings and errors) and ORQ_LOG_FILE (append
// there instead of standard error).
struct SinkSettings {
    int minimumLevel = kLogDefaultMinimum;
    std::string file;
    std::string problem;  // a warning about the settings, written once before any line
    SinkSettings() {
        const char* level = std::getenv("ORQ_LOG_LEVEL");
        if (level && *level && !ParseLogLevel(level, minimumLevel)) {
            problem = "[WARN] Unknown ORQ_LOG_LEVEL \"" + Printable(level) +
                      "\" (use info, warn, error, off, 2, 3 or 4): writing warnings and errors";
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
        // Never destroyed: a thread that logs while the process ends still finds it.
        static const SinkSettings& settings = *new SinkSettings();
        if (!settings.problem.empty() && !problemWritten_.exchange(true)) {
            WriteLine(settings, LogRecord{kLogWarn, BaseName(__FILE__), __LINE__, settings.problem});
        }
        if (record.level < settings.minimumLevel) {
            return;
        }
        WriteLine(settings, record);
    }

    void WriteLine(const SinkSettings& settings, const LogRecord& record) {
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
        platform::DebuggerOutput(lineText);
        if (!settings.file.empty()) {
            if (FILE* f = std::fopen(settings.file.c_str(), "ab")) {
                std::fwrite(lineText.data(), 1, lineText.size(), f);
                std::fclose(f);
                return;
            }
        }
        std::fwrite(lineText.data(), 1, lineText.size(), stderr);
        std::fflush(stderr);
    }

    std::atomic<bool> problemWritten_{false};
    std::mutex writeMutex_;
};

CLogger& Logger() {
    // Destroyed when the module unloads, so a host that loads and unloads it keeps
    // nothing behind; no thread of the module outlives the module.
    static CLogger logger;
    return logger;
}

std::atomic<uint64_t> g_assertFailures{0};

}  // namespace

IZelLog* getZelLog() { return &Logger(); }

bool ParseLogLevel(const char* text, int& minimumLevel) {
    static const struct {
        const char* name;
        int level;
    } kValues[] = {{"2", kLogInfo},    {"3", kLogWarn},      {"4", kLogError}, {"info", kLogInfo},
                   {"warn", kLogWarn}, {"error", kLogError}, {"off", kLogOff}};
    if (!text) {
        return false;
    }
    for (const auto& value : kValues) {
        if (strcasecmp(text, value.name) == 0) {
            minimumLevel = value.level;
            return true;
        }
    }
    return false;
}

ILogSink* SetLogSink(ILogSink* sink) { return Logger().SetSink(sink); }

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
