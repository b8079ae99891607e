// The Win32 calls with which the Win32 backend creates or opens a ring file,
// a mutex or an event: one table of function pointers, the real calls by
// default. Everything in platform_win32.cpp that opens, sizes, maps, locks,
// closes or deletes on the way to a mapped file or a named object goes
// through it, so a test can replace one entry to make that call fail on
// purpose and check the error and what is left behind (after SQLite's
// replaceable system calls; platform/linux/system_calls.h is the same table
// for the Linux backend). Each entry has the type of the call it stands
// for. Only tests replace entries, and only while no other thread uses the
// layer.
#pragma once

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace shmring::platform {

struct SystemCalls {
    // The backing file.
    decltype(&::CreateFileA) CreateFileA;
    decltype(&::GetFileSizeEx) GetFileSizeEx;
    decltype(&::DeleteFileA) DeleteFileA;
    // Its mapping and view.
    decltype(&::CreateFileMappingA) CreateFileMappingA;
    decltype(&::MapViewOfFile) MapViewOfFile;
    decltype(&::UnmapViewOfFile) UnmapViewOfFile;
    decltype(&::VirtualQuery) VirtualQuery;
    // Named mutexes (also the creation lock of a file) and events.
    decltype(&::CreateMutexA) CreateMutexA;
    decltype(&::WaitForSingleObject) WaitForSingleObject;
    decltype(&::ReleaseMutex) ReleaseMutex;
    decltype(&::OpenEventA) OpenEventA;
    decltype(&::CreateEventA) CreateEventA;
    decltype(&::CloseHandle) CloseHandle;
};

// The table in use.
SystemCalls& system_calls();
// The real calls, to put an entry back.
const SystemCalls& real_system_calls();

}  // namespace shmring::platform
