// The Win32 backend of the named-object layer on the real kernel objects:
// manual-reset events, mutexes handed on by a holder that ended, backing
// files at "C:/" + N + ".mmf" created once and attached after.
#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "shmring/ring_buffer.h"

namespace pf = shmring::platform;
using Clock = std::chrono::steady_clock;

namespace {

// A name no other test (or earlier run) uses.
std::string unique_name(const char* what) {
    // The process id separates runs and the counter separates calls within a run. The counter is
    // unsynchronised, so names are to be made on the main test thread, as the tests here do.
    static int serial = 0;
    return std::string("shn-") + what + "-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(++serial);
}

}  // namespace

// The steps build on one another, each starting from the state the previous one left. A null op
// means that the step just polls, which is how the third step shows that the successful wait
// before it did not consume the signal.
TEST(Win32PlatformTest, EventIsManualResetAndStartsUnsignalled) {
    std::string error;
    pf::Handle ev = pf::open_event(unique_name("ev"), &error);
    ASSERT_NE(ev, nullptr) << error;
    struct Step {
        const char* what;
        bool (*op)(pf::Handle);
        pf::WaitResult expected;
    } steps[] = {
        {"new", nullptr, pf::kWaitTimeout},
        {"set", pf::set_event, pf::kWaitObject0},
        {"still set: manual reset", nullptr, pf::kWaitObject0},
        {"reset", pf::reset_event, pf::kWaitTimeout},
        {"reset twice", pf::reset_event, pf::kWaitTimeout},
        {"set twice", pf::set_event, pf::kWaitObject0},
    };
    for (const Step& s : steps) {
        if (s.op) {
            EXPECT_TRUE(s.op(ev)) << s.what;
        }
        EXPECT_EQ(pf::wait(ev, 0), s.expected) << s.what;
    }
    pf::close_handle(ev);
}

// First the wait must run out by itself, then a set from another thread must end a wait long
// before its 5-second limit.
TEST(Win32PlatformTest, TimedWaitTimesOutAndASetFromAnotherThreadWakes) {
    std::string error;
    pf::Handle ev = pf::open_event(unique_name("ev"), &error);
    auto t0 = Clock::now();
    EXPECT_EQ(pf::wait(ev, 50), pf::kWaitTimeout);
    // Checks for 40 ms rather than 50, because Windows times waits in coarse ticks and may return
    // slightly early.
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(40));
    std::thread setter([ev] {
        pf::sleep_ms(30);
        pf::set_event(ev);
    });
    EXPECT_EQ(pf::wait(ev, 5000), pf::kWaitObject0);
    // The setter uses the handle too, so the thread has to be finished before the handle is
    // closed.
    setter.join();
    pf::close_handle(ev);
}

// Two opens of one name give two handles to one kernel object: a set through the first is seen
// through the second. Both handles have to be closed, as the object lives until its last handle is
// gone.
TEST(Win32PlatformTest, SecondOpenOfANameReachesTheSameEvent) {
    std::string name = unique_name("ev"), error;
    pf::Handle a = pf::open_event(name, &error);
    pf::Handle b = InitEvent(name.c_str(), true);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b) << "each open is a handle of its own";
    pf::set_event(a);
    EXPECT_EQ(pf::wait(b, 0), pf::kWaitObject0);
    // The handle is a real Win32 handle.
    EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(b), 0), WAIT_OBJECT_0);
    pf::close_handle(a);
    pf::close_handle(b);
}

// A mutex whose owner died must not block the ring for good. The next waiter becomes its owner and
// is told by kWaitAbandoned that the protected data may be half written.
TEST(Win32PlatformTest, MutexOfAThreadThatEndedHoldingItIsHandedOn) {
    std::string error;
    std::string name = unique_name("mx");
    pf::Handle mine = pf::create_mutex(name, &error);
    ASSERT_NE(mine, nullptr) << error;
    std::thread holder([&] {
        pf::Handle theirs = pf::create_mutex(name, &error);
        // Succeeds at once, which shows that create_mutex in the main thread made the mutex
        // without taking it.
        EXPECT_EQ(pf::wait(theirs, 0), pf::kWaitObject0);
        // Ends without releasing: Win32 abandons the mutex.
    });
    holder.join();
    EXPECT_EQ(pf::wait(mine, 1000), pf::kWaitAbandoned);
    // The abandoned state is reported once. This second wait is a nested one by the thread that
    // already owns the mutex, so it returns immediately and raises the hold count to two.
    EXPECT_EQ(pf::wait(mine, 0), pf::kWaitObject0) << "the owner may take it again";
    EXPECT_TRUE(pf::release_mutex(mine));
    // Two waits succeeded, so two releases are needed; the third one fails because the count has
    // reached zero.
    EXPECT_TRUE(pf::release_mutex(mine));
    EXPECT_FALSE(pf::release_mutex(mine)) << "not held any more";
    pf::close_handle(mine);
}

