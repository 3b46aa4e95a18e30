// What the module logged in this run, read to tell on screen what a call waits for.
#include "ModuleLog.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "HostPlatform.h"
#include "ORQPort.h"
#include "Outcome.h"

namespace orqhost {
namespace modulelog {

namespace {

// Lines kept for diagnosis; a run of orq logs far fewer.
constexpr size_t kLinesKept = 4000;
constexpr int kLevelInfo = 2;

// Texts the module logs, as its parts give them.
constexpr const char* kRetryText = "Request failed, Try after";

struct Line {
    int level = 0;
    std::string text;   // without the source file and line
    std::string cause;  // for a retry line: the info line that came just before on its thread
};

struct State {
    std::mutex mutex;
    std::deque<Line> lines;
    size_t dropped = 0;  // lines before lines.front()
    std::map<std::string, Line> lastByThread;
    bool verbose = false;
    bool handler = false;
    std::string file;  // the default sink's file, read while no handler takes the lines
    bool ownFile = false;
    std::streamoff offset = 0;
    std::string partial;  // an unfinished last line of the file

    ~State() {
        if (ownFile) RemoveFile(file);
    }
};

State& S() {
    static State state;
    return state;
}

const char* LevelTag(int level) {
    switch (level) {
        case 2: return "INFO";
        case 3: return "WARN";
        case 4: return "EROR";
        default: return "????";
    }
}

int LevelOfTag(const std::string& tag) {
    if (tag == "INFO") return 2;
    if (tag == "WARN") return 3;
    if (tag == "EROR") return 4;
    return 0;
}

// "LEVEL source:line text": the module's own tag of the text ("[WARN] ", "Error: ")
// gives way to orq's, so each line carries one.
std::string Shown(int level, const std::string& sourceAndText) {
    const size_t space = sourceAndText.find(' ');
    std::string source = space == std::string::npos ? std::string() : sourceAndText.substr(0, space + 1);
    std::string text = space == std::string::npos ? sourceAndText : sourceAndText.substr(space + 1);
    for (const char* tag : {"[INFO] ", "[WARN] ", "[EROR] ", "Info: ", "Error: "}) {
        const size_t length = std::char_traits<char>::length(tag);
        if (text.compare(0, length, tag) == 0) {
            text.erase(0, length);
            break;
        }
    }
    return std::string(LevelTag(level)) + " " + source + text;
}

// Call with the lock held.
void Add(State& s, int level, const std::string& thread, const std::string& sourceAndText) {
    Line line;
    line.level = level;
    const size_t space = sourceAndText.find(' ');
    line.text = space == std::string::npos ? sourceAndText : sourceAndText.substr(space + 1);
    if (line.text.find(kRetryText) != std::string::npos) {
        auto previous = s.lastByThread.find(thread);
        if (previous != s.lastByThread.end() && previous->second.level == kLevelInfo &&
            previous->second.text.find(kRetryText) == std::string::npos) {
            line.cause = previous->second.text;
            if (line.cause.compare(0, 7, "[INFO] ") == 0) line.cause.erase(0, 7);
        }
    }
    s.lastByThread[thread] = line;
    s.lines.push_back(std::move(line));
    if (s.lines.size() > kLinesKept) {
        s.lines.pop_front();
        ++s.dropped;
    }
}

void ORQ_CALL OnLine(void* context, int level, const char* text) {
    auto* s = static_cast<State*>(context);
    const std::string line = text ? text : "";
    std::ostringstream thread;
    thread << std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        Add(*s, level, thread.str(), line);
        if (s->verbose) {
            std::fprintf(stderr, "%s\n", Shown(level, line).c_str());
            std::fflush(stderr);
        }
    }
    outcome::OnModuleLine(level);
}

// Takes in what the default sink appended to the file since the last look: lines of
// "date time LEVEL thread source:line text". Call with the lock held.
void ReadFile(State& s) {
    if (s.handler || s.file.empty()) return;
    std::ifstream in(s.file, std::ios::binary);
    if (!in) return;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size <= s.offset) return;
    in.seekg(s.offset);
    std::string chunk(static_cast<size_t>(size - s.offset), '\0');
    in.read(&chunk[0], static_cast<std::streamsize>(chunk.size()));
    s.offset = size;
    s.partial += chunk;
    size_t start = 0;
    for (size_t nl; (nl = s.partial.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::istringstream fields(s.partial.substr(start, nl - start));
        std::string date, time, tag, thread, rest;
        fields >> date >> time >> tag >> thread;
        std::getline(fields >> std::ws, rest);
        if (LevelOfTag(tag)) Add(s, LevelOfTag(tag), thread, rest);
    }
    s.partial.erase(0, start);
}

}  // namespace

void Prepare(bool verbose) {
    State& s = S();
    s.verbose = verbose;
    // Information lines too: the cause of a failed exchange is one.
    if (verbose) {
        SetEnvIfUnset("ORQ_LOG_LEVEL", "2");
        return;  // a module without a handler writes to standard error, as asked
    }
    const char* chosen = std::getenv("ORQ_LOG_FILE");
    if (chosen && *chosen) {
        // The user's own log file: only what this run appends is read.
        s.file = chosen;
        std::ifstream in(s.file, std::ios::binary | std::ios::ate);
        s.offset = in ? static_cast<std::streamoff>(in.tellg()) : 0;
        SetEnvIfUnset("ORQ_LOG_LEVEL", "2");
        return;
    }
    std::string error;
    s.file = MakePrivateTempFile("orq-log", error);
    if (s.file.empty()) {
        // Failures then say less, and the log stays off the user's screen.
        SetEnvIfUnset("ORQ_LOG_LEVEL", "off");
        return;
    }
    s.ownFile = true;
    SetEnv("ORQ_LOG_FILE", s.file.c_str());
    SetEnvIfUnset("ORQ_LOG_LEVEL", "2");
}

void Attach(const CModuleLibrary& library) {
    auto set = reinterpret_cast<ORQSetLogHandlerFn>(library.Find("ORQSetLogHandler"));
    if (!set) return;
    State& s = S();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.handler = true;
    }
    set(&OnLine, &s);
}

void Detach(const CModuleLibrary& library) {
    auto set = reinterpret_cast<ORQSetLogHandlerFn>(library.Find("ORQSetLogHandler"));
    if (set && S().handler) set(nullptr, nullptr);
}

size_t Mark() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    ReadFile(s);
    return s.dropped + s.lines.size();
}

Diagnosis Since(size_t mark) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    ReadFile(s);
    Diagnosis d;
    for (size_t i = mark > s.dropped ? mark - s.dropped : 0; i < s.lines.size(); ++i) {
        if (s.lines[i].text.find(kRetryText) != std::string::npos) {
            ++d.failedAttempts;
            d.attemptCause = s.lines[i].cause;
        }
    }
    return d;
}

}  // namespace modulelog
}  // namespace orqhost
