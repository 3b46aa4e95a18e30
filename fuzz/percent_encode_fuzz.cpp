// Percent-encoding of values placed in URL paths and queries: only unreserved
// characters and "%XX" with upper-case hex come out, and decoding gives the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "support/Text.h"

namespace {

bool Unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lower-case hex is not what the encoder writes
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orqfuzz::Quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string value(reinterpret_cast<const char*>(data), size);
    const std::string out = ZelLib::PercentEncode(value);
    std::string decoded;
    for (size_t i = 0; i < out.size();) {
        const unsigned char c = static_cast<unsigned char>(out[i]);
        if (c == '%') {
            ORQ_FUZZ_CHECK(i + 2 < out.size());
            const int hi = HexValue(out[i + 1]);
            const int lo = HexValue(out[i + 2]);
            ORQ_FUZZ_CHECK(hi >= 0 && lo >= 0);
            const unsigned char byte = static_cast<unsigned char>(hi * 16 + lo);
            ORQ_FUZZ_CHECK(!Unreserved(byte));  // an unreserved byte is never escaped
            decoded.push_back(static_cast<char>(byte));
            i += 3;
        } else {
            ORQ_FUZZ_CHECK(Unreserved(c));
            decoded.push_back(static_cast<char>(c));
            ++i;
        }
    }
    ORQ_FUZZ_CHECK(decoded == value);
    return 0;
}
