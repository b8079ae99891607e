// The Windows side of the listener tests: a fresh folder for ring files per
// test, and a role of the test program run in another process (a copy of
// this program started with "--role NAME RING").
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <string>

namespace listener_test {

// Makes the folder and points SHMRING_DIR at it (the roles inherit it).
inline std::string make_ring_dir() {
    static int serial = 0;
    auto dir = std::filesystem::temp_directory_path() /
               ("shmlisten-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(++serial));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (!std::filesystem::create_directories(dir, ec)) return {};
    std::string path = dir.generic_string();
    _putenv_s("SHMRING_DIR", path.c_str());
    return path;
}

// Runs the role `name` on `ring` in a copy of this program; its exit status.
inline int run_role(int (*)(const char*), const char* name, const std::string& ring) {
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string cmd = std::string("\"") + self + "\" --role " + name + " " + ring;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
        return -1;
    }
    CloseHandle(pi.hThread);
    DWORD code = 99;
    if (WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0) {
        GetExitCodeProcess(pi.hProcess, &code);
    }
    CloseHandle(pi.hProcess);
    return int(code);
}

// This program was started as a role: "--role NAME RING".
inline bool started_as_role(int argc, char** argv) {
    return argc == 4 && std::string(argv[1]) == "--role";
}

}  // namespace listener_test
