// The Windows loader's entry point of shmlisten.dll: the library's own
// entry, which does nothing and reports success for every reason.
#include <windows.h>

extern "C" int shmlisten_DllEntryPoint(void*, unsigned long, void*);

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    return shmlisten_DllEntryPoint(instance, reason, reserved) ? TRUE : FALSE;
}
