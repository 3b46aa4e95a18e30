// Module-wide objects kept from first use until the module unloads.
#include "support/Lifetime.h"

#include <atomic>
#include <cstddef>

namespace ZelLib {

namespace {

// Only trivially destructible state here: it must outlast every object it releases,
// process exit included.
struct Release {
    void (*release)(void*);
    void* object;
};
constexpr size_t kMaxKept = 32;
Release g_kept[kMaxKept];
size_t g_keptCount = 0;
std::atomic_flag g_keptLock = ATOMIC_FLAG_INIT;
std::atomic<int> g_holds{0};
std::atomic<bool> g_released{false};
std::atomic<bool> g_threadsStopped{false};

class SpinGuard {
public:
    SpinGuard() {
        while (g_keptLock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~SpinGuard() { g_keptLock.clear(std::memory_order_release); }
};

}  // namespace

void AtModuleUnload(void (*release)(void*), void* object) {
    SpinGuard guard;
    // The module keeps a handful of objects; one past the table stays to the end of the
    // process rather than failing its owner.
    if (g_keptCount < kMaxKept) {
        g_kept[g_keptCount++] = Release{release, object};
    }
}

ModuleInUse::ModuleInUse() { g_holds.fetch_add(1); }
ModuleInUse::~ModuleInUse() { g_holds.fetch_sub(1); }

void ModuleUnloading(bool processExit) {
    if (processExit) {
        g_threadsStopped.store(true);
        return;
    }
    if (g_holds.load() > 0) {
        return;
    }
    g_released.store(true);
    for (;;) {
        Release next{nullptr, nullptr};
        {
            SpinGuard guard;
            if (g_keptCount == 0) {
                return;
            }
            next = g_kept[--g_keptCount];
        }
        next.release(next.object);
    }
}

bool ModuleStateReleased() { return g_released.load(); }

bool OtherThreadsStopped() { return g_threadsStopped.load(); }

}  // namespace ZelLib
