// The start-up banner on Linux: standard output is held in a memory file
// (memfd) while the clock is measured on a thread of its own.
#include "platform/startup_banner.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "platform/cpu.h"

namespace {

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Copies the whole of file `from` (from its start) to `to`.
void copy_file(int from, int to) {
    if (lseek(from, 0, SEEK_SET) != 0) return;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (!write_all(to, buffer, static_cast<size_t>(n))) return;
    }
}

}  // namespace

void startup_banner::start() {
    const int32_t code = processor_code();
    // No line to print: no measurement and nothing to hold back.
    if (processor_banner_format(code) == nullptr) return;
    std::fflush(stdout);
    held_fd_ = memfd_create("embedder-output", MFD_CLOEXEC);
    saved_fd_ = held_fd_ >= 0 ? fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3) : -1;
    if (held_fd_ < 0 || saved_fd_ < 0 || dup2(held_fd_, STDOUT_FILENO) < 0) {
        if (held_fd_ >= 0) close(held_fd_);
        if (saved_fd_ >= 0) close(saved_fd_);
        held_fd_ = saved_fd_ = -1;
        write_processor_banner();
        return;
    }
    try {
        measuring_ = std::thread([this, code] { release(processor_banner_line(code)); });
    } catch (const std::system_error&) {
        release(processor_banner_line(code));
    }
}

void startup_banner::release(const std::string& line) {
    // Under the stream's lock, so no line of the program is written half to
    // the memory file and half to the real output.
    flockfile(stdout);
    std::fflush(stdout);
    write_all(saved_fd_, line.data(), line.size());
    copy_file(held_fd_, saved_fd_);
    dup2(saved_fd_, STDOUT_FILENO);
    close(saved_fd_);
    close(held_fd_);
    saved_fd_ = held_fd_ = -1;
    funlockfile(stdout);
}

void startup_banner::finish() {
    if (measuring_.joinable()) measuring_.join();
}
