// The named-object layer: events, mutexes and mapped files as every
// process sees them.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "platform/platform.h"
#include "ring_dir.h"

namespace pf = shmring::platform;
using Clock = std::chrono::steady_clock;

namespace {

// Closes its handle at scope end, also when an ASSERT leaves the test early. Closers in one scope
// run in reverse order, and a null h is ignored by close_handle.
struct HandleCloser {
    pf::Handle h;
    ~HandleCloser() { pf::close_handle(h); }
};

// Uses EXPECT because ASSERT can't be used in a function that returns a value; after a failure the
// caller goes on with a null handle.
pf::Handle event(const std::string& name) {
    std::string error;
    pf::Handle h = pf::open_event(name, &error);
    EXPECT_NE(h, nullptr) << error;
    return h;
}

// Forks a child that runs fn and exits with its result.
template <class Fn>
pid_t spawn(Fn fn) {
    pid_t pid = fork();
    // _exit ends the child without running destructors or exit handlers, so the closers and test
    // state copied from the parent by fork are left alone.
    if (pid == 0) _exit(fn());
    return pid;
}

int exit_status(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives 128 plus its number, so SIGKILL (9) gives 137. An exit code
    // below 128 can't be mistaken for one.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

using PlatformTest = RingDir;

TEST_F(PlatformTest, EventStartsUnsignalledAndFollowsSetAndReset) {
    HandleCloser a{event("ev")};
    HandleCloser b{event("ev")};  // second handle: same object
    EXPECT_EQ(pf::wait(a.h, 0), pf::kWaitTimeout);
    ASSERT_TRUE(pf::set_event(a.h));
    EXPECT_EQ(pf::wait(b.h, 0), pf::kWaitObject0);
    EXPECT_EQ(pf::wait(b.h, 0), pf::kWaitObject0) << "manual reset: waits do not clear it";
    ASSERT_TRUE(pf::reset_event(b.h));
    EXPECT_EQ(pf::wait(a.h, 0), pf::kWaitTimeout);
}

TEST_F(PlatformTest, TimedWaitOnEventTimesOut) {
    HandleCloser a{event("ev")};
    auto t0 = Clock::now();
    EXPECT_EQ(pf::wait(a.h, 50), pf::kWaitTimeout);
    // Only the lower bound is checked, since a busy machine may wake the waiter late.
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(50));
}

TEST_F(PlatformTest, WaiterIsReleasedBySetEvenIfResetAtOnce) {
    HandleCloser a{event("ev")};
    std::atomic<int> result{-2};
    std::thread waiter([&] { result = pf::wait(a.h, pf::kInfinite); });
    // Gives the waiter time to block first. If it began waiting after the reset, its endless wait
    // would never return and join would hang.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pf::set_event(a.h);
    pf::reset_event(a.h);
    waiter.join();
    EXPECT_EQ(result.load(), pf::kWaitObject0);
}

TEST_F(PlatformTest, EventSetInAnotherProcessWakesWaiter) {
    HandleCloser a{event("ev")};
    pid_t child = spawn([] {
        std::string error;
        // The child opens the event by name instead of using the inherited handle, so the wake
        // must pass through the shared object.
        pf::Handle h = pf::open_event("ev", &error);
        pf::sleep_ms(50);
        pf::set_event(h);
        pf::close_handle(h);
        return 0;
    });
    EXPECT_EQ(pf::wait(a.h, 5000), pf::kWaitObject0);
    EXPECT_EQ(exit_status(child), 0);
}

TEST_F(PlatformTest, EventNobodyHoldsStartsAfreshButHeldOneKeepsState) {
    {
        HandleCloser a{event("ev")};
        pf::set_event(a.h);
        HandleCloser b{event("ev")};
        EXPECT_EQ(pf::wait(b.h, 0), pf::kWaitObject0) << "still held: keeps its state";
    }
    // Both earlier handles closed at the end of the block, so this open finds no holder and the
    // set state is gone.
    HandleCloser c{event("ev")};
    EXPECT_EQ(pf::wait(c.h, 0), pf::kWaitTimeout) << "nobody held it: starts afresh";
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
        // Written only once the mutex is held, so the parent's read returns when the child is the
        // owner.
        if (write(ready[1], &c, 1) != 1) return 2;
        pause();  // dies holding the mutex
        return 0;
    });
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(pf::wait(m.h, 50), pf::kWaitTimeout) << "held by the child";
    kill(child, SIGKILL);
    // Reaping waits until the child is really dead; kill alone may return before that.
    exit_status(child);
    EXPECT_EQ(pf::wait(m.h, 1000), pf::kWaitAbandoned);
    // An abandoned wait still takes the mutex, so it must be released. The next wait then reports
    // a plain kWaitObject0.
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
    // The mask drops the file type bits; 0600 is read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The target is a valid event of the same user, so only the link itself can be the reason for
    // refusal.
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

TEST_F(PlatformTest, ObjectOfAnotherKindOrBadNameIsRefused) {
    HandleCloser a{event("obj")};
    std::string error;
    EXPECT_EQ(pf::create_mutex("obj", &error), nullptr);
    for (const char* bad : {"", "a/b", "..", "."}) {
        EXPECT_EQ(pf::open_event(bad, &error), nullptr) << bad;
    }
}

TEST_F(PlatformTest, MappedFileIsCreatedCompleteOnceThenAttached) {
    auto fill = [](uint8_t* view, size_t size, void*) { std::memset(view, 0xAB, size); };
    pf::MappedFile first, second;
    std::string error;
    ASSERT_TRUE(pf::map_named_file(path("f.mmf"), 8192, fill, nullptr, &first, &error)) << error;
    EXPECT_FALSE(first.opened);
    ASSERT_TRUE(pf::map_named_file(path("f.mmf"), 100, fill, nullptr, &second, &error)) << error;
    EXPECT_TRUE(second.opened);
    EXPECT_EQ(second.size, 8192u) << "an attachment maps the whole file";
    first.view[10] = 7;
    EXPECT_EQ(second.view[10], 7) << "both views share the bytes";
    // The last byte lies far past the 100 bytes asked for, so it shows that the view spans the
    // file and the fill reached its end.
    EXPECT_EQ(second.view[8191], 0xAB);
    pf::unmap_file(&first);
    pf::unmap_file(&second);
    // No temporary file is left behind.
    int files = 0;
    // Each regular file adds 1; the backing file stays after both views are unmapped.
    for (auto& e : std::filesystem::directory_iterator(dir_)) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
}
