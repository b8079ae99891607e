// Linux backend of the named-object layer: files in one folder, robust
// process-shared pthread mutexes and futex-based events.
//
// Every named object is a small file in object_dir() under its own name,
// created readable and writable by its owner only and mapped shared:
//   - a mutex holds a process-shared, robust pthread mutex, so the kernel
//     hands it on when its holder dies (the next waiter gets EOWNERDEAD,
//     which we report as "abandoned": obtained);
//   - an event holds a 32-bit word (bit 0: signalled; bits 1..31: how many
//     times it was set) that waiters sleep on with a futex.
// Every handle keeps its file open with a shared flock(). A process that
// opens a name and can take the exclusive lock instead knows that nobody
// else holds it, and resets the object, as a Win32 name that nobody holds
// any more starts afresh.
//
// Files are created under a temporary name, filled completely and then
// linked into place, so nobody ever sees a half-built file under its name.
#include "platform/platform.h"
#include "platform/linux/system_calls.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace shmring::platform {

namespace {
const SystemCalls kRealSystemCalls = {::open, ::close,  ::fstat, ::mkostemp, ::ftruncate,
                                      ::mmap, ::munmap, ::link,  ::unlink,   ::flock};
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

constexpr uint32_t kObjectMagic = 0x4F524853;  // "SHRO"
constexpr size_t kObjectFileSize = 4096;
// How long a waiter watches an event before it goes to sleep on it.
constexpr int64_t kSpinNs = 2000;

enum class Kind : uint32_t { kMutex = 1, kEvent = 2 };

// Layout of a named-object file. Written only through create/reset below
// and the atomics; plain fields are set before the file is linked in.
struct ObjectBlock {
    uint32_t magic;
    uint32_t kind;
    // Event state: bit 0 signalled, bits 1.. set-generation. Futex word.
    std::atomic<uint32_t> event_word;
    // Number of threads (all processes) inside a futex wait on event_word;
    // lets set_event skip the wake system call when nobody sleeps.
    std::atomic<uint32_t> waiters;
    pthread_mutex_t mutex;
};
static_assert(sizeof(ObjectBlock) <= kObjectFileSize);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

shmring::platform::SystemCalls& sys() {
    return shmring::platform::system_calls();
}

std::string errno_text(const std::string& what, int err) {
    return what + ": " + std::strerror(err);
}

// Checks that an opened file is a regular file of ours.
bool check_owner(int fd, const std::string& path, struct stat* st, std::string* error) {
    if (sys().fstat(fd, st) != 0) {
        *error = errno_text("cannot examine " + path, errno);
        return false;
    }
    if (!S_ISREG(st->st_mode)) {
        *error = path + " is not a regular file";
        return false;
    }
    if (st->st_uid != geteuid()) {
        *error = path + " belongs to another user";
        return false;
    }
    return true;
}

// Opens `path` without following a symbolic link in its last component.
int open_existing(const std::string& path, std::string* error) {
    int fd = sys().open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) {
        *error = errno == ELOOP ? path + " is a symbolic link"
                                : errno_text("cannot open " + path, errno);
    }
    return fd;
}

// Result of create_or_open: the file stays open (fd) and mapped.
struct OpenFile {
    int fd = -1;
    uint8_t* view = nullptr;
    size_t size = 0;
    bool created = false;
};