// Wrong or null handles have to give a failure value and not a crash, so that callers can check
// the results alone.
TEST(Win32PlatformTest, ObjectsOfAnotherKindAndNullHandlesAreRefused) {
    std::string error;
    std::string name = unique_name("mx");
    pf::Handle mutex = pf::create_mutex(name, &error);
    ASSERT_NE(mutex, nullptr);
    // Windows keeps events and mutexes in one set of names, so the open finds the mutex and fails
    // instead of creating an event beside it.
    EXPECT_EQ(pf::open_event(name, &error), nullptr) << "a mutex is not an event";
    EXPECT_NE(error, "");
    EXPECT_FALSE(pf::set_event(mutex));
    EXPECT_FALSE(pf::reset_event(mutex));
    EXPECT_EQ(pf::wait(nullptr, 0), pf::kWaitFailed);
    EXPECT_FALSE(pf::set_event(nullptr));
    EXPECT_FALSE(pf::release_mutex(nullptr));
    EXPECT_EQ(pf::create_mutex("a\\b", &error), nullptr) << "backslash names a namespace";
    pf::close_handle(mutex);
    // Closing null has no result to check; the test passes if the call simply returns.
    pf::close_handle(nullptr);
}

// Without SHMRING_DIR the backing file is "C:/" + N + ".mmf".
TEST(Win32PlatformTest, RingFileLivesAtDriveCAndOutlivesTheRing) {
    // On Windows an empty value removes the variable from the environment, which brings the
    // default folder into effect.
    _putenv_s("SHMRING_DIR", "");
    std::string name = unique_name("ring");
    std::string file = "C:/" + name + ".mmf";
    // Files outlast their process and Windows reuses process ids, so an old file of this name is
    // possible. The ring would attach to it and keep its geometry.
    std::filesystem::remove(file);
    {
        TRingBuffer ring(name.c_str(), 30, 100);
        ASSERT_TRUE(ring.IsOpen()) << ring.OpenError();
        EXPECT_EQ(std::filesystem::file_size(file), 7216u);
        ring.Push("abc", 3);
    }
    ASSERT_TRUE(std::filesystem::exists(file)) << "the library never deletes the file";
    {
        TRingBuffer again(name.c_str(), 5, 8);
        ASSERT_TRUE(again.IsOpen()) << again.OpenError();
        TRingHeader h{};
        ASSERT_TRUE(again.ReadHeader(&h));
        EXPECT_EQ(h.RecordCount, 30u);
        EXPECT_EQ(h.RecordSize, 100);
        // One record was pushed in the first block, so Head stands one slot of 4 + 100 bytes past
        // the header. The new arguments 5 and 8 changed nothing.
        EXPECT_EQ(h.Head, 4096u + 104u);
    }
    // Returns true just when there was a file to delete. The ring must be closed by then, as
    // Windows refuses to delete a file that is still mapped.
    EXPECT_TRUE(std::filesystem::remove(file));
}

TEST(Win32PlatformTest, MappedFileIsCreatedOnceAndSharedByEveryAttachment) {
    auto dir = std::filesystem::temp_directory_path() / unique_name("dir");
    std::filesystem::create_directories(dir);
    std::string path = (dir / "f.mmf").generic_string();
    // Eight threads race to create the same file: one creates and fills it,
    // the others attach and never see it unfilled.
    std::atomic<int> init_calls{0}, creators{0}, bad{0};
    // Sized before the threads start, so each one writes to its own element and nothing is moved
    // in memory meanwhile.
    std::vector<pf::MappedFile> files(8);
    std::vector<std::thread> threads;
    // The lambda captures nothing and gets its counter through ctx, the pointer that is passed to
    // map_named_file after it.
    auto init = [](uint8_t* view, size_t size, void* ctx) {
        static_cast<std::atomic<int>*>(ctx)->fetch_add(1);
        pf::sleep_ms(20);  // a slow creator widens the race
        for (size_t i = 0; i < size; ++i) view[i] = 0x5A;
    };
    for (int t = 0; t < 8; ++t) {
        // The index is captured by value, since the loop goes on changing t while the thread runs.
        threads.emplace_back([&, t] {
            std::string error;
            if (!pf::map_named_file(path, 10000, init, &init_calls, &files[t], &error)) {
                ADD_FAILURE() << error;
                return;
            }
            if (!files[t].opened) creators.fetch_add(1);
            // Byte 9999 is the last one that init writes, so finding 0x5A there means that the
            // whole fill was done before this thread got its view. The size must be the requested
            // 10000, not one rounded up to whole pages.
            if (files[t].size != 10000 || files[t].view[9999] != 0x5A) bad.fetch_add(1);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(init_calls.load(), 1);
    EXPECT_EQ(creators.load(), 1);
    EXPECT_EQ(bad.load(), 0);
    files[3].view[100] = 7;
    EXPECT_EQ(files[5].view[100], 7) << "all views show the same bytes";
    // Every view is closed before the file is mapped again, so the 7 read back below has come
    // through the file.
    for (auto& f : files) pf::unmap_file(&f);
    // Attach only (size 0): an existing file is mapped whole, a missing one is refused.
    pf::MappedFile again;
    std::string error;
    ASSERT_TRUE(pf::map_named_file(path, 0, nullptr, nullptr, &again, &error)) << error;
    EXPECT_TRUE(again.opened);
    EXPECT_EQ(again.size, 10000u);
    EXPECT_EQ(again.view[100], 7) << "the bytes are in the file";
    pf::unmap_file(&again);
    // With size 0 a missing file is an error and is not created, and the reason is put into error.
    EXPECT_FALSE(pf::map_named_file((dir / "none.mmf").generic_string(), 0, nullptr, nullptr,
                                    &again, &error));
    EXPECT_NE(error, "");
    std::filesystem::remove_all(dir);
}
