// A host that crashes inside a call into the module, for the debugger's view of it
// (tests/win32host/KitBuild.cmake, step crash): it loads ORQPort.dll from its own
// folder, installs a log handler that writes through a null pointer, and calls
// ORQInit, whose first log line reaches the handler from deep inside the module. The
// fault goes unhandled, so the system's debugger prints the thread's stack.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace {

using InitFn = void*(__cdecl*)(const char*);
using LogHandler = void(__cdecl*)(void* context, int level, const char* line);
using SetLogHandlerFn = void(__cdecl*)(LogHandler handler, void* context);

// The store the optimiser cannot drop: through a pointer the host hands in itself.
void __cdecl CrashOnLogLine(void* context, int, const char*) {
    *static_cast<volatile int*>(context) = 1;
}

}  // namespace

int main() {
    HMODULE module = LoadLibraryA("ORQPort.dll");
    if (!module) {
        std::printf("cannot load ORQPort.dll: error %lu\n", GetLastError());
        return 2;
    }
    auto setLogHandler =
        reinterpret_cast<SetLogHandlerFn>(reinterpret_cast<void*>(GetProcAddress(module, "ORQSetLogHandler")));
    auto init = reinterpret_cast<InitFn>(reinterpret_cast<void*>(GetProcAddress(module, "ORQInit")));
    if (!setLogHandler || !init) {
        std::printf("ORQPort.dll lacks ORQSetLogHandler or ORQInit\n");
        return 2;
    }
    // A service address where nothing listens: ORQInit's first exchange fails at once
    // and logs its failure, on this thread, from below the session and the transport.
    _putenv("ORQ_SERVICE_URL=https://127.0.0.1:9/");
    setLogHandler(&CrashOnLogLine, nullptr);
    std::printf("calling ORQInit\n");
    std::fflush(stdout);
    init("crash");
    std::printf("ORQInit returned without logging\n");
    return 3;
}
