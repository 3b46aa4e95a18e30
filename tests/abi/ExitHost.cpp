// A host that ends the ways real hosts do: releasing the manager from a global
// object's destructor, returning from main while the worker sends, returning from
// main while one of its own threads is inside an exchange, and releasing and unloading
// in order. It loads the module at run time, as the product's host does; built with
// ORQ_EXIT_HOST_LINKED it is linked to the module instead, which is then loaded and
// initialised before the host's own global objects are made.
//
// Usage: exit_host <module path> <scenario> [control port] (the linked host ignores
// the module path and cannot unload)
// With a control port the host connects to the test there, tells it with 'x' that its
// own exit work has begun (after the exit handlers of a module loaded at run time,
// which were registered later; before those of a linked one), and waits for any byte
// before it goes on ending. Before that, main waits for a byte that says the test
// holds the exchange it is waiting for. In "exit-during-send" the host's log handler
// also tells the test with 'w' when the worker is being stopped (the module's exit
// handler, where it waits for the worker's send).
// Exit code: 0 when the scenario ran to its end; 2 the module or an export is missing,
// 3 no control line, 4 ORQInit failed, 5 unknown scenario, 6 the test never answered.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ORQPort.h"
#include "common/Loopback.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

#if defined(ORQ_EXIT_HOST_LINKED)
void* LoadModule(const char*) { return reinterpret_cast<void*>(&ORQInit); }
void* FindExport(void*, const char* name) {
    if (std::strcmp(name, "ORQSetLogHandler") == 0) return reinterpret_cast<void*>(&ORQSetLogHandler);
    return std::strcmp(name, "ORQInit") == 0 ? reinterpret_cast<void*>(&ORQInit) : nullptr;
}
bool UnloadModule(void*) { return false; }  // a linked module stays to the end
#elif defined(_WIN32)
void* LoadModule(const char* path) { return reinterpret_cast<void*>(LoadLibraryA(path)); }
void* FindExport(void* module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}
bool UnloadModule(void* module) { return FreeLibrary(static_cast<HMODULE>(module)) != FALSE; }
#else
void* LoadModule(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void* FindExport(void* module, const char* name) { return dlsym(module, name); }
bool UnloadModule(void* module) { return dlclose(module) == 0; }
#endif

// The host's application object: a global that releases the manager when the C++
// run time destroys it at exit.
struct Application {
    ORQM::IORQManager* manager = nullptr;
    ~Application() {
        if (manager) {
            manager->Release();
            std::printf("released from a global destructor\n");
        }
    }
} g_application;

orqtest::SocketHandle g_control = orqtest::kNoSocket;

// The host's own exit work: it runs after the module's exit handlers and holds the
// exit there until the test has let the module's threads go on.
void HostExitWork() {
    orqtest::SendByte(g_control, 'x');
    if (orqtest::ReceiveByte(g_control, 30000) < 0) std::printf("no word from the test at exit\n");
    std::fflush(stdout);
}

// Passes every line on to standard output, as the default sink would, and says 'w'
// once the worker is being stopped.
void ORQ_CALL WatchTheStop(void*, int, const char* line) {
    static std::atomic<bool> told{false};
    std::printf("%s\n", line);
    if (std::strstr(line, "[INFO] Wait for evtTrack thread exit") && !told.exchange(true)) {
        orqtest::SendByte(g_control, 'w');
    }
}

void Commit(ORQM::IORQManager* manager, int count) {
    ORQM::IEvtCommit* events = manager->CreateEvtCommit();
    for (int i = 0; i < count; ++i) {
        events->SetValue("n", std::to_string(i).c_str());
        events->Commit(0);
    }
    events->Release();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::printf("usage: %s <module path> <scenario> [control port]\n", argv[0]);
        return 2;
    }
    const std::string scenario = argv[2];
    if (argc > 3) {
        g_control = orqtest::ConnectLoopback(std::atoi(argv[3]));
        if (g_control == orqtest::kNoSocket) return 3;
        std::atexit(HostExitWork);
    }
    void* module = LoadModule(argv[1]);
    if (!module) {
        std::printf("cannot load %s\n", argv[1]);
        return 2;
    }
    ORQInitFn init = nullptr;
    void* symbol = FindExport(module, "ORQInit");
    if (!symbol) return 2;
    std::memcpy(&init, &symbol, sizeof init);
    ORQM::IORQManager* manager = init("exit");
    if (!manager) return 4;
    std::setvbuf(stdout, nullptr, _IONBF, 0);

    if (scenario == "release-in-global-destructor") {
        Commit(manager, 3);  // held by the worker: the release sends them
        g_application.manager = manager;
        return 0;
    }
    if (scenario == "exit-during-send") {
        void* setHandler = FindExport(module, "ORQSetLogHandler");
        if (!setHandler) return 2;
        ORQSetLogHandlerFn setLogHandler = nullptr;
        std::memcpy(&setLogHandler, &setHandler, sizeof setLogHandler);
        setLogHandler(&WatchTheStop, nullptr);
        Commit(manager, 10);  // a full batch: the worker sends it at once
        if (orqtest::ReceiveByte(g_control, 30000) < 0) return 6;
        return 0;
    }
    if (scenario == "exit-during-exchange") {
        std::thread([manager] {
            ORQM::IDataAgent* member = manager->QueryMemberInfo(0);
            if (member) member->Release();
        }).detach();
        if (orqtest::ReceiveByte(g_control, 30000) < 0) return 6;
        return 0;
    }
    if (scenario == "release-and-unload") {
        Commit(manager, 3);
        manager->Release();
        if (!UnloadModule(module)) {
            std::printf("unload failed\n");
            return 1;
        }
        return 0;
    }
    return 5;
}
