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
// token text is written. Throws std::bad_alloc when the text cannot be held whole, so
// that no text cut short is ever sent or kept as if it were the value.
std::string WriteCompactJson(const Json::Value& value);
// Outside text (a body, a key, a service's message, a host's text, a URL) fit to be
// put into a log line: line feed, carriage return and tab as \n \r \t, every other
// control character (C0, DEL, C1, the Unicode line and paragraph separators) and every
// byte that is not part of valid UTF-8 as \xNN (upper-case hex), and a backslash as
// \\, so that the text cannot forge an escape; valid UTF-8 is kept. At most `limit`
// bytes of the result come from the text, cut before an escape or a character that
// would pass the limit; what is cut is replaced by "...(N bytes)", N the length of the
// whole text.
std::string LogSafe(const std::string& text, size_t limit = 512);
// As LogSafe, but a backslash stays as it is: the logger's own pass over a whole line,
// whose outside parts went through LogSafe already.
std::string EscapeControls(const std::string& text, size_t limit);
// Reads one JSON value, nested at most `depthLimit` deep; false for text that cannot
// be read, whatever the reader throws (a nesting past the limit, among others).
bool ReadJson(const std::string& text, Json::Value& root, uint32_t depthLimit);

}  // namespace ZelLib
