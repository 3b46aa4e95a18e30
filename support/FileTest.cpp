// The file test, answered by the platform layer.
#include "support/FileTest.h"

#include "support/platform/Platform.h"

namespace ZelLib {

bool is_file_exists(const char* path) { return platform::FileExists(path); }

}  // namespace ZelLib
