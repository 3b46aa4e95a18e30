// The DLL entry point. The loader lock is held here, so it does little: the module
// starts in ORQInit and ends when the host releases the manager. At detach it gives
// back the module-wide objects, except when the process is ending (lpReserved set):
// the system has then stopped every other thread wherever it was, perhaps inside a
// lock or an exchange, so nothing is joined, taken or freed.
#include <windows.h>

#include "support/Lifetime.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH) {
        ZelLib::ModuleUnloading(reserved != nullptr);
    }
    return TRUE;
}