// Creates `path` with `size` bytes filled by init (and, if lock_shared,
// holding a shared flock from before it becomes visible), unless it exists;
// else opens and maps the existing file whole. size 0: open only.
bool create_or_open(const std::string& path, size_t size, shmring::platform::FileInit init,
                    void* ctx, bool lock_shared, OpenFile* out, std::string* error) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = open_existing(path, error);
        if (fd >= 0) {
            struct stat st {};
            if (!check_owner(fd, path, &st, error)) {
                sys().close(fd);
                return false;
            }
            if (st.st_size <= 0) {
                *error = path + " is empty";
                sys().close(fd);
                return false;
            }
            size_t n = static_cast<size_t>(st.st_size);
            void* view = sys().mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (view == MAP_FAILED) {
                *error = errno_text("cannot map " + path, errno);
                sys().close(fd);
                return false;
            }
            *out = OpenFile{fd, static_cast<uint8_t*>(view), n, false};
            return true;
        }
        if (errno != ENOENT) return false;
        if (size == 0) {
            *error = path + " does not exist";
            return false;
        }
        // Build the file completely under a private temporary name.
        std::string tmp = path + ".XXXXXX";
        fd = sys().mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
        if (fd < 0) {
            *error = errno_text("cannot create a file beside " + path, errno);
            return false;
        }
        void* view = MAP_FAILED;
        if (sys().ftruncate(fd, static_cast<off_t>(size)) == 0) {
            view = sys().mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        }
        if (view == MAP_FAILED) {
            *error = errno_text("cannot size or map " + path, errno);
            sys().unlink(tmp.c_str());
            sys().close(fd);
            return false;
        }
        if (init) init(static_cast<uint8_t*>(view), size, ctx);
        // Without the shared lock a later opener would take this object for
        // one nobody holds and reset it under us: refuse instead.
        if (lock_shared && sys().flock(fd, LOCK_SH) != 0) {
            *error = errno_text("cannot lock " + path, errno);
            sys().munmap(view, size);
            sys().unlink(tmp.c_str());
            sys().close(fd);
            return false;
        }
        // link() refuses an existing name: the loser of a race attaches.
        int rc = sys().link(tmp.c_str(), path.c_str());
        int link_errno = errno;
        sys().unlink(tmp.c_str());
        if (rc == 0) {
            *out = OpenFile{fd, static_cast<uint8_t*>(view), size, true};
            return true;
        }
        sys().munmap(view, size);
        sys().close(fd);
        if (link_errno != EEXIST) {
            *error = errno_text("cannot create " + path, link_errno);
            return false;
        }
    }
    *error = path + " keeps appearing and disappearing";
    return false;
}

void init_mutex(pthread_mutex_t* m) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    // Win32 mutexes may be taken again by the thread that holds them.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
}

// Brings an object to its initial state: mutex free, event non-signalled.
// Only called on a file nobody else can see or holds open.
void init_object(uint8_t* view, size_t, void* ctx) {
    auto* block = reinterpret_cast<ObjectBlock*>(view);
    block->magic = kObjectMagic;
    block->kind = *static_cast<uint32_t*>(ctx);
    new (&block->event_word) std::atomic<uint32_t>(0);
    new (&block->waiters) std::atomic<uint32_t>(0);
    init_mutex(&block->mutex);
}

long futex(std::atomic<uint32_t>* word, int op, uint32_t val, const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, val, timeout, nullptr, 0);
}

int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

timespec to_timespec(int64_t ns) {
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

}  // namespace

// One process's handle of a named object.
struct shmring_object {
    int fd;
    ObjectBlock* block;
    Kind kind;
};

namespace shmring::platform {

// Each kind of object carries its own suffix, so no two (ring, kind) pairs
// share a file name (see region.h).
const ObjectNames kObjectNames = {".mutex", "", ".protect", ".tail", ".event"};

// This user's own folder in /dev/shm. /dev/shm is open to every user, so
// rings do not live there directly: another user could plant a name first.
std::string default_object_dir() {
    return "/dev/shm/shmring-" + std::to_string(geteuid());
}

bool file_exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

namespace {

// Makes sure the default folder exists as a directory of this user that
// nobody else can write into; a folder named by SHMRING_DIR is taken as the
// caller chose it. Every object is opened below it, so a folder planted by
// another user (or a link in its place) stops the ring instead of handing
// its names to that user.
bool check_default_dir(std::string* error) {
    if (object_dir_from_environment()) return true;
    const std::string dir = default_object_dir();
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = errno_text("cannot create the ring folder " + dir, errno);
        return false;
    }
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) {
        *error = errno_text("cannot examine the ring folder " + dir, errno);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        *error = "the ring folder " + dir + " is a symbolic link";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = "the ring folder " + dir + " is not a directory";
        return false;
    }
    if (st.st_uid != geteuid()) {
        *error = "the ring folder " + dir + " belongs to another user";
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        *error = "the ring folder " + dir + " is writable by other users";
        return false;
    }
    return true;
}

}  // namespace

