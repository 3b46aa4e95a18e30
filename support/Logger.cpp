// The process logger: formats each line once and hands it to the host's handler, a
// test's sink or the default sink (standard error or ORQ_LOG_FILE).
#include "support/Logger.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>

#include "support/Lifetime.h"
#include "support/Text.h"
#include "support/platform/Platform.h"

namespace ZelLib {

namespace {

constexpr size_t kLogTextMax = 8192;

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
// there instead of standard error). Plain characters only: nothing of it is freed at
// exit, while a thread may still log, and nothing stays allocated when a host unloads
// the module.
struct SinkSettings {
    int minimumLevel = kLogDefaultMinimum;
    char file[4096] = {};
    char problems[2][160] = {};  // warnings about the settings, written once before any line
    SinkSettings() {
        const char* level = std::getenv("ORQ_LOG_LEVEL");
        if (level && *level && !ParseLogLevel(level, minimumLevel)) {
            std::snprintf(problems[0], sizeof problems[0],
                          "[WARN] Unknown ORQ_LOG_LEVEL \"%s\" (use info, warn, error, off, 2, 3 or 4): writing "
                          "warnings and errors",
                          Printable(level).c_str());
        }
        if (const char* path = std::getenv("ORQ_LOG_FILE")) {
            if (std::strlen(path) < sizeof file) {
                std::memcpy(file, path, std::strlen(path) + 1);
            } else {
                std::snprintf(problems[1], sizeof problems[1],
                              "[WARN] ORQ_LOG_FILE is longer than %u bytes: writing to standard error",
                              static_cast<unsigned>(sizeof file - 1));
            }
        }
    }
};
static_assert(std::is_trivially_destructible<SinkSettings>::value, "the settings outlive every thread that logs");

// Where a line goes instead of the default sink: a test's sink or the host's handler.
struct Receiver {
    ILogSink* sink = nullptr;
    HostLogHandler handler = nullptr;
    void* context = nullptr;

    bool Empty() const { return !sink && !handler; }
    void Write(const LogRecord& record) const {
        if (sink) {
            sink->Write(record);
            return;
        }
        const std::string line = record.source + ':' + std::to_string(record.line) + ' ' + record.text;
        handler(context, record.level, line.c_str());
    }
};

// One receiver that any thread may replace at any time. No lock is held while the
// receiver runs, so it may log or replace receivers itself; instead each installed
// receiver counts the calls in progress, and Replace waits until the one it took out
// has none left on other threads. After Replace returns, that receiver is never called
// again and what it points to may go.
class ReceiverSlot {
public:
    // Hands the record to the receiver; false when there is none, or when this thread
    // is already inside this slot's receiver (the line then goes on to the next sink, so
    // a receiver that logs is never entered again from within itself).
    bool Deliver(const LogRecord& record) {
        std::shared_ptr<Entry> entry;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (!current_ || Inside(this)) {
                return false;
            }
            entry = current_;
            ++entry->calls;
        }
        {
            const Mark mark(this, entry.get());
            try {
                entry->receiver.Write(record);
            } catch (...) {
                // A line that could not be delivered is dropped; the caller goes on.
            }
        }
        std::lock_guard<std::mutex> guard(mutex_);
        --entry->calls;
        if (entry != current_) {
            drained_.notify_all();  // a Replace may be waiting for this receiver
        }
        return true;
    }

    // Installs `next` (empty: none) and returns the receiver it took out, once no other
    // thread is inside that one. A call from inside the receiver being taken out does
    // not wait for itself. `installed` is false when `next` could not be installed.
    Receiver Replace(const Receiver& next, bool* installed = nullptr) {
        std::shared_ptr<Entry> fresh;
        if (!next.Empty()) {
            try {
                fresh = std::make_shared<Entry>(next);
            } catch (const std::bad_alloc&) {
                // Taking the old receiver out must still happen; lines go to the default sink.
            }
        }
        if (installed) {
            *installed = next.Empty() || fresh;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        std::shared_ptr<Entry> old = std::move(current_);
        current_ = std::move(fresh);
        if (!old) {
            return Receiver();
        }
        const int own = CallsOnThisThread(old.get());
        drained_.wait(lock, [&] { return old->calls == own; });
        return old->receiver;
    }

private:
    struct Entry {
        explicit Entry(const Receiver& r) : receiver(r) {}
        const Receiver receiver;
        int calls = 0;  // in progress, on any thread; guarded by the slot's mutex
    };

    // The receivers this thread is inside, innermost first: a chain of marks on its stack.
    struct Mark {
        Mark(const ReceiverSlot* s, const Entry* e) : slot(s), entry(e), outer(innermost) { innermost = this; }
        ~Mark() { innermost = outer; }
        Mark(const Mark&) = delete;
        Mark& operator=(const Mark&) = delete;
        const ReceiverSlot* slot;
        const Entry* entry;
        const Mark* outer;
        static thread_local const Mark* innermost;
    };

    static bool Inside(const ReceiverSlot* slot) {
        for (const Mark* m = Mark::innermost; m; m = m->outer) {
            if (m->slot == slot) {
                return true;
            }
        }
        return false;
    }
    static int CallsOnThisThread(const Entry* entry) {
        int n = 0;
        for (const Mark* m = Mark::innermost; m; m = m->outer) {
            n += m->entry == entry;
        }
        return n;
    }

    std::mutex mutex_;
    std::condition_variable drained_;
    std::shared_ptr<Entry> current_;
};

thread_local const ReceiverSlot::Mark* ReceiverSlot::Mark::innermost = nullptr;

class CLogger final : public IZelLog {
public:
    int log(int level, const char* file, int line, const char* format, ...) override {
        // Lines are written from failure paths and destructors, also when memory has
        // run out: a line that cannot be formatted or written is lost, never thrown.
        std::string text;
        bool formatted = true;
        va_list args;
        va_start(args, format);
        va_list spare;
        va_copy(spare, args);
        try {
            // The last line of defence for "one line, no line feed": callers escape
            // outside text themselves (LogSafe, with its tighter bound); what slips
            // through is escaped here, and a line never grows past kLogTextMax.
            text = EscapeControls(FormatV(format, args), kLogTextMax);
        } catch (...) {
            formatted = false;
        }
        va_end(args);
        if (!formatted) {
            WriteWithoutAllocating(level, file, line, format, spare);
            va_end(spare);
            return 0;
        }
        va_end(spare);
        try {
            const LogRecord record{level, BaseName(file), line, std::move(text)};
            // The host's handler takes every line; without one a test's sink stands in
            // for the default sink.
            if (!hostHandler_.Deliver(record) && !testSink_.Deliver(record)) {
                WriteDefault(record);
            }
        } catch (...) {
        }
        return 0;
    }

