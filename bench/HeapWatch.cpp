// Heap accounting for the memory rows: this program's malloc family sits in front of
// the C library's, so what every library allocates (the JSON library, the C++
// runtime, the module's tree) is counted, chunk headers included. Counting costs one
// relaxed load per call while no watch runs.
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

#include "Bench.h"

extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* pointer);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

std::atomic<bool> g_watching{false};
std::atomic<long long> g_held{0};
std::atomic<long long> g_peak{0};

long long ChunkSize(void* pointer) { return static_cast<long long>(malloc_usable_size(pointer) + sizeof(size_t)); }

void Allocated(void* pointer) {
    if (!pointer || !g_watching.load(std::memory_order_relaxed)) return;
    const long long held = g_held.fetch_add(ChunkSize(pointer), std::memory_order_relaxed) + ChunkSize(pointer);
    long long peak = g_peak.load(std::memory_order_relaxed);
    while (held > peak && !g_peak.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
    }
}

void Released(void* pointer) {
    if (pointer && g_watching.load(std::memory_order_relaxed)) {
        g_held.fetch_sub(ChunkSize(pointer), std::memory_order_relaxed);
    }
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
    void* pointer = __libc_malloc(size);
    Allocated(pointer);
    return pointer;
}

void free(void* pointer) {
    Released(pointer);
    __libc_free(pointer);
}

void* calloc(size_t count, size_t size) {
    void* pointer = __libc_calloc(count, size);
    Allocated(pointer);
    return pointer;
}

void* realloc(void* pointer, size_t size) {
    // Counted as a release of the old chunk and a new allocation; a failed realloc
    // keeps the old chunk.
    const bool watching = g_watching.load(std::memory_order_relaxed);
    const long long before = pointer && watching ? ChunkSize(pointer) : 0;
    void* moved = __libc_realloc(pointer, size);
    if (watching && pointer && (moved || size == 0)) g_held.fetch_sub(before, std::memory_order_relaxed);
    Allocated(moved);
    return moved;
}

void* memalign(size_t alignment, size_t size) {
    void* pointer = __libc_memalign(alignment, size);
    Allocated(pointer);
    return pointer;
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
    void* pointer = __libc_memalign(alignment, size);
    if (!pointer) return ENOMEM;
    Allocated(pointer);
    *out = pointer;
    return 0;
}

}  // extern "C"

namespace orqbench {

void StartHeapWatch() {
    g_held.store(0);
    g_peak.store(0);
    g_watching.store(true);
}

size_t StopHeapWatch() {
    g_watching.store(false);
    return static_cast<size_t>(g_peak.load());
}

}  // namespace orqbench
