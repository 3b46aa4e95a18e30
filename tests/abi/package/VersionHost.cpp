// Checks the installed header's version macros against the version its package
// reports (EXPECTED_*, given by whoever builds this: the CMake package's version file
// or pkg-config --modversion), then calls the module it linked.
#include <ORQPort.h>

#include <cstdio>
#include <cstring>

#if !defined(EXPECTED_MAJOR) || !defined(EXPECTED_MINOR) || !defined(EXPECTED_PATCH) || !defined(EXPECTED_TEXT)
#error "build with EXPECTED_MAJOR, EXPECTED_MINOR, EXPECTED_PATCH and EXPECTED_TEXT"
#endif

static_assert(ORQPORT_VERSION_MAJOR == EXPECTED_MAJOR, "header major version differs from the package's");
static_assert(ORQPORT_VERSION_MINOR == EXPECTED_MINOR, "header minor version differs from the package's");
static_assert(ORQPORT_VERSION_PATCH == EXPECTED_PATCH, "header patch version differs from the package's");
static_assert(ORQPORT_VERSION == ORQPORT_MAKE_VERSION(EXPECTED_MAJOR, EXPECTED_MINOR, EXPECTED_PATCH),
              "combined version number differs from the package's");

int main() {
    if (std::strcmp(ORQPORT_VERSION_STRING, EXPECTED_TEXT) != 0) {
        std::printf("ORQPORT_VERSION_STRING is %s, the package says %s\n", ORQPORT_VERSION_STRING, EXPECTED_TEXT);
        return 1;
    }
    const char* module = ORQGetVersion();
    if (!module || std::strncmp(module, "ORQPort ", 8) != 0) {
        std::printf("the linked module's ORQGetVersion is not the module's\n");
        return 1;
    }
    std::printf("header version %s (%d), module: %s\n", ORQPORT_VERSION_STRING, ORQPORT_VERSION, module);
    return 0;
}
