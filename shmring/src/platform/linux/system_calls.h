// The system calls with which the Linux backend creates or opens a file:
// one table of function pointers, the real calls by default. Everything in
// platform_linux.cpp that opens, sizes, maps, links or locks a file goes
// through it, so a test can replace one entry to make that call fail on
// purpose and check the error and what is left behind (after SQLite's
// replaceable system calls). Only tests replace entries, and only while no
// other thread uses the layer.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace shmring::platform {

struct SystemCalls {
    int (*open)(const char* path, int flags, ...);
    int (*close)(int fd);
    int (*fstat)(int fd, struct stat* st);
    int (*mkostemp)(char* path_template, int flags);
    int (*ftruncate)(int fd, off_t length);
    void* (*mmap)(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
    int (*munmap)(void* addr, size_t length);
    int (*link)(const char* from, const char* to);
    int (*unlink)(const char* path);
    int (*flock)(int fd, int operation);
};

// The table in use.
SystemCalls& system_calls();
// The real calls, to put an entry back.
const SystemCalls& real_system_calls();

}  // namespace shmring::platform
