// Win32 backend of the named-object layer: the real kernel objects.
//
// - A ring's backing file is created with CreateFileA (CREATE_NEW; when that
//   fails, the existing file is opened with OPEN_EXISTING) and mapped through
//   a file mapping named after the path (CreateFileMappingA, MapViewOfFile),
//   so every process that maps the path shares the same bytes.
// - Mutexes are named Win32 mutexes; WaitForSingleObject reports a holder
//   that died as WAIT_ABANDONED, and the waiter then holds the mutex.
// - Events are named manual-reset events (OpenEventA, else CreateEventA).
// A handle of this layer is the Win32 HANDLE itself, so callers may pass
// what Event() returns to any Win32 wait.
//
// Creating a file and writing its first contents are two steps on Win32, so
// creators and attachers of one path meet in a short-lived named mutex
// (mapping name + ".init"): an attacher never sees a half-written header.
//
// The calls that create or open a file, a mutex or an event go through the
// table of system_calls.h, so tests can make each of them fail.
#include "platform/platform.h"
#include "platform/win32/system_calls.h"

#include <sys/stat.h>

namespace shmring::platform {

namespace {
const SystemCalls kRealSystemCalls = {
    ::CreateFileA,     ::GetFileSizeEx, ::DeleteFileA,  ::CreateFileMappingA,  ::MapViewOfFile,
    ::UnmapViewOfFile, ::VirtualQuery,  ::CreateMutexA, ::WaitForSingleObject, ::ReleaseMutex,
    ::OpenEventA,      ::CreateEventA,  ::CloseHandle};
SystemCalls g_system_calls = kRealSystemCalls;
}  // namespace

SystemCalls& system_calls() {
    return g_system_calls;
}

const SystemCalls& real_system_calls() {
    return kRealSystemCalls;
}

}  // namespace shmring::platform

namespace {

shmring::platform::SystemCalls& sys() {
    return shmring::platform::system_calls();
}

HANDLE native(shmring::platform::Handle h) {
    return reinterpret_cast<HANDLE>(h);
}

shmring::platform::Handle wrap(HANDLE h) {
    return reinterpret_cast<shmring::platform::Handle>(h);
}

std::string error_text(const std::string& what, DWORD code) {
    char text[256] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) {
        text[--n] = '\0';
    }
    return what + ": " + (n ? std::string(text) : "error " + std::to_string(code));
}

std::string last_error_text(const std::string& what) {
    return error_text(what, GetLastError());
}

// Kernel object names may not contain a backslash; the design's names
// ("C:/" + N + ".mmf") use forward slashes, and so do we for any folder.
std::string object_name_of_path(const std::string& path) {
    std::string name = path;
    for (char& c : name) {
        if (c == '\\') c = '/';
    }
    return name;
}

// Holds the creation lock of one path for a scope.
class InitLock {
  public:
    explicit InitLock(const std::string& mapping_name) {
        mutex_ = sys().CreateMutexA(nullptr, FALSE, (mapping_name + ".init").c_str());
        if (mutex_) {
            // Abandoned: a creator died half-way; the header check above
            // this layer refuses what it left.
            DWORD r = sys().WaitForSingleObject(mutex_, 10000);
            held_ = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
        }
    }
    ~InitLock() {
        if (held_) sys().ReleaseMutex(mutex_);
        if (mutex_) sys().CloseHandle(mutex_);
    }
    InitLock(const InitLock&) = delete;
    InitLock& operator=(const InitLock&) = delete;
    bool held() const { return held_; }

  private:
    HANDLE mutex_ = nullptr;
    bool held_ = false;
};

}  // namespace

