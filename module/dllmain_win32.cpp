// The DLL entry point. The loader lock is held here, so it does no work: the
// module starts in ORQInit and ends when the host releases the manager.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
