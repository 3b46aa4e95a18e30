// The text codecs: base64 (lines of 76 characters) and UTF-8 <-> UTF-16.
#pragma once

#include <cstdint>
#include <string>

namespace ZelLib {

std::string Base64Encode(const void* data, int32_t length);
std::string Base64Decode(const char* text, int32_t length, int32_t* count);

std::u16string Utf8ToWide(const char* text);
std::string WideToUtf8(const char16_t* text);

}  // namespace ZelLib
