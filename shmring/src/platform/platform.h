// The narrow table of operating-system services the ring needs: a named,
// file-backed mapping; named mutexes with a timed wait whose dead holder
// hands them on; named manual-reset events. Shaped after the Win32 calls
// the ring was designed around. One backend per platform, each in its own
// folder (linux/: files, robust pthread mutexes and futexes; win32/: the
// real kernel objects), chosen by shmring/CMakeLists.txt; what the backends
// share (the folder rule, object names, the C wrappers) is in common.cpp.
// Errors are return values; the OS error is kept in the message text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "shmring/platform.h"

namespace shmring::platform {

using Handle = shmring_handle;

constexpr uint32_t kInfinite = SHMRING_INFINITE;
enum WaitResult : int {
    kWaitObject0 = SHMRING_WAIT_OBJECT_0,
    kWaitAbandoned = SHMRING_WAIT_ABANDONED,
    kWaitTimeout = SHMRING_WAIT_TIMEOUT,
    kWaitFailed = SHMRING_WAIT_FAILED,
};

// Directory that holds ring files and named objects: $SHMRING_DIR when set
// and not empty, else the platform's default (Linux: /dev/shm/shmring-UID,
// made with mode 0700 and checked for its owner before every use; Windows:
// "C:"). Read on every call so tests can switch it. (common.cpp)
std::string object_dir();
bool object_dir_from_environment();
// The platform's default folder (backend).
std::string default_object_dir();

// How the kernel objects of a ring are named on this platform, one value
// per backend (see region.h for the names each kind gets):
//   mutex: ring + mutex_suffix
//   Protect event: protect_prefix + ring + protect_suffix
//   tail event i: ring + tail_infix + i
//   InitEvent(ring): ring + named_event_suffix
struct ObjectNames {
    const char* mutex_suffix;
    const char* protect_prefix;
    const char* protect_suffix;
    const char* tail_infix;
    const char* named_event_suffix;
};
extern const ObjectNames kObjectNames;

// Whether a file exists at `path` (a symbolic link counts as existing
// where the platform has them; it is not followed).
bool file_exists(const std::string& path);

// A mapped backing file. `opened` is false when this call created the file.
struct MappedFile {
    uint8_t* view = nullptr;
    size_t size = 0;
    bool opened = false;
};

// Fills a newly created file before anybody else can see it.
using FileInit = void (*)(uint8_t* view, size_t size, void* ctx);

// Creates the file `path` with `create_size` bytes (zeroed, then passed to
// `init`) unless a file of that name exists; otherwise opens the existing
// file and maps all of it. A new file becomes visible under its name only
// once it is complete, so "the file exists" decides create versus attach.
// create_size 0 means "attach only". Refuses symbolic links and files of
// another user. On failure returns false and describes why in *error.
bool map_named_file(const std::string& path, size_t create_size, FileInit init, void* ctx,
                    MappedFile* out, std::string* error);
void unmap_file(MappedFile* file);

// Named mutex: opened if it exists, created otherwise. Null on failure.
Handle create_mutex(const std::string& name, std::string* error);
bool release_mutex(Handle mutex);

// Named manual-reset event, initially non-signalled when created; a name
// that no process holds open any more starts afresh. Null on failure.
Handle open_event(const std::string& name, std::string* error);
bool set_event(Handle event);
bool reset_event(Handle event);

// The failure reason of a call whose interface has no room for it: kept
// per thread for shmring_last_error (common.cpp), cut to 1023 bytes.
void keep_last_error(const std::string& error);
const char* last_error();

// Waits for an event to be signalled or a mutex to be obtained.
WaitResult wait(Handle object, uint32_t timeout_ms);
void close_handle(Handle object);
void sleep_ms(uint32_t ms);

}  // namespace shmring::platform
