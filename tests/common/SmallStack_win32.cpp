// Windows gives a thread the stack reserved for it, but Wine gives every thread at
// least 1 MiB: whatever lies past the size asked for is taken up before the body runs,
// so the body has that size on both, and a call that needs more faults on both. How
// much the body used is found as on POSIX: the stack below is filled with a pattern
// first (by a frame of its own, which commits the pages in order), and the deepest
// byte no longer holding it is how far the body went.
#include <malloc.h>
#include <windows.h>
#include <process.h>

#include <cstdint>

#include "common/SmallStack.h"

namespace orqtest {

namespace {

constexpr unsigned char kPattern = 0xA5;
// What stays below the body's room: the guard pages and the room Windows keeps for
// handling an overflow.
constexpr size_t kBottomRoom = 16 * 1024;
// The thread's own frames above the body's room.
constexpr size_t kTopRoom = 4 * 1024;

struct Start {
    const std::function<void()>* body;
    size_t bytes;
    unsigned char* painted;
    size_t paintedBytes;
    size_t used;
};

uintptr_t StackLow() {
    using Limits = VOID(WINAPI*)(PULONG_PTR, PULONG_PTR);
    const auto limits = reinterpret_cast<Limits>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetCurrentThreadStackLimits")));
    ULONG_PTR low = 0, high = 0;
    if (limits) limits(&low, &high);
    return low;
}

__attribute__((noinline)) void Paint(Start* start, size_t bytes) {
    // Written through volatile, from the top down: the compiler would drop stores to
    // memory that dies with this frame.
    volatile unsigned char* area = static_cast<unsigned char*>(alloca(bytes));
    for (size_t i = bytes; i-- > 0;) area[i] = kPattern;
    start->painted = const_cast<unsigned char*>(area);
    start->paintedBytes = bytes;
}

__attribute__((noinline)) void RunBody(Start* start) { (*start->body)(); }

__attribute__((noinline)) void Measured(Start* start) {
    Paint(start, start->bytes - kTopRoom);
    RunBody(start);
    size_t untouched = 0;
    const volatile unsigned char* painted = start->painted;
    while (untouched < start->paintedBytes && painted[untouched] == kPattern) ++untouched;
    start->used = start->paintedBytes - untouched;
}

unsigned __stdcall Run(void* context) {
    Start* start = static_cast<Start*>(context);
    const uintptr_t low = StackLow();
    const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const size_t room = low && here > low + kBottomRoom ? here - low - kBottomRoom : 0;
    if (room > start->bytes) {
        volatile unsigned char* excess = static_cast<unsigned char*>(alloca(room - start->bytes));
        excess[0] = 0;
    }
    Measured(start);
    return 0;
}

}  // namespace

bool RunOnSmallStack(size_t bytes, const std::function<void()>& body, size_t* usedBytes) {
    Start start{&body, bytes * kSanitizedStackFactor, nullptr, 0, 0};
    const uintptr_t handle = _beginthreadex(nullptr, static_cast<unsigned>(start.bytes + kBottomRoom + kTopRoom), &Run,
                                            &start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == 0) return false;
    WaitForSingleObject(reinterpret_cast<HANDLE>(handle), INFINITE);
    CloseHandle(reinterpret_cast<HANDLE>(handle));
    if (usedBytes) *usedBytes = start.used;
    return true;
}

}  // namespace orqtest
