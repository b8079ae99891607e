// The file layer of the exchange files on Linux (POSIX): non-blocking open
// of the input, exclusive creation of the result's temporary file, fsync and
// rename.
#include "io/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/temp_names.h"

open_input_status open_regular_input(const char* path, std::FILE** out) {
    // Non-blocking, so that a FIFO with no writer cannot hold the open.
    int fd;
    do {
        fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return open_input_status::cannot_open;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        close(fd);
        return open_input_status::cannot_open;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return S_ISDIR(st.st_mode) ? open_input_status::directory : open_input_status::not_regular;
    }
    // A regular file: ordinary blocking reads from here on.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::FILE* f = fdopen(fd, "rb");
    if (f == nullptr) {
        close(fd);
        return open_input_status::cannot_open;
    }
    *out = f;
    return open_input_status::ok;
}

std::FILE* create_file_beside(const char* path, std::string* temp_path) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string name = temp_name(path, static_cast<long>(getpid()), attempt);
        // O_EXCL: a new file only, never an existing one or a link's target.
        // Mode 0666 less the umask, as fopen would create the result.
        int fd;
        do {
            fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return nullptr;
        }
        std::FILE* f = fdopen(fd, "wb");
        if (f == nullptr) {
            close(fd);
            unlink(name.c_str());
            return nullptr;
        }
        *temp_path = name;
        return f;
    }
    return nullptr;
}

bool flush_and_close(std::FILE* f) {
    bool ok = std::fflush(f) == 0;
    ok = fsync(fileno(f)) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    return ok;
}

bool replace_file(const char* from, const char* to) {
    return std::rename(from, to) == 0;
}
