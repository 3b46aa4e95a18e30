// A minimal host: loads the module by path and reaches its exports the way the
// product's host does, by name for ORQInit/ORQGetVersion and by ordinal only for
// the device key. Exit code 0 when every check holds.
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

using TextFn = const char*(__cdecl*)();
using InitFn = void*(__cdecl*)(const char*);

int g_failures = 0;

void Check(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok  " : "FAIL", what);
    if (!ok) {
        ++g_failures;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: win32host path\\to\\ORQPort.dll\n");
        return 2;
    }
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
    // Unloading while nothing was started must be clean as well.
    Check(FreeLibrary(module) != FALSE, "FreeLibrary");
    std::printf("%d failure(s)\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}
