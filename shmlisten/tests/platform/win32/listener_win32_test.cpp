// What only the Windows listener promises: its seven priorities map onto
// the Win32 thread priority levels. What every platform's listener
// promises is in listener_contract_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "shmlisten/listener.h"
#include "shmring/ring_buffer.h"
#include "test_process.h"

using namespace std::chrono_literals;

namespace {

// The Win32 priority of the thread each record arrived on.
class PriorityCollector {
  public:
    void OnRecord(char*, int) {
        std::lock_guard<std::mutex> lock(mutex_);
        priorities_.push_back(GetThreadPriority(GetCurrentThread()));
        cv_.notify_all();
    }
    std::vector<int> WaitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, 10s, [&] { return priorities_.size() >= n; });
        return priorities_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<int> priorities_;
};

}  // namespace

TEST(ListenerWin32Test, SevenPrioritiesMapOntoTheWin32Levels) {
    std::string dir = listener_test::make_ring_dir();
    ASSERT_NE(dir, "");
    const int level[] = {THREAD_PRIORITY_IDLE,         THREAD_PRIORITY_LOWEST,
                         THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_NORMAL,
                         THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
                         THREAD_PRIORITY_TIME_CRITICAL};
    {
        TRingBuffer writer("prio", 256, 32);
        // 0x103: only the low byte counts.
        for (int p : {0, 1, 2, 3, 4, 5, 6, 0x103}) {
            PriorityCollector c;
            TMMFhandle* h = InitMMFthreadMember(
                "prio", TBoundMethod::Of(&c, &PriorityCollector::OnRecord), 32, 256, p);
            ASSERT_NE(h, nullptr) << p;
            writer.Push("tick", 5);
            auto got = c.WaitFor(1);
            FreeMMFthread(h);
            ASSERT_EQ(got.size(), 1u) << p;
            EXPECT_EQ(got[0], level[p & 0xFF]) << "priority " << p;
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
