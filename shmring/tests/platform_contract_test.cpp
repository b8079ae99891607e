// What every backend of the named-object layer promises, run against the
// backend of the build (Linux, or Win32 under Wine): manual-reset events,
// timed waits, mutexes handed on by a holder that ended, objects of the
// wrong kind refused, backing files created once and attached after.
// What only one backend guards is in platform/<os>/.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform_handles.h"
#include "ring_dir.h"
#include "shmring/ring_buffer.h"

namespace pf = shmring::platform;
using Clock = std::chrono::steady_clock;

namespace {

using platform_test::event;
using platform_test::HandleCloser;

}  // namespace

using PlatformContractTest = RingDir;

TEST_F(PlatformContractTest, EventIsManualResetAndStartsUnsignalled) {
    HandleCloser ev{event("ev")};
    HandleCloser other{event("ev")};  // second handle: same object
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
            EXPECT_TRUE(s.op(ev.h)) << s.what;
        }
        EXPECT_EQ(pf::wait(ev.h, 0), s.expected) << s.what;
        EXPECT_EQ(pf::wait(other.h, 0), s.expected) << s.what << " (other handle)";
    }
}

TEST_F(PlatformContractTest, SecondOpenOfANameIsAHandleOfItsOwnOnTheSameEvent) {
    HandleCloser a{event("ev")};
    HandleCloser b{InitEvent("ev", true)};
    ASSERT_NE(b.h, nullptr);
    EXPECT_NE(a.h, b.h) << "each open is a handle of its own";
    pf::close_handle(nullptr);  // ignored
}

TEST_F(PlatformContractTest, TimedWaitTimesOutAndASetFromAnotherThreadWakes) {
    HandleCloser ev{event("ev")};
    auto t0 = Clock::now();
    EXPECT_EQ(pf::wait(ev.h, 50), pf::kWaitTimeout);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(40));
    std::thread setter([&] {
        pf::sleep_ms(30);
        pf::set_event(ev.h);
    });
    EXPECT_EQ(pf::wait(ev.h, 5000), pf::kWaitObject0);
    setter.join();
}

TEST_F(PlatformContractTest, WaiterIsReleasedBySetEvenIfResetAtOnce) {
    HandleCloser ev{event("ev")};
    std::atomic<int> result{-2};
    std::thread waiter([&] { result = pf::wait(ev.h, pf::kInfinite); });
    pf::sleep_ms(50);
    pf::set_event(ev.h);
    pf::reset_event(ev.h);
    waiter.join();
    EXPECT_EQ(result.load(), pf::kWaitObject0);
}

TEST_F(PlatformContractTest, EventNobodyHoldsStartsAfreshButHeldOneKeepsState) {
    {
        HandleCloser a{event("ev")};
        pf::set_event(a.h);
        HandleCloser b{event("ev")};
        EXPECT_EQ(pf::wait(b.h, 0), pf::kWaitObject0) << "still held: keeps its state";
    }
    HandleCloser c{event("ev")};
    EXPECT_EQ(pf::wait(c.h, 0), pf::kWaitTimeout) << "nobody held it: starts afresh";
}

TEST_F(PlatformContractTest, MutexOfAThreadThatEndedHoldingItIsHandedOn) {
    std::string error;
    HandleCloser mine{pf::create_mutex("mx", &error)};
    ASSERT_NE(mine.h, nullptr) << error;
    // The holder's handle stays open until the thread has ended: the
    // thread ends without releasing, so the mutex is abandoned.
    HandleCloser theirs{nullptr};
    std::thread holder([&] {
        std::string e;
        theirs.h = pf::create_mutex("mx", &e);
        EXPECT_EQ(pf::wait(theirs.h, 0), pf::kWaitObject0);
    });
    holder.join();
    EXPECT_EQ(pf::wait(mine.h, 1000), pf::kWaitAbandoned);
    EXPECT_EQ(pf::wait(mine.h, 0), pf::kWaitObject0) << "the owner may take it again";
    EXPECT_TRUE(pf::release_mutex(mine.h));
    EXPECT_TRUE(pf::release_mutex(mine.h));
    EXPECT_FALSE(pf::release_mutex(mine.h)) << "not held any more";
}

TEST_F(PlatformContractTest, ObjectsOfAnotherKindAndNullHandlesAreRefused) {
    std::string error;
    HandleCloser mutex{pf::create_mutex("obj", &error)};
    ASSERT_NE(mutex.h, nullptr) << error;
    EXPECT_EQ(pf::open_event("obj", &error), nullptr) << "a mutex is not an event";
    EXPECT_NE(error, "");
    EXPECT_FALSE(pf::set_event(mutex.h));
    EXPECT_FALSE(pf::reset_event(mutex.h));
    EXPECT_EQ(pf::wait(nullptr, 0), pf::kWaitFailed);
    EXPECT_FALSE(pf::set_event(nullptr));
    EXPECT_FALSE(pf::release_mutex(nullptr));
    error.clear();
    EXPECT_EQ(pf::open_event("", &error), nullptr);
    EXPECT_NE(error, "");
    error.clear();
    EXPECT_EQ(pf::create_mutex("", &error), nullptr);
    EXPECT_NE(error, "");
}

TEST_F(PlatformContractTest, MappedFileIsCreatedOnceAndSharedByEveryAttachment) {
    const std::string file = path("f.mmf");
    // Eight threads race to create the same file: one creates it, the others
    // attach and never see it unfilled. (A loser may have filled a private
    // file of its own first, which nobody ever sees: init may run more than
    // once, but only one file comes to carry the name.)
    std::atomic<int> init_calls{0}, creators{0}, bad{0};
    std::vector<pf::MappedFile> files(8);
    std::vector<std::thread> threads;
    auto init = [](uint8_t* view, size_t size, void* ctx) {
        static_cast<std::atomic<int>*>(ctx)->fetch_add(1);
        pf::sleep_ms(20);  // a slow creator widens the race
        for (size_t i = 0; i < size; ++i) view[i] = 0x5A;
    };
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::string error;
            if (!pf::map_named_file(file, 10000, init, &init_calls, &files[t], &error)) {
                ADD_FAILURE() << error;
                return;
            }
            if (!files[t].opened) creators.fetch_add(1);
            if (files[t].size != 10000 || files[t].view[9999] != 0x5A) bad.fetch_add(1);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_GE(init_calls.load(), 1);
    EXPECT_EQ(creators.load(), 1);
    EXPECT_EQ(bad.load(), 0);
    files[3].view[100] = 7;
    EXPECT_EQ(files[5].view[100], 7) << "all views show the same bytes";
    for (auto& f : files) pf::unmap_file(&f);
    // A later attachment with another size maps the whole file; attach only
    // (size 0) maps an existing file whole and refuses a missing one.
    for (size_t size : {size_t{100}, size_t{0}}) {
        pf::MappedFile again;
        std::string error;
        ASSERT_TRUE(pf::map_named_file(file, size, nullptr, nullptr, &again, &error)) << error;
        EXPECT_TRUE(again.opened);
        EXPECT_EQ(again.size, 10000u);
        EXPECT_EQ(again.view[100], 7) << "the bytes are in the file";
        pf::unmap_file(&again);
    }
    pf::MappedFile none;
    std::string error;
    EXPECT_FALSE(pf::map_named_file(path("none.mmf"), 0, nullptr, nullptr, &none, &error));
    EXPECT_NE(error, "");
    EXPECT_FALSE(std::filesystem::exists(path("none.mmf")));
    // Only the file itself is in the folder: no temporary is left behind.
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(dir_)) entries += e.is_regular_file();
    EXPECT_EQ(entries, 1);
}
