// A minimal host: loads the module by path and reaches its exports the way the
// product's host does, by name for ORQInit/ORQGetVersion and by ordinal only for
// the device key. Exit code 0 when every check holds.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "ORQPortVersion.h"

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
    if (VerQueryValueA(block.data(), "\\StringFileInfo\\040904b0\\FileVersion", &value, &length) && length > 0) {
        const char* text = static_cast<const char*>(value);
        std::printf("FileVersion: %s\n", text);
        Check(std::strcmp(text, ORQPORT_VERSION_STRING) == 0, "FileVersion text is ORQPORT_VERSION_STRING");
    } else {
        Check(false, "the version resource has a FileVersion text");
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
