// The process logger: levels, the default sink and its settings, the host's log
// handler and the tests' sink. Everything here is safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ZelLib {

enum LogLevel { kLogInfo = 2, kLogWarn = 3, kLogError = 4 };
// Minimum levels of the default sink: above every level (nothing written), and what it
// writes unless ORQ_LOG_LEVEL says otherwise.
constexpr int kLogOff = 1000;
constexpr int kLogDefaultMinimum = kLogWarn;

// Reads a value of ORQ_LOG_LEVEL into the lowest level the default sink writes: 2, 3,
// 4 or the names info, warn, error and off, in any letter case. False, and
// minimumLevel unchanged, for anything else.
bool ParseLogLevel(const char* text, int& minimumLevel);

class IZelLog {
public:
    // Formats like printf and writes one line: control characters and bytes that are
    // not UTF-8 in the result are escaped as EscapeControls does. Never throws: when
    // memory has run out, the line (its first 1 KiB) goes to the default sink, built
    // without allocating, or is lost. The result carries no meaning.
    virtual int log(int level, const char* file, int line, const char* format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 5, 6)))
#endif
        = 0;

protected:
    ~IZelLog() = default;
};

// Never null; callers fetch it for each message and keep it no longer.
IZelLog* getZelLog();

// The file name without folders, as a line names its source.
const char* LogSourceName(const char* file);

// --- The host's log handler --------------------------------------------------------
using HostLogHandler = void (*)(void* context, int level, const char* line);

// What ORQSetLogHandler does (its contract is in the public header): from the return
// on, every line, at every level, goes to handler(context, level, "<source>:<line>
// <text>") instead of the default sink; null restores the default sink. Returns only
// once no other thread is inside the handler it replaced. A line logged on a thread
// while that thread is inside the handler goes on to the default sink. When memory
// runs out the handler is not installed (the one it replaces is taken out all the
// same) and kHandlerNotInstalledText goes to the default sink.
void SetHostLogHandler(HostLogHandler handler, void* context);
constexpr const char kHandlerNotInstalledText[] =
    "[EROR] Log handler not installed: out of memory; lines go to the default sink";

// --- Observation seam for tests -------------------------------------------------
struct LogRecord {
    int level;
    std::string source;  // file name without folders
    int line;
    std::string text;    // the message as formatted, escaped by EscapeControls (at most 8 KiB of it)
};

class ILogSink {
public:
    virtual void Write(const LogRecord& record) = 0;

protected:
    ~ILogSink() = default;
};

// While a sink is installed it takes the default sink's place: every message the
// host's handler does not take goes to it, unfiltered. Pass null to restore the
// default. Returns the sink it replaced, so captures can nest; returns only once no
// other thread still writes to that sink.
ILogSink* SetLogSink(ILogSink* sink);

}  // namespace ZelLib

#define ZLOG(level, ...) ::ZelLib::getZelLog()->log((level), __FILE__, __LINE__, __VA_ARGS__)
#define ZLOG_INFO(...) ZLOG(::ZelLib::kLogInfo, __VA_ARGS__)
#define ZLOG_WARN(...) ZLOG(::ZelLib::kLogWarn, __VA_ARGS__)
#define ZLOG_ERROR(...) ZLOG(::ZelLib::kLogError, __VA_ARGS__)
