// What only the Linux backend of the named-object layer promises: objects
// shared with other processes (and handed on when one dies), owner-only
// files, links refused, names that are file names. What every backend
// promises is in platform_contract_test.cpp.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "platform/platform.h"
#include "platform_handles.h"
#include "region.h"
#include "ring_dir.h"
#include "shmring/ring_buffer.h"

namespace pf = shmring::platform;
using Clock = std::chrono::steady_clock;

namespace {

using platform_test::event;
using platform_test::HandleCloser;

// Forks a child that runs fn and exits with its result.
template <class Fn>
pid_t spawn(Fn fn) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    return pid;
}

int exit_status(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

using PlatformTest = RingDir;

TEST_F(PlatformTest, EventSetInAnotherProcessWakesWaiter) {
    HandleCloser a{event("ev")};
    pid_t child = spawn([] {
        std::string error;
        pf::Handle h = pf::open_event("ev", &error);
        pf::sleep_ms(50);
        pf::set_event(h);
        pf::close_handle(h);
        return 0;
    });
    EXPECT_EQ(pf::wait(a.h, 5000), pf::kWaitObject0);
    EXPECT_EQ(exit_status(child), 0);
}

TEST_F(PlatformTest, MutexOfADeadHolderIsHandedOn) {
    std::string error;
    HandleCloser m{pf::create_mutex("mx", &error)};
    ASSERT_NE(m.h, nullptr) << error;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = spawn([&] {
        std::string e;
        pf::Handle h = pf::create_mutex("mx", &e);
        if (pf::wait(h, 0) != pf::kWaitObject0) return 1;
        char c = 'x';
        if (write(ready[1], &c, 1) != 1) return 2;
        pause();  // dies holding the mutex
        return 0;
    });
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(pf::wait(m.h, 50), pf::kWaitTimeout) << "held by the child";
    kill(child, SIGKILL);
    exit_status(child);
    EXPECT_EQ(pf::wait(m.h, 1000), pf::kWaitAbandoned);
    EXPECT_TRUE(pf::release_mutex(m.h));
    EXPECT_EQ(pf::wait(m.h, 0), pf::kWaitObject0) << "usable again";
    pf::release_mutex(m.h);
    close(ready[0]);
    close(ready[1]);
}

TEST_F(PlatformTest, ObjectsAreOwnerOnlyAndRefuseLinksAndOtherUsers) {
    HandleCloser a{event("ev")};
    struct stat st {};
    ASSERT_EQ(stat(path("ev").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_EQ(symlink(path("ev").c_str(), path("link").c_str()), 0);
    std::string error;
    EXPECT_EQ(pf::open_event("link", &error), nullptr);
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;

    if (geteuid() == 0) {  // only root can hand a file to another user
        ASSERT_EQ(chown(path("ev").c_str(), 4242, 4242), 0);
        error.clear();
        EXPECT_EQ(pf::open_event("ev", &error), nullptr);
        EXPECT_NE(error.find("another user"), std::string::npos) << error;
    }
}

// Object names become file names in one folder.
TEST_F(PlatformTest, NameThatIsNotAFileNameIsRefused) {
    for (const char* bad : {"a/b", "..", "."}) {
        std::string error;
        EXPECT_EQ(pf::open_event(bad, &error), nullptr) << bad;
        EXPECT_EQ(error, "'" + std::string(bad) + "' is not usable as an object name");
        EXPECT_EQ(pf::create_mutex(bad, &error), nullptr) << bad;
    }
}

// The names of a ring's objects: each kind of object has a suffix of its
// own, so that the objects of two rings never share a name (ring r10's mutex
// is not ring r1's tail event 0).
TEST_F(PlatformTest, ObjectNamesOfEachKind) {
    struct Case {
        const char* ring;
        std::string mutex, protect, tail0, tail7, named;  // named: InitEvent(ring)
    } cases[] = {
        {"ring", "ring.mutex", "ring.protect", "ring.tail0", "ring.tail7", "ring.event"},
        {"r1", "r1.mutex", "r1.protect", "r1.tail0", "r1.tail7", "r1.event"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shmring::mutex_name(c.ring), c.mutex);
        EXPECT_EQ(shmring::protect_event_name(c.ring), c.protect);
        EXPECT_EQ(std::string(shmring::tail_event_name(c.ring, 0)), c.tail0);
        EXPECT_EQ(std::string(shmring::tail_event_name(c.ring, 7)), c.tail7);
        EXPECT_EQ(shmring::named_event_name(c.ring), c.named);
    }
    EXPECT_EQ(shmring::ring_file_path("ring"), path("ring.mmf"));
}

// Owner-only files are this backend's own safeguard: ring files too.
TEST_F(PlatformTest, RingFileIsOwnerOnly) {
    TRingBuffer ring("ring", 30, 100);
    ASSERT_TRUE(ring.IsOpen()) << ring.OpenError();
    struct stat st {};
    ASSERT_EQ(stat(path("ring.mmf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