namespace shmring::platform {

// The names every program of a ring uses: the mutex N, the Protect event
// "Protect" + N and the tail events N0..N7.
const ObjectNames kObjectNames = {"", "Protect", "", "", ""};

std::string default_object_dir() {
    return "C:";
}

// No symbolic links to step around.
bool file_exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

bool map_named_file(const std::string& path, size_t create_size, FileInit init, void* ctx,
                    MappedFile* out, std::string* error) {
    const std::string mapping_name = object_name_of_path(path);
    InitLock lock(mapping_name);
    if (!lock.held()) {
        *error = last_error_text("cannot lock " + path + " for creation");
        return false;
    }
    bool created = false;
    HANDLE file = INVALID_HANDLE_VALUE;
    if (create_size > 0) {
        file = sys().CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        created = file != INVALID_HANDLE_VALUE;
    }
    if (!created) {
        file = sys().CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_TEMPORARY, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            *error = last_error_text("cannot open " + path);
            return false;
        }
        LARGE_INTEGER existing{};
        if (!sys().GetFileSizeEx(file, &existing) || existing.QuadPart <= 0) {
            *error = path + " is empty";
            sys().CloseHandle(file);
            return false;
        }
    }
    // A mapping larger than the new, empty file extends it with zeros; 0
    // maps an existing file whole.
    const uint64_t map_size = created ? uint64_t{create_size} : 0;
    HANDLE mapping =
        sys().CreateFileMappingA(file, nullptr, PAGE_READWRITE, static_cast<DWORD>(map_size >> 32),
                                 static_cast<DWORD>(map_size & 0xFFFFFFFFu), mapping_name.c_str());
    if (!mapping) {
        *error = last_error_text("cannot map " + path);
        sys().CloseHandle(file);
        if (created) sys().DeleteFileA(path.c_str());
        return false;
    }
    void* view = sys().MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(map_size));
    // The reason of a failure is taken at once: the calls below may
    // overwrite the thread's last error.
    DWORD view_error = view ? ERROR_SUCCESS : GetLastError();
    LARGE_INTEGER size{};
    bool sized = view && sys().GetFileSizeEx(file, &size) != 0;
    if (view && !sized) view_error = GetLastError();
    // The view keeps the mapping, and the mapping the file, for as long as
    // it is mapped; the handles are not needed any more.
    sys().CloseHandle(mapping);
    sys().CloseHandle(file);
    if (!view || !sized) {
        *error = error_text("cannot map a view of " + path, view_error);
        if (view) sys().UnmapViewOfFile(view);
        if (created) sys().DeleteFileA(path.c_str());
        return false;
    }
    // A mapping of that name made by another process may be smaller than
    // the file only if the file grew behind it; map what both agree on.
    MEMORY_BASIC_INFORMATION info{};
    size_t mapped = static_cast<size_t>(size.QuadPart);
    if (sys().VirtualQuery(view, &info, sizeof info) && info.RegionSize < mapped) {
        mapped = info.RegionSize;
    }
    if (created && init) init(static_cast<uint8_t*>(view), mapped, ctx);
    *out = MappedFile{static_cast<uint8_t*>(view), mapped, !created};
    return true;
}

void unmap_file(MappedFile* file) {
    if (file && file->view) UnmapViewOfFile(file->view);
    if (file) *file = MappedFile{};
}

Handle create_mutex(const std::string& name, std::string* error) {
    if (name.empty()) {
        *error = "a mutex needs a name";
        return nullptr;
    }
    HANDLE h = sys().CreateMutexA(nullptr, FALSE, name.c_str());
    if (!h) *error = last_error_text("cannot open or create the mutex " + name);
    return wrap(h);
}

bool release_mutex(Handle mutex) {
    return mutex && ReleaseMutex(native(mutex)) != 0;
}

Handle open_event(const std::string& name, std::string* error) {
    if (name.empty()) {
        *error = "an event needs a name";
        return nullptr;
    }
    HANDLE h = sys().OpenEventA(EVENT_ALL_ACCESS, TRUE, name.c_str());
    if (!h) h = sys().CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    if (!h) *error = last_error_text("cannot open or create the event " + name);
    return wrap(h);
}

bool set_event(Handle event) {
    return event && SetEvent(native(event)) != 0;
}

bool reset_event(Handle event) {
    return event && ResetEvent(native(event)) != 0;
}

WaitResult wait(Handle object, uint32_t timeout_ms) {
    if (!object) return kWaitFailed;
    switch (WaitForSingleObject(native(object), timeout_ms)) {
        case WAIT_OBJECT_0:
            return kWaitObject0;
        case WAIT_ABANDONED:
            return kWaitAbandoned;  // obtained: its holder died
        case WAIT_TIMEOUT:
            return kWaitTimeout;
        default:
            return kWaitFailed;
    }
}

void close_handle(Handle object) {
    if (object) CloseHandle(native(object));
}

void sleep_ms(uint32_t ms) {
    Sleep(ms);
}

}  // namespace shmring::platform
