// Rings shared by separate Windows processes. The test program starts
// copies of itself in a role (writer, reader, holder, leaver) and checks
// what they leave behind; each role ends with exit status 0 on success.
#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "shmring/ring_buffer.h"

namespace pf = shmring::platform;

namespace {

constexpr int kRecords = 2000;  // 31 laps of the ring; every wait is a wineserver call
constexpr unsigned kSlots = 64;
constexpr int kRecordSize = 24;
// The writer stays at most this many records ahead of the reader (a named
// semaphore), so the reader is never lapped and must get every record.
constexpr LONG kCredit = 32;

std::string g_self;

std::string unique_name(const char* what) {
    static int serial = 0;
    return std::string("shn-") + what + "-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(++serial);
}

// Starts this program in a role; returns the process handle (or null).
HANDLE start_role(const std::string& role, const std::string& name) {
    std::string cmd = "\"" + g_self + "\" " + role + " " + name;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
        return nullptr;
    }
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

// Waits for a role to end; its exit status, or -1 on time-out.
int finish(HANDLE process, DWORD timeout_ms = 60000) {
    if (WaitForSingleObject(process, timeout_ms) != WAIT_OBJECT_0) {
        TerminateProcess(process, 99);
        CloseHandle(process);
        return -1;
    }
    DWORD code = 99;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    return static_cast<int>(code);
}

void fill_record(char* rec, int k) {
    std::memset(rec, 0, kRecordSize);
    std::snprintf(rec, kRecordSize, "record %d", k);
}

// ---- roles ------------------------------------------------------------------

int role_writer(const std::string& name) {
    TRingBuffer ring(name.c_str(), kSlots, kRecordSize);
    if (!ring.IsOpen()) return 10;
    HANDLE credit = OpenSemaphoreA(SYNCHRONIZE, FALSE, (name + "-credit").c_str());
    if (!credit) return 11;
    char rec[kRecordSize];
    for (int k = 0; k < kRecords; ++k) {
        if (WaitForSingleObject(credit, 20000) != WAIT_OBJECT_0) return 12;
        fill_record(rec, k);
        ring.Push(rec, kRecordSize);
    }
    CloseHandle(credit);
    return 0;
}

int role_reader(const std::string& name) {
    TRingBuffer ring(name.c_str(), kSlots, kRecordSize);
    if (!ring.IsOpen()) return 20;
    HANDLE credit = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, (name + "-credit").c_str());
    HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, (name + "-ready").c_str());
    if (!credit || !ready) return 21;
    int tail = ring.AcquireTail();
    if (tail < 0) return 22;
    SetEvent(ready);
    char rec[kRecordSize], want[kRecordSize];
    int got = 0;
    while (got < kRecords) {
        // Woken by the writer's SetEvent in the other process.
        if (pf::wait(ring.Event(tail), 20000) != pf::kWaitObject0) return 23;
        pf::reset_event(ring.Event(tail));
        while (ring.Pop(rec, tail) == kRecordSize) {
            fill_record(want, got);
            if (std::memcmp(rec, want, kRecordSize) != 0) {
                std::printf("reader: record %d reads \"%s\"\n", got, rec);
                return 24;
            }
            ++got;
            ReleaseSemaphore(credit, 1, nullptr);
        }
    }
    ring.ReleaseTail(tail);
    return 0;
}

// Takes the ring's mutex, says so, and ends without releasing it.
int role_holder(const std::string& name) {
    TRingBuffer ring(name.c_str(), kSlots, kRecordSize);
    std::string error;
    pf::Handle mutex = pf::create_mutex(name, &error);
    HANDLE held = OpenEventA(EVENT_MODIFY_STATE, FALSE, (name + "-held").c_str());
    if (!mutex || !held || pf::wait(mutex, 1000) != pf::kWaitObject0) return 30;
    SetEvent(held);
    ExitProcess(0);
}

