// The file test the trace switch reads: does a path name an existing file.
#pragma once

namespace ZelLib {

bool is_file_exists(const char* path);

}  // namespace ZelLib
