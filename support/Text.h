// Text shared by every layer: printf-style formatting into a string, names compared
// as the service compares them, percent-encoding for URL pieces, and JSON written and
// read the one way the module writes and reads it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Json {
class Value;
}

namespace ZelLib {

// What vsnprintf would write, whatever its length; empty for a null format or one
// vsnprintf refuses. `args` is read once more than its copy, so pass it unused.
std::string FormatV(const char* format, va_list args);

// Names of the service's JSON members and of result paths compare ignoring ASCII
// letter case.
bool SameNameIgnoringCase(const char* a, size_t aLength, const char* b, size_t bLength);
bool SameNameIgnoringCase(const std::string& a, const char* b);
// Every byte but ASCII letters, digits and "-._~" becomes "%XX" (upper-case hex).
std::string PercentEncode(const std::string& value);
// Compact JSON text followed by one line feed: how every request body, event batch and
// token text is written.
std::string WriteCompactJson(const Json::Value& value);
// Reads one JSON value, nested at most `depthLimit` deep; false for text that cannot
// be read, whatever the reader throws (a nesting past the limit, among others).
bool ReadJson(const std::string& text, Json::Value& root, uint32_t depthLimit);
// Text from outside (a service's message) made fit for one log line: control bytes
// and backslashes escaped as \xHH and \\, at most `limit` bytes of the input kept, a cut
// marked with "...".
std::string LogSafe(const std::string& text, size_t limit = 512);

}  // namespace ZelLib
