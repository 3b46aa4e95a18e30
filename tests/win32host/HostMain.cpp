// A minimal host: loads the module by path and reaches its exports the way the
// product's host does, by name for ORQInit/ORQGetVersion/ORQSetLogHandler/
// ORQCancelCalls/ORQSetCallTimeout and by ordinal only for the device key; checks the
// version resource, where the module's log lines go, and that a call in flight stops
// at a cancel or at the thread's limit. Exit code 0 when every check holds.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ORQPortResource.h"
#include "ORQPortVersion.h"

namespace {

using TextFn = const char*(__cdecl*)();
using InitFn = void*(__cdecl*)(const char*);
using LogHandler = void(__cdecl*)(void* context, int level, const char* line);
using SetLogHandlerFn = void(__cdecl*)(LogHandler handler, void* context);
using CancelCallsFn = void(__cdecl*)();
using SetCallTimeoutFn = void(__cdecl*)(int milliseconds);
using LastOutcomeFn = int(__cdecl*)(char* text, int size);

int g_failures = 0;

void Check(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok  " : "FAIL", what);
    if (!ok) {
        ++g_failures;
    }
}

// What reached the debugger's output. OutputDebugStringA raises DBG_PRINTEXCEPTION_C
// with the text; a vectored handler sees it before the system's own and lets it pass.
// The module logs here on this thread only (a refused setting, no manager).
std::string g_debugOutput;

LONG CALLBACK SeeDebugOutput(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    if (record->ExceptionCode == DBG_PRINTEXCEPTION_C && record->NumberParameters >= 2 &&
        record->ExceptionInformation[1] != 0) {
        g_debugOutput += reinterpret_cast<const char*>(record->ExceptionInformation[1]);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

struct HandlerSeen {
    int lines = 0;
    int level = 0;
    std::string line;
};

void __cdecl OnLogLine(void* context, int level, const char* line) {
    auto* seen = static_cast<HandlerSeen*>(context);
    ++seen->lines;
    seen->level = level;
    seen->line = line ? line : "(null)";
}

size_t Occurrences(const std::string& text, const char* part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The default sink writes to the debugger's output; a handler takes its place; null
// brings it back. ORQInit refuses the service URL setting at once and logs one error.
void CheckLogRouting(InitFn init, SetLogHandlerFn setLogHandler) {
    const char* refused = "[EROR] Invalid service URL setting";
    _putenv("ORQ_SERVICE_URL=http://localhost/");
    _putenv("ORQ_LOG_LEVEL=");  // the default level
    PVOID watcher = AddVectoredExceptionHandler(1, &SeeDebugOutput);
    Check(watcher != nullptr, "a vectored handler watches the debugger output");

    Check(init("win32host") == nullptr, "ORQInit refuses an http service URL");
    Check(Occurrences(g_debugOutput, refused) == 1, "the default sink wrote the error to the debugger output");
    std::printf("debugger output: %s", g_debugOutput.c_str());

    HandlerSeen seen;
    setLogHandler(&OnLogLine, &seen);
    init("win32host");
    Check(seen.lines == 1 && seen.level == 4 && seen.line.find(refused) != std::string::npos,
          "the handler got the error line at level 4");
    Check(Occurrences(g_debugOutput, refused) == 1, "with a handler nothing reaches the debugger output");
    std::printf("handler: %d %s\n", seen.level, seen.line.c_str());

    setLogHandler(nullptr, nullptr);
    init("win32host");
    Check(seen.lines == 1, "the handler is not called after null replaced it");
    Check(Occurrences(g_debugOutput, refused) == 2, "null brings the debugger output back");
    if (watcher) RemoveVectoredExceptionHandler(watcher);
}

// A loopback listener that takes connections and never says a word: the module's TLS
// handshake waits on it until something cuts the exchange.
class SilentService {
public:
    SilentService() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof(address);
        if (listener_ == INVALID_SOCKET || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener_, 64) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentService() {
        for (SOCKET s : taken_) closesocket(s);
        if (listener_ != INVALID_SOCKET) closesocket(listener_);
    }
    int Port() const { return port_; }
    // Takes the next connection within `limitMs`; false when none came.
    bool TakeConnection(int limitMs) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(listener_, &readable);
        timeval wait{limitMs / 1000, (limitMs % 1000) * 1000};
        if (select(0, &readable, nullptr, nullptr, &wait) != 1) return false;
        const SOCKET s = accept(listener_, nullptr, nullptr);
        if (s == INVALID_SOCKET) return false;
        taken_.push_back(s);
        return true;
    }

private:
    SOCKET listener_ = INVALID_SOCKET;
    int port_ = 0;
    std::vector<SOCKET> taken_;
};

struct InitCall {
    InitFn init;
    int timeoutMs;
    SetCallTimeoutFn setCallTimeout;
    void* result = reinterpret_cast<void*>(1);
    HANDLE thread = nullptr;
};

DWORD WINAPI RunInit(void* arg) {
    auto* call = static_cast<InitCall*>(arg);
    call->setCallTimeout(call->timeoutMs);
    call->result = call->init("win32host");
    return 0;
}

void StartInit(InitCall& call) { call.thread = CreateThread(nullptr, 0, &RunInit, &call, 0, nullptr); }

// Waits for the call's thread; the milliseconds from `from` to its end, -1 when it
// has not ended within a minute.
long long FinishInit(InitCall& call, LARGE_INTEGER from) {
    if (!call.thread || WaitForSingleObject(call.thread, 60000) != WAIT_OBJECT_0) return -1;
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    CloseHandle(call.thread);
    call.thread = nullptr;
    return (now.QuadPart - from.QuadPart) * 1000 / frequency.QuadPart;
}

LARGE_INTEGER Now() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now;
}

struct CancelLines {
    volatile LONG cancelled = 0;
    volatile LONG pastLimit = 0;
};

void __cdecl CountCancelLines(void* context, int, const char* line) {
    auto* lines = static_cast<CancelLines*>(context);
    if (std::strstr(line, "[INFO] Request cancelled")) InterlockedIncrement(&lines->cancelled);
    if (std::strstr(line, "[INFO] Request past the call time limit")) InterlockedIncrement(&lines->pastLimit);
}

// ORQInit runs a request cycle too (the product record): against a service that never
// answers, a cancel from another thread or the calling thread's limit ends it with
// null. The promise is 200 ms; the bound adds room for Wine on a loaded machine.
void CheckCancels(InitFn init, SetLogHandlerFn setLogHandler, CancelCallsFn cancelCalls,
                  SetCallTimeoutFn setCallTimeout) {
    const long long kBound = 200 + 800;
    SilentService service;
    Check(service.Port() != 0, "a silent loopback service listens");
    char url[96];
    std::snprintf(url, sizeof(url), "ORQ_SERVICE_URL=https://127.0.0.1:%d/", service.Port());
    _putenv(url);
    CancelLines lines;
    setLogHandler(&CountCancelLines, &lines);

    cancelCalls();  // nothing runs: nothing changes, nothing is logged
    Check(lines.cancelled == 0, "a cancel while no call runs logs nothing");

    InitCall limited{init, 1000, setCallTimeout};
    const LARGE_INTEGER start = Now();
    StartInit(limited);
    const bool arrived = service.TakeConnection(30000);
    const long long limitedMs = FinishInit(limited, start);
    std::printf("limited ORQInit: %lld ms\n", limitedMs);
    Check(arrived && limited.result == nullptr && limitedMs >= 900 && limitedMs <= 1000 + kBound,
          "a 1000 ms limit ends ORQInit with null after about 1000 ms");
    Check(lines.pastLimit == 1, "one information line tells of the limit");

    std::vector<long long> latencies;
    for (int i = 0; i < 100; ++i) {
        InitCall call{init, 0, setCallTimeout};
        StartInit(call);
        if (!service.TakeConnection(30000)) {
            cancelCalls();
            FinishInit(call, Now());
            Check(false, "ORQInit reached the silent service");
            break;
        }
        const LARGE_INTEGER cancelled = Now();
        cancelCalls();
        const long long ms = FinishInit(call, cancelled);
        if (ms < 0 || call.result != nullptr) {
            Check(false, "a cancelled ORQInit returns null");
            break;
        }
        latencies.push_back(ms);
    }
    setLogHandler(nullptr, nullptr);
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        std::printf("cancel to return over %u cancels: median %lld ms, worst %lld ms\n",
                    static_cast<unsigned>(latencies.size()), latencies[latencies.size() / 2], latencies.back());
        Check(latencies.size() == 100 && latencies.back() <= kBound,
              "each cancelled ORQInit returned within the bound");
        Check(lines.cancelled == 100, "one information line per cancelled call");
    }
}

// The DLL's version resource carries the version the header's macros give: the numbers
// Explorer and support tools show, and the text of its FileVersion entry.
void CheckVersionResource(const char* path) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    Check(size != 0, "the DLL has a version resource");
    if (size == 0) return;
    std::vector<char> block(size);
    if (!GetFileVersionInfoA(path, 0, size, block.data())) {
        Check(false, "GetFileVersionInfo reads the version resource");
        return;
    }
    void* value = nullptr;
    UINT length = 0;
    if (VerQueryValueA(block.data(), "\\", &value, &length) && length >= sizeof(VS_FIXEDFILEINFO)) {
        const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
        std::printf("file version: %u.%u.%u.%u\n", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                    HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
        Check(fixed->dwFileVersionMS == MAKELONG(ORQPORT_VERSION_MINOR, ORQPORT_VERSION_MAJOR) &&
                  fixed->dwFileVersionLS == MAKELONG(0, ORQPORT_VERSION_PATCH),
              "FILEVERSION is the header's major.minor.patch.0");
        Check(fixed->dwProductVersionMS == fixed->dwFileVersionMS && fixed->dwProductVersionLS == fixed->dwFileVersionLS,
              "PRODUCTVERSION equals FILEVERSION");
    } else {
        Check(false, "the version resource has its fixed part");
    }
    // The texts of the string table, each against the build's one source of it.
    struct Entry {
        const char* name;
        const char* expected;
    };
    const Entry entries[] = {
        {"FileVersion", ORQPORT_VERSION_STRING},
        {"ProductVersion", ORQPORT_VERSION_STRING},
        {"CompanyName", ORQ_RESOURCE_COMPANY_NAME},
        {"LegalCopyright", ORQ_RESOURCE_LEGAL_COPYRIGHT},
    };
    for (const Entry& entry : entries) {
        const std::string query = std::string("\\StringFileInfo\\040904b0\\") + entry.name;
        const std::string what = std::string(entry.name) + " text is \"" + entry.expected + "\"";
        if (VerQueryValueA(block.data(), query.c_str(), &value, &length) && length > 0) {
            const char* text = static_cast<const char*>(value);
            std::printf("%s: %s\n", entry.name, text);
            Check(std::strcmp(text, entry.expected) == 0, what.c_str());
        } else {
            Check(false, what.c_str());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: win32host path\\to\\ORQPort.dll\n");
        return 2;
    }
    CheckVersionResource(argv[1]);
    HMODULE module = LoadLibraryA(argv[1]);
    if (!module) {
        std::fprintf(stderr, "LoadLibrary(%s) failed: %lu\n", argv[1], GetLastError());
        return 1;
    }
    auto init = reinterpret_cast<InitFn>(reinterpret_cast<void*>(GetProcAddress(module, "ORQInit")));
    auto version = reinterpret_cast<TextFn>(reinterpret_cast<void*>(GetProcAddress(module, "ORQGetVersion")));
    auto deviceKey =
        reinterpret_cast<TextFn>(reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(32))));
    Check(init != nullptr, "ORQInit exported by name");
    Check(version != nullptr, "ORQGetVersion exported by name");
    Check(deviceKey != nullptr, "device key exported as ordinal 32");
    Check(GetProcAddress(module, "ORQGetDeviceKey") == nullptr, "device key has no name");
    auto byOrdinal = [module](WORD ordinal) {
        return reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(ordinal)));
    };
    Check(byOrdinal(1) == reinterpret_cast<void*>(init), "ORQInit is ordinal 1");
    Check(byOrdinal(2) == reinterpret_cast<void*>(version), "ORQGetVersion is ordinal 2");
    auto setLogHandler =
        reinterpret_cast<SetLogHandlerFn>(reinterpret_cast<void*>(GetProcAddress(module, "ORQSetLogHandler")));
    Check(setLogHandler != nullptr, "ORQSetLogHandler exported by name");
    Check(byOrdinal(443) == reinterpret_cast<void*>(setLogHandler), "ORQSetLogHandler is ordinal 443");
    auto cancelCalls =
        reinterpret_cast<CancelCallsFn>(reinterpret_cast<void*>(GetProcAddress(module, "ORQCancelCalls")));
    auto setCallTimeout =
        reinterpret_cast<SetCallTimeoutFn>(reinterpret_cast<void*>(GetProcAddress(module, "ORQSetCallTimeout")));
    Check(cancelCalls != nullptr, "ORQCancelCalls exported by name");
    Check(setCallTimeout != nullptr, "ORQSetCallTimeout exported by name");
    Check(byOrdinal(444) == reinterpret_cast<void*>(cancelCalls), "ORQCancelCalls is ordinal 444");
    Check(byOrdinal(445) == reinterpret_cast<void*>(setCallTimeout), "ORQSetCallTimeout is ordinal 445");
    auto lastOutcome =
        reinterpret_cast<LastOutcomeFn>(reinterpret_cast<void*>(GetProcAddress(module, "ORQGetLastOutcome")));
    Check(lastOutcome != nullptr, "ORQGetLastOutcome exported by name");
    Check(byOrdinal(446) == reinterpret_cast<void*>(lastOutcome), "ORQGetLastOutcome is ordinal 446");
    if (lastOutcome) {
        // Before ORQInit, on a thread that has called nothing else.
        char text[8] = "x";
        Check(lastOutcome(text, sizeof text) == 0 && text[0] == '\0', "no outcome yet: 0 and no text");
    }
    if (version) {
        const char* text = version();
        Check(text && std::strncmp(text, "ORQPort ", 8) == 0, "version text starts with \"ORQPort \"");
        std::printf("version: %s\n", text ? text : "(null)");
    }
    if (deviceKey) {
        // Before any ORQInit, and the same lasting string on every call.
        const char* first = deviceKey();
        const char* second = deviceKey();
        Check(first != nullptr, "device key text is not null");
        Check(first == second, "device key calls return the same pointer");
        std::printf("device key: \"%s\"\n", first ? first : "(null)");
    }
    if (init && setLogHandler) CheckLogRouting(init, setLogHandler);
    if (init && setLogHandler && cancelCalls && setCallTimeout) {
        CheckCancels(init, setLogHandler, cancelCalls, setCallTimeout);
    }
    // Unloading while nothing was started must be clean as well.
    Check(FreeLibrary(module) != FALSE, "FreeLibrary");
    std::printf("%d failure(s)\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}
