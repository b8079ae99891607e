// The Linux side of the listener tests: a fresh folder for ring files per
// test, and a role of the test program run in another process (a forked
// child that ends with the role's result).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace listener_test {

// Makes the folder and points SHMRING_DIR at it; the path, or "" on failure.
inline std::string make_ring_dir() {
    char tmpl[] = "/dev/shm/shmlisten-test-XXXXXX";
    if (!mkdtemp(tmpl)) return {};
    setenv("SHMRING_DIR", tmpl, 1);
    return tmpl;
}

// Runs role(ring) in another process; its exit status (-1: not started).
inline int run_role(int (*role)(const char*), const char*, const std::string& ring) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) _exit(role(ring.c_str()));
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// This program started as a role (Windows only; a forked child never is).
inline bool started_as_role(int, char**) {
    return false;
}

}  // namespace listener_test