bool map_named_file(const std::string& path, size_t create_size, FileInit init, void* ctx,
                    MappedFile* out, std::string* error) {
    if (!check_default_dir(error)) return false;
    OpenFile f;
    if (!create_or_open(path, create_size, init, ctx, false, &f, error)) return false;
    // The mapping keeps the file alive; the descriptor is not needed.
    sys().close(f.fd);
    *out = MappedFile{f.view, f.size, !f.created};
    return true;
}

void unmap_file(MappedFile* file) {
    if (file && file->view) munmap(file->view, file->size);
    if (file) *file = MappedFile{};
}

namespace {

Handle open_object(const std::string& name, Kind kind, std::string* error) {
    // Object names become file names in one directory.
    if (name.empty() || name.size() > 255 || name.find('/') != std::string::npos || name == "." ||
        name == "..") {
        *error = "'" + name + "' is not usable as an object name";
        return nullptr;
    }
    if (!check_default_dir(error)) return nullptr;
    std::string path = object_dir() + "/" + name;
    uint32_t kind_value = static_cast<uint32_t>(kind);
    OpenFile f;
    if (!create_or_open(path, kObjectFileSize, init_object, &kind_value, true, &f, error)) {
        return nullptr;
    }
    auto* block = reinterpret_cast<ObjectBlock*>(f.view);
    if (f.size != kObjectFileSize || block->magic != kObjectMagic || block->kind != kind_value) {
        *error = path + " is not " + (kind == Kind::kMutex ? "a mutex" : "an event") + " of a ring";
        sys().munmap(f.view, f.size);
        sys().close(f.fd);
        return nullptr;
    }
    if (!f.created) {
        // Nobody else holds the name open: start afresh. Between dropping
        // the exclusive lock and taking the shared one, another opener may
        // reset it again, which is harmless: nobody has used it yet.
        if (sys().flock(f.fd, LOCK_EX | LOCK_NB) == 0) {
            init_object(f.view, f.size, &kind_value);
        }
        if (sys().flock(f.fd, LOCK_SH) != 0) {
            *error = errno_text("cannot lock " + path, errno);
            sys().munmap(f.view, f.size);
            sys().close(f.fd);
            return nullptr;
        }
    }
    return new shmring_object{f.fd, block, kind};
}

WaitResult wait_mutex(pthread_mutex_t* m, uint32_t timeout_ms) {
    int rc;
    if (timeout_ms == kInfinite) {
        rc = pthread_mutex_lock(m);
    } else if (timeout_ms == 0) {
        rc = pthread_mutex_trylock(m);
    } else {
        // Uncontended (the usual case): no need to read the clock.
        rc = pthread_mutex_trylock(m);
        if (rc == EBUSY) {
            timespec deadline = to_timespec(now_ns() + int64_t{timeout_ms} * 1000000);
            rc = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &deadline);
        }
    }
    switch (rc) {
        case 0:
            return kWaitObject0;
        case EOWNERDEAD:
            // The holder died inside its critical section; we hold the mutex
            // now and mark it usable again for everybody after us.
            pthread_mutex_consistent(m);
            return kWaitAbandoned;
        case ETIMEDOUT:
        case EBUSY:
            return kWaitTimeout;
        default:
            return kWaitFailed;
    }
}

