// The scratch allocator: every block is freed with the object, none before.
#include "support/ScratchAllocator.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/Text.h"

namespace ZelLib {

CZelGc::CZelGc() = default;

CZelGc::~CZelGc() {
    for (void* block : blocks_) {
        std::free(block);
    }
}

void* CZelGc::alloc(size_t size, bool /*flag*/) {
    void* block = std::malloc(size ? size : 1);
    if (!block) {
        return nullptr;
    }
    try {
        blocks_.push_back(block);
    } catch (...) {
        std::free(block);
        return nullptr;
    }
    return block;
}

char* CZelGc::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    char* out = static_cast<char*>(alloc(text.size() + 1, false));
    if (out) {
        std::memcpy(out, text.c_str(), text.size() + 1);
    }
    return out;
}

}  // namespace ZelLib
