// The thread's stack is reserved at the size asked for and committed page by page as
// it grows; the lowest committed page after the body has run is how far it went.
#include <windows.h>
#include <process.h>

#include <cstdint>

#include "common/SmallStack.h"

namespace orqtest {

namespace {

struct Start {
    const std::function<void()>* body;
    size_t used;
};

unsigned __stdcall Run(void* context) {
    Start* start = static_cast<Start*>(context);
    (*start->body)();
    const NT_TIB* tib = reinterpret_cast<const NT_TIB*>(NtCurrentTeb());
    start->used = static_cast<size_t>(reinterpret_cast<uintptr_t>(tib->StackBase) -
                                      reinterpret_cast<uintptr_t>(tib->StackLimit));
    return 0;
}

}  // namespace

bool RunOnSmallStack(size_t bytes, const std::function<void()>& body, size_t* usedBytes) {
    Start start{&body, 0};
    const uintptr_t handle =
        _beginthreadex(nullptr, static_cast<unsigned>(bytes), &Run, &start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == 0) return false;
    WaitForSingleObject(reinterpret_cast<HANDLE>(handle), INFINITE);
    CloseHandle(reinterpret_cast<HANDLE>(handle));
    if (usedBytes) *usedBytes = start.used;
    return true;
}

}  // namespace orqtest
