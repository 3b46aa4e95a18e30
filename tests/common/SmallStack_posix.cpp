// The stack is memory of our own, filled with a pattern before the thread starts,
// with an inaccessible page below it: an overflow faults there instead of writing
// over other memory, and the deepest byte no longer holding the pattern is how far
// the thread went.
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "common/SmallStack.h"

namespace orqtest {

namespace {

constexpr unsigned char kPattern = 0xA5;

void* Run(void* body) {
    (*static_cast<const std::function<void()>*>(body))();
    return nullptr;
}

}  // namespace

bool RunOnSmallStack(size_t bytes, const std::function<void()>& body, size_t* usedBytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    bytes = (bytes * kSanitizedStackFactor + page - 1) / page * page;
    void* region = mmap(nullptr, bytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) return false;
    unsigned char* stack = static_cast<unsigned char*>(region) + page;
    mprotect(region, page, PROT_NONE);
    std::memset(stack, kPattern, bytes);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack, bytes);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attr, &Run, const_cast<std::function<void()>*>(&body)) == 0;
    pthread_attr_destroy(&attr);
    if (started) {
        pthread_join(thread, nullptr);
        size_t untouched = 0;
        while (untouched < bytes && stack[untouched] == kPattern) ++untouched;
        if (usedBytes) *usedBytes = bytes - untouched;
    }
    munmap(region, bytes + page);
    return started;
}

}  // namespace orqtest
