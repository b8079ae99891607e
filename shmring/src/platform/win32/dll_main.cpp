// The Windows loader's entry point of shmring.dll: the library's own entry,
// which does nothing and reports success for every reason.
#include <windows.h>

#include "shmring/about.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    return shmring_DllEntryPoint(instance, reason, reserved) ? TRUE : FALSE;
}
