// The scratch allocator: blocks and formatted texts that live as long as the object.
// A CZelGc belongs to the thread that made it.
#pragma once

#include <cstddef>
#include <vector>

namespace ZelLib {

// Scratch allocator: what alloc and printf hand out lives until the object dies.
class CZelGc {
public:
    CZelGc();
    virtual ~CZelGc();
    CZelGc(const CZelGc&) = delete;
    CZelGc& operator=(const CZelGc&) = delete;

    // Null when the block cannot be had. The flag is unused; pass false.
    void* alloc(size_t size, bool flag);
    char* printf(const char* format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;

private:
    std::vector<void*> blocks_;
};

}  // namespace ZelLib
