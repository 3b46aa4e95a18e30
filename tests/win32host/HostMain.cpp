// A minimal host: loads the module by path and reaches its exports the way the
// product's host does, by name for ORQInit/ORQGetVersion/ORQSetLogHandler and by
// ordinal only for the device key; checks the version resource and where the
// module's log lines go. Exit code 0 when every check holds.
#include <windows.h>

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
    // Unloading while nothing was started must be clean as well.
    Check(FreeLibrary(module) != FALSE, "FreeLibrary");
    std::printf("%d failure(s)\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}
