// What only the Win32 backend of the named-object layer promises: handles
// that are Win32 handles, kernel-object names, backing files at
// "C:/" + N + ".mmf". What every backend promises is in
// platform_contract_test.cpp.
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
#include "region.h"
#include "ring_dir.h"
#include "shmring/ring_buffer.h"

namespace pf = shmring::platform;
using Clock = std::chrono::steady_clock;

namespace {

// A name no other test (or earlier run) uses.
std::string unique_name(const char* what) {
    static int serial = 0;
    return std::string("shn-") + what + "-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(++serial);
}

}  // namespace

// A handle of this layer is the Win32 handle itself: callers may pass it
// to any Win32 wait.
TEST(Win32PlatformTest, HandleIsARealWin32Handle) {
    std::string name = unique_name("ev"), error;
    pf::Handle a = pf::open_event(name, &error);
    pf::Handle b = InitEvent(name.c_str(), true);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    pf::set_event(a);
    EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(b), 0), WAIT_OBJECT_0);
    pf::close_handle(a);
    pf::close_handle(b);
}

TEST(Win32PlatformTest, NameWithABackslashIsRefused) {
    std::string error;
    EXPECT_EQ(pf::create_mutex("a\\b", &error), nullptr) << "backslash names a namespace";
    EXPECT_NE(error, "");
}

// Without SHMRING_DIR the backing file is "C:/" + N + ".mmf".
TEST(Win32PlatformTest, RingFileLivesAtDriveCAndOutlivesTheRing) {
    _putenv_s("SHMRING_DIR", "");
    std::string name = unique_name("ring");
    std::string file = "C:/" + name + ".mmf";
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
        EXPECT_EQ(h.Head, 4096u + 104u);
    }
    EXPECT_TRUE(std::filesystem::remove(file));
}

using Win32RingDirTest = RingDir;

// The names of a ring's objects are the names the other programs of a ring
// use.
TEST_F(Win32RingDirTest, ObjectNamesOfEachKind) {
    struct Case {
        const char* ring;
        std::string mutex, protect, tail0, tail7, named;  // named: InitEvent(ring)
    } cases[] = {
        {"ring", "ring", "Protectring", "ring0", "ring7", "ring"},
        {"r1", "r1", "Protectr1", "r10", "r17", "r1"},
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
