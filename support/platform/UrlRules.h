// The URL splitter's rules that need nothing from the system, built on every platform:
// the whole splitter where the system offers none, and the checks the system's
// cracker is not trusted with where it does. Every text is UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/platform/Platform.h"

namespace ZelLib {
namespace platform {

// Splits "scheme://[user[:password]@]host[:port][/path][?query|#fragment]" the way the
// system's URL cracker reports it: the scheme in lower case, the path keeping its
// escapes, the extra part starting with its "?" or "#", the port defaulted by scheme.
// Same contract as SplitUrl.
bool SplitUrlByRules(const std::string& url, UrlComponents& out);

// The port as written in the authority of `url`. True when none is written or it is a
// port number; `port` then holds it, or 0 when none is written.
bool WrittenPort(const std::string& url, uint16_t& port);

// How many UTF-16 units the UTF-8 `text` takes, the measure of kUrlComponentMax.
size_t Utf16Units(const std::string& text);

}  // namespace platform
}  // namespace ZelLib
