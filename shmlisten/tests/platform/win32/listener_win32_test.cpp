// The listener on Windows: records reach the callback on the listener's
// Win32 thread, at the Win32 priority level its priority maps to; tails
// left taken by an ended process are reclaimed; a writer in another
// process is heard. Roles run as copies of this program.
#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "shmlisten/listener.h"
#include "shmring/ring_buffer.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kRecordSize = 32;
constexpr int kCount = 256;
std::string g_self;

struct Delivery {
    std::string text;
    int length;
    DWORD thread;
    int priority;
};

// Collects what a listener delivers, with the thread and its priority.
class Collector {
  public:
    void OnRecord(char* bytes, int length) {
        Delivery d{std::string(bytes, strnlen(bytes, size_t(length))), length, GetCurrentThreadId(),
                   GetThreadPriority(GetCurrentThread())};
        std::lock_guard<std::mutex> lock(mutex_);
        got_.push_back(d);
        cv_.notify_all();
    }
    std::vector<Delivery> WaitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, 10s, [&] { return got_.size() >= n; });
        return got_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Delivery> got_;
};

Collector* g_plain = nullptr;
void plain_callback(char* bytes, int length) {
    g_plain->OnRecord(bytes, length);
}

std::string unique_name(const char* what) {
    static int serial = 0;
    return std::string("shn-") + what + "-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(++serial);
}

void push_text(TRingBuffer& ring, const std::string& text) {
    ring.Push(text.c_str(), int(text.size()) + 1);
}

int run_role(const std::string& role, const std::string& name) {
    std::string cmd = "\"" + g_self + "\" " + role + " " + name;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
        return -1;
    }
    CloseHandle(pi.hThread);
    DWORD code = 99;
    if (WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0) {
        GetExitCodeProcess(pi.hProcess, &code);
    }
    CloseHandle(pi.hProcess);
    return int(code);
}

class ListenerWin32Test : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = (std::filesystem::temp_directory_path() / unique_name("listen")).generic_string();
        std::filesystem::create_directories(dir_);
        _putenv_s("SHMRING_DIR", dir_.c_str());  // inherited by the roles
        g_plain = &plain_;
    }
    void TearDown() override {
        g_plain = nullptr;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string dir_;
    Collector plain_;
};

}  // namespace

TEST_F(ListenerWin32Test, RecordsPushedAfterStartArriveInOrderOnTheListenerThread) {
    std::string name = unique_name("ring");
    TRingBuffer writer(name.c_str(), kCount, kRecordSize);
    push_text(writer, "before");
    TMMFhandle* h = InitMMFthread(name.c_str(), plain_callback, kRecordSize, kCount, tpNormal);
    ASSERT_NE(h, nullptr);
    for (const char* text : {"one", "two", "three"}) push_text(writer, text);
    auto got = plain_.WaitFor(3);
    FreeMMFthread(h);
    ASSERT_EQ(got.size(), 3u) << "records written before the start are not delivered";
    const char* want[] = {"one", "two", "three"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].text, want[i]);
        EXPECT_EQ(got[i].length, kRecordSize);
        EXPECT_NE(got[i].thread, GetCurrentThreadId());
    }
    TRingHeader hdr{};
    writer.ReadHeader(&hdr);
    EXPECT_EQ(hdr.TailMask, 0) << "FreeMMFthread released the tail";
}

TEST_F(ListenerWin32Test, SevenPrioritiesMapOntoTheWin32Levels) {
    const int level[] = {THREAD_PRIORITY_IDLE,         THREAD_PRIORITY_LOWEST,
                         THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_NORMAL,
                         THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
                         THREAD_PRIORITY_TIME_CRITICAL};
    std::string name = unique_name("prio");
    TRingBuffer writer(name.c_str(), kCount, kRecordSize);
    // 0x103: only the low byte counts.
    for (int p : {0, 1, 2, 3, 4, 5, 6, 0x103}) {
        Collector c;
        g_plain = &c;
        TMMFhandle* h = InitMMFthread(name.c_str(), plain_callback, kRecordSize, kCount, p);
        ASSERT_NE(h, nullptr) << p;
        push_text(writer, "tick");
        auto got = c.WaitFor(1);
        FreeMMFthread(h);
        ASSERT_EQ(got.size(), 1u) << p;
        EXPECT_EQ(got[0].priority, level[p & 0xFF]) << "priority " << p;
    }
}

TEST_F(ListenerWin32Test, BoundMethodIsCalledOnItsObject) {
    std::string name = unique_name("bound");
    TRingBuffer writer(name.c_str(), kCount, kRecordSize);
    Collector object;
    TMMFhandle* h =
        InitMMFthreadMember(name.c_str(), TBoundMethod::Of(&object, &Collector::OnRecord),
                            kRecordSize, kCount, tpHigher);
    ASSERT_NE(h, nullptr);
    push_text(writer, "to the object");
    auto got = object.WaitFor(1);
    FreeMMFthread(h);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "to the object");
    EXPECT_TRUE(plain_.WaitFor(0).empty());
}

TEST_F(ListenerWin32Test, TailsLeftTakenByAnEndedProcessAreReclaimed) {
    std::string name = unique_name("taken");
    ASSERT_EQ(run_role("take-all", name), 0);
    TMMFhandle* h = InitMMFthread(name.c_str(), plain_callback, kRecordSize, kCount, tpNormal);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->TailIndex, 0);
    TRingBuffer writer(name.c_str(), kCount, kRecordSize);
    push_text(writer, "heard");
    auto got = plain_.WaitFor(1);
    FreeMMFthread(h);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "heard");
}

TEST_F(ListenerWin32Test, RecordsOfAWriterProcessArriveInOrder) {
    std::string name = unique_name("remote");
    TMMFhandle* h = InitMMFthread(name.c_str(), plain_callback, kRecordSize, kCount, tpNormal);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(run_role("write-100", name), 0);
    auto got = plain_.WaitFor(100);
    FreeMMFthread(h);
    ASSERT_EQ(got.size(), 100u);
    for (int k = 0; k < 100; ++k) {
        std::string want = "r";
        want += std::to_string(k);
        EXPECT_EQ(got[size_t(k)].text, want);
    }
}

TEST_F(ListenerWin32Test, FreeReturnsPromptlyWhenNothingArrives) {
    std::string name = unique_name("quiet");
    TMMFhandle* h = InitMMFthread(name.c_str(), plain_callback, kRecordSize, kCount, tpLowest);
    ASSERT_NE(h, nullptr);
    Sleep(50);
    auto t0 = Clock::now();
    FreeMMFthread(h);
    EXPECT_LT(Clock::now() - t0, 1500ms);
}

int main(int argc, char** argv) {
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    g_self = self;
    if (argc == 3) {
        std::string role = argv[1];
        TRingBuffer ring(argv[2], kCount, kRecordSize);
        if (!ring.IsOpen()) return 10;
        if (role == "take-all") {
            for (int i = 0; i < 8; ++i) {
                if (ring.AcquireTail() != i) return 11;
            }
            return 0;  // ends without releasing them
        }
        if (role == "write-100") {
            for (int k = 0; k < 100; ++k) {
                std::string text = "r";
                text += std::to_string(k);
                push_text(ring, text);
            }
            return 0;
        }
        return 12;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
