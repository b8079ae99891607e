// The file layer of the exchange files on Windows (the C runtime and Win32):
// a plain open of the input, exclusive creation of the result's temporary
// file, commit and MoveFileEx.
#include "io/files.h"

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/temp_names.h"

open_input_status open_regular_input(const char* path, std::FILE** out) {
    // Windows has no FIFOs at a file name; a directory cannot be opened.
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return open_input_status::cannot_open;
    struct stat st {};
    if (fstat(_fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        const bool dir = S_ISDIR(st.st_mode);
        std::fclose(f);
        return dir ? open_input_status::directory : open_input_status::not_regular;
    }
    *out = f;
    return open_input_status::ok;
}

std::FILE* create_file_beside(const char* path, std::string* temp_path) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string name = temp_name(path, static_cast<long>(_getpid()), attempt);
        const int fd =
            _open(name.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return nullptr;
        }
        std::FILE* f = _fdopen(fd, "wb");
        if (f == nullptr) {
            _close(fd);
            _unlink(name.c_str());
            return nullptr;
        }
        *temp_path = name;
        return f;
    }
    return nullptr;
}

bool flush_and_close(std::FILE* f) {
    bool ok = std::fflush(f) == 0;
    ok = _commit(_fileno(f)) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    return ok;
}

bool replace_file(const char* from, const char* to) {
    // The C runtime's rename refuses an existing target; MoveFileEx replaces it.
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}