// Creates the ring, writes three records, takes a tail and ends without
// releasing anything.
int role_leaver(const std::string& name) {
    TRingBuffer ring(name.c_str(), kSlots, kRecordSize);
    if (!ring.IsOpen()) return 40;
    for (int k = 0; k < 3; ++k) ring.Push("left", 4);
    return ring.AcquireTail() == 0 ? 0 : 41;
}

class RingProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = (std::filesystem::temp_directory_path() / unique_name("procs")).generic_string();
        std::filesystem::create_directories(dir_);
        // Inherited by the roles: the ring files of this test live here.
        _putenv_s("SHMRING_DIR", dir_.c_str());
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string dir_;
};

}  // namespace

TEST_F(RingProcessTest, ReaderProcessGetsEveryRecordOfAWriterProcessInOrder) {
    std::string name = unique_name("stream");
    HANDLE credit = CreateSemaphoreA(nullptr, kCredit, kCredit, (name + "-credit").c_str());
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, (name + "-ready").c_str());
    ASSERT_TRUE(credit && ready);
    HANDLE reader = start_role("reader", name);
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(WaitForSingleObject(ready, 20000), WAIT_OBJECT_0) << "reader took no tail";
    HANDLE writer = start_role("writer", name);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(finish(writer), 0);
    EXPECT_EQ(finish(reader), 0);
    // Both were separate processes on one file: the header shows the
    // writer's head past the wrap many times and the released tail.
    TRingBuffer ring(name.c_str(), 1, 1);
    TRingHeader h{};
    ASSERT_TRUE(ring.ReadHeader(&h));
    EXPECT_EQ(h.RecordCount, kSlots);
    EXPECT_EQ(h.TailMask, 0);
    EXPECT_EQ(h.Tail[0], h.Head) << "the reader read up to the head";
    CloseHandle(credit);
    CloseHandle(ready);
}

TEST_F(RingProcessTest, MutexOfAProcessThatEndedHoldingItIsHandedOn) {
    std::string name = unique_name("dead");
    HANDLE held = CreateEventA(nullptr, TRUE, FALSE, (name + "-held").c_str());
    std::string error;
    pf::Handle mutex = pf::create_mutex(name, &error);  // keeps the name alive
    ASSERT_NE(mutex, nullptr) << error;
    HANDLE holder = start_role("holder", name);
    ASSERT_NE(holder, nullptr);
    ASSERT_EQ(WaitForSingleObject(held, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(finish(holder), 0);
    EXPECT_EQ(pf::wait(mutex, 2000), pf::kWaitAbandoned);
    EXPECT_TRUE(pf::release_mutex(mutex));
    // The ring goes on: a reader gets the mutex and the record.
    TRingBuffer ring(name.c_str(), kSlots, kRecordSize);
    int tail = ring.AcquireTail();
    ring.Push("after", 5);
    char rec[kRecordSize];
    EXPECT_EQ(ring.Pop(rec, tail), kRecordSize);
    EXPECT_STREQ(rec, "after");
    pf::close_handle(mutex);
    CloseHandle(held);
}

TEST_F(RingProcessTest, RingReopenedAfterItsProcessEndedIsAsLeft) {
    std::string name = unique_name("left");
    EXPECT_EQ(finish(start_role("leaver", name)), 0);
    TRingBuffer ring(name.c_str(), 5, 8);
    ASSERT_TRUE(ring.IsOpen()) << ring.OpenError();
    TRingHeader h{};
    ASSERT_TRUE(ring.ReadHeader(&h));
    EXPECT_EQ(h.RecordSize, kRecordSize);
    EXPECT_EQ(h.Head, 4096u + 3 * (kRecordSize + 4));
    EXPECT_EQ(h.TailMask, 1) << "a tail taken by an ended process stays taken";
    EXPECT_EQ(h.Tail[0], h.Head);
    EXPECT_EQ(ring.AcquireTail(), 1);
}

int main(int argc, char** argv) {
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    g_self = self;
    if (argc == 3) {
        std::string role = argv[1], name = argv[2];
        if (role == "writer") return role_writer(name);
        if (role == "reader") return role_reader(name);
        if (role == "holder") return role_holder(name);
        if (role == "leaver") return role_leaver(name);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