    ILogSink* SetSink(ILogSink* sink) {
        Receiver next;
        next.sink = sink;
        return testSink_.Replace(next).sink;
    }

    void SetHandler(HostLogHandler handler, void* context) {
        Receiver next;
        next.handler = handler;
        next.context = handler ? context : nullptr;
        bool installed = true;
        hostHandler_.Replace(next, &installed);
        if (!installed) {
            // The host would otherwise never learn why its log stays empty.
            log(kLogError, __FILE__, __LINE__, "%s", kHandlerNotInstalledText);
        }
    }

private:
    ReceiverSlot hostHandler_;
    ReceiverSlot testSink_;

    void WriteDefault(const LogRecord& record) {
        static const SinkSettings settings;
        if (!problemsWritten_.exchange(true)) {
            for (const char* problem : settings.problems) {
                if (*problem) {
                    WriteLine(settings, LogRecord{kLogWarn, BaseName(__FILE__), __LINE__, problem});
                }
            }
        }
        if (record.level < settings.minimumLevel) {
            return;
        }
        WriteLine(settings, record);
    }

    // The default sink's line from fixed buffers, for when memory has run out: at
    // most its first 1 KiB, control characters escaped as EscapeControls does (bytes above
    // ASCII are kept as they are: checking them would need the text whole).
    void WriteWithoutAllocating(int level, const char* file, int line, const char* format, va_list args) {
        if (!format) {
            return;
        }
        char formatted[1024];
        if (std::vsnprintf(formatted, sizeof formatted, format, args) < 0) {
            return;
        }
        static const char kHex[] = "0123456789ABCDEF";
        char text[4 * sizeof formatted + 1];
        size_t n = 0;
        for (const char* p = formatted; *p; ++p) {
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c >= 0x20 && c != 0x7F) {
                text[n++] = static_cast<char>(c);
            } else if (c == '\n' || c == '\r' || c == '\t') {
                text[n++] = '\\';
                text[n++] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
            } else {
                text[n++] = '\\';
                text[n++] = 'x';
                text[n++] = kHex[c >> 4];
                text[n++] = kHex[c & 15];
            }
        }
        text[n] = '\0';
        static const SinkSettings settings;
        if (level < settings.minimumLevel) {
            return;
        }
        const platform::LocalTime t = platform::LocalNow();
        char whole[sizeof text + 256];
        const int length =
            std::snprintf(whole, sizeof whole, "%04d-%02d-%02d %02d:%02d:%02d.%03d %s %lu %s:%d %s\n", t.year, t.month,
                          t.day, t.hour, t.minute, t.second, t.millisecond, LevelTag(level),
                          platform::CurrentThreadId(), BaseName(file), line, text);
        if (length <= 0) {
            return;
        }
        WriteText(settings, whole, std::min(static_cast<size_t>(length), sizeof whole - 1));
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
        WriteText(settings, lineText.c_str(), lineText.size());
    }

    void WriteText(const SinkSettings& settings, const char* lineText, size_t length) {
        // One write per line keeps lines whole when threads log at once.
        std::lock_guard<std::mutex> guard(writeMutex_);
        platform::DebuggerOutput(lineText);
        if (settings.file[0]) {
            if (FILE* f = std::fopen(settings.file, "ab")) {
                std::fwrite(lineText, 1, length, f);
                std::fclose(f);
                return;
            }
        }
        std::fwrite(lineText, 1, length, stderr);
        std::fflush(stderr);
    }

    std::atomic<bool> problemsWritten_{false};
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

// In static storage rather than on the heap: the logger must exist when memory has run
// out on the first call of all, to report that and to say so of a handler it could not
// install.
alignas(CLogger) unsigned char g_loggerStorage[sizeof(CLogger)];

CLogger& Logger() {
    // Kept until the module unloads, not destroyed with the statics at exit: a host
    // may release the manager from its own global destructors, and the worker may
    // still log while the process ends.
    static CLogger* const logger = [] {
        CLogger* made = new (g_loggerStorage) CLogger;
        AtModuleUnload([](void* kept) { static_cast<CLogger*>(kept)->~CLogger(); }, made);
        return made;
    }();
    return *logger;
}

}  // namespace

IZelLog* getZelLog() {
    if (ModuleStateReleased()) {
        return &g_droppingLog;
    }
    return &Logger();
}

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

ILogSink* SetLogSink(ILogSink* sink) { return ModuleStateReleased() ? nullptr : Logger().SetSink(sink); }

void SetHostLogHandler(HostLogHandler handler, void* context) {
    if (!ModuleStateReleased()) {
        Logger().SetHandler(handler, context);
    }
}

const char* LogSourceName(const char* file) { return BaseName(file); }

}  // namespace ZelLib