WaitResult wait_event(ObjectBlock* b, uint32_t timeout_ms) {
    // acquire: pairs with the release in set_event, so what the setter wrote
    // before setting is visible to the waiter that sees it set.
    uint32_t seen = b->event_word.load(std::memory_order_acquire);
    if (seen & 1u) return kWaitObject0;
    if (timeout_ms == 0) return kWaitTimeout;
    // A writer that is streaming sets the event again within microseconds:
    // look for that briefly before paying for a sleep and a wake-up.
    int64_t spin_end = now_ns() + kSpinNs;
    do {
        for (int i = 0; i < 16; ++i) {
            __builtin_ia32_pause();
            uint32_t now = b->event_word.load(std::memory_order_acquire);
            if ((now & 1u) || (now >> 1) != (seen >> 1)) return kWaitObject0;
        }
    } while (now_ns() < spin_end);
    int64_t deadline = timeout_ms == kInfinite ? 0 : now_ns() + int64_t{timeout_ms} * 1000000;
    // seq_cst on the counter and the re-read: either set_event sees us
    // counted and wakes us, or we see its new word (Dekker pattern).
    b->waiters.fetch_add(1, std::memory_order_seq_cst);
    WaitResult result = kWaitTimeout;
    for (;;) {
        uint32_t now = b->event_word.load(std::memory_order_seq_cst);
        // Signalled now, or set (and perhaps reset already) since we came:
        // a manual-reset event releases every waiter present when it is set.
        if ((now & 1u) || (now >> 1) != (seen >> 1)) {
            result = kWaitObject0;
            break;
        }
        seen = now;
        if (timeout_ms == kInfinite) {
            futex(&b->event_word, FUTEX_WAIT, now, nullptr);
        } else {
            int64_t left = deadline - now_ns();
            if (left <= 0) break;
            timespec rel = to_timespec(left);
            futex(&b->event_word, FUTEX_WAIT, now, &rel);
        }
    }
    b->waiters.fetch_sub(1, std::memory_order_seq_cst);
    return result;
}

}  // namespace

Handle create_mutex(const std::string& name, std::string* error) {
    return open_object(name, Kind::kMutex, error);
}

bool release_mutex(Handle mutex) {
    if (!mutex || mutex->kind != Kind::kMutex) return false;
    return pthread_mutex_unlock(&mutex->block->mutex) == 0;
}

Handle open_event(const std::string& name, std::string* error) {
    return open_object(name, Kind::kEvent, error);
}

bool set_event(Handle event) {
    if (!event || event->kind != Kind::kEvent) return false;
    ObjectBlock* b = event->block;
    uint32_t word = b->event_word.load(std::memory_order_relaxed);
    // seq_cst (includes release): publishes the setter's earlier writes,
    // pairs with the acquire load in wait_event; and orders the store before
    // the waiters check below (pairs with fetch_add there).
    do {
        if (word & 1u) return true;  // already signalled
    } while (!b->event_word.compare_exchange_weak(word, (((word >> 1) + 1) << 1) | 1u,
                                                  std::memory_order_seq_cst));
    if (b->waiters.load(std::memory_order_seq_cst) != 0) {
        futex(&b->event_word, FUTEX_WAKE, INT_MAX, nullptr);
    }
    return true;
}

bool reset_event(Handle event) {
    if (!event || event->kind != Kind::kEvent) return false;
    // Clears the signalled bit and keeps the generation. Looking first
    // spares the shared cache line a write when it is clear already.
    if (event->block->event_word.load(std::memory_order_relaxed) & 1u) {
        event->block->event_word.fetch_and(~1u, std::memory_order_seq_cst);
    }
    return true;
}

WaitResult wait(Handle object, uint32_t timeout_ms) {
    if (!object) return kWaitFailed;
    if (object->kind == Kind::kMutex) return wait_mutex(&object->block->mutex, timeout_ms);
    return wait_event(object->block, timeout_ms);
}

void close_handle(Handle object) {
    if (!object) return;
    munmap(object->block, kObjectFileSize);
    close(object->fd);  // drops the shared flock with it
    delete object;
}

void sleep_ms(uint32_t ms) {
    if (ms == 0) {
        sched_yield();
        return;
    }
    timespec ts = to_timespec(int64_t{ms} * 1000000);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace shmring::platform
