// What a header's text may hold to go out as one line.
#pragma once

#include <string>

namespace ORQM {

// The library writes each header as "name: value" and a line end, taking both texts
// as C strings: a CR or LF would end the line early and start a header of the
// peer's choosing, a NUL would cut the text short.
inline bool FitsOneHeaderLine(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

}  // namespace ORQM
