// Rings shared by separate processes (fork): one writer and several readers,
// a reader that dies holding the mutex, tails taken at the same moment, and
// a ring reopened after every process has ended.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <set>

#include "platform/platform.h"
#include "region.h"
#include "ring_dir.h"
#include "shmring/ring_buffer.h"

namespace pf = shmring::platform;
using Clock = std::chrono::steady_clock;

namespace {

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

// Counters shared with the children (anonymous shared mapping).
template <class T>
T* shared_block() {
    void* p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return new (p) T{};
}

constexpr int kRecordSize = 64;

// Record k: its number, then bytes derived from it.
void fill_record(uint32_t k, char* rec) {
    std::memcpy(rec, &k, 4);
    for (int i = 4; i < kRecordSize; ++i) rec[i] = char((k * 31 + uint32_t(i)) & 0xFF);
}
bool record_is(uint32_t k, const char* rec) {
    char want[kRecordSize];
    fill_record(k, want);
    return std::memcmp(want, rec, kRecordSize) == 0;
}

struct Progress {
    std::atomic<int> ready{0};
    std::atomic<uint32_t> received[3] = {};
};

}  // namespace

using MultiProcessTest = RingDir;

// The ring holds 1000 records; the writer keeps at most half a ring ahead of
// the slowest reader (test pacing, through shared counters), so no reader is
// lapped and every one must see every record, in order and intact, across
// many wraps.
TEST_F(MultiProcessTest, ThreeReadersReceiveAllOfAHundredThousandRecordsInOrder) {
    constexpr uint32_t kRecords = 100000;
    constexpr uint32_t kCount = 1000;
    auto* progress = shared_block<Progress>();
    { TRingBuffer create("mp", kCount, kRecordSize); }
    std::vector<pid_t> readers;
    for (int r = 0; r < 3; ++r) {
        readers.push_back(spawn([&, r] {
            TRingBuffer ring("mp", kCount, kRecordSize);
            int tail = ring.AcquireTail();
            if (tail < 0) return 10;
            progress->ready++;
            char rec[kRecordSize];
            uint32_t next = 0;
            auto start = Clock::now();
            while (next < kRecords) {
                if (Clock::now() - start > std::chrono::seconds(60)) return 11;
                pf::wait(ring.Event(tail), 1000);
                int n;
                while ((n = ring.Pop(rec, tail)) != 0) {
                    if (n != kRecordSize) return 12;
                    if (!record_is(next, rec)) return 13;
                    ++next;
                    progress->received[r].store(next, std::memory_order_release);
                }
            }
            ring.ReleaseTail(tail);
            return 0;
        }));
    }
    pid_t writer = spawn([&] {
        TRingBuffer ring("mp", kCount, kRecordSize);
        while (progress->ready.load() < 3) pf::sleep_ms(1);
        char rec[kRecordSize];
        for (uint32_t k = 0; k < kRecords; ++k) {
            for (;;) {
                uint32_t slowest = kRecords;
                for (auto& got : progress->received) slowest = std::min(slowest, got.load());
                if (k - slowest < kCount / 2) break;
                pf::sleep_ms(0);
            }
            fill_record(k, rec);
            ring.Push(rec, kRecordSize);
        }
        return 0;
    });
    EXPECT_EQ(exit_status(writer), 0);
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(exit_status(readers[size_t(r)]), 0) << "reader " << r;
        EXPECT_EQ(progress->received[r].load(), kRecords) << "reader " << r;
    }
    munmap(progress, sizeof(Progress));
}

TEST_F(MultiProcessTest, ReaderKilledHoldingTheMutexDelaysOthersByAboutOneTimeout) {
    TRingBuffer ring("kill", 16, 8);
    int tail = ring.AcquireTail();
    ring.Push("data", 4);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t victim = spawn([&] {
        TRingBuffer mine("kill", 16, 8);
        // A reader inside Pop holds the ring's mutex.
        std::string error;
        pf::Handle mutex = pf::create_mutex(shmring::mutex_name("kill"), &error);
        if (pf::wait(mutex, 1000) != pf::kWaitObject0) return 1;
        char c = 'x';
        if (write(ready[1], &c, 1) != 1) return 2;
        pause();
        return 0;
    });
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    char buf[8];
    EXPECT_EQ(ring.Pop(buf, tail), 0) << "mutex held: Pop gives up after its time-out";
    auto t0 = Clock::now();
    kill(victim, SIGKILL);
    EXPECT_EQ(exit_status(victim), 128 + SIGKILL);
    int n = 0;
    while ((n = ring.Pop(buf, tail)) == 0 && Clock::now() - t0 < std::chrono::seconds(5)) {
    }
    auto delay = Clock::now() - t0;
    EXPECT_EQ(n, 8);
    EXPECT_STREQ(buf, "data");
    EXPECT_LT(delay, std::chrono::milliseconds(500));
    close(ready[0]);
    close(ready[1]);
}

// Taking a tail reads TailMask and writes it back; processes doing that at
// the same moment must still end up with different tails.
TEST_F(MultiProcessTest, TailsTakenAtTheSameMomentAreDistinct) {
    struct Shared {
        std::atomic<int> arrived{0};
        std::atomic<int> tails[8];
    };
    for (int round = 0; round < 5; ++round) {
        std::string name = "race" + std::to_string(round);
        { TRingBuffer create(name.c_str(), 16, 8); }
        auto* shared = shared_block<Shared>();
        std::vector<pid_t> kids;
        for (int k = 0; k < 8; ++k) {
            kids.push_back(spawn([&, k] {
                TRingBuffer ring(name.c_str(), 16, 8);
                shared->arrived++;
                while (shared->arrived.load() < 8) {
                }
                shared->tails[k] = ring.AcquireTail();
                return 0;
            }));
        }
        for (pid_t pid : kids) EXPECT_EQ(exit_status(pid), 0);
        std::set<int> taken;
        for (auto& t : shared->tails) taken.insert(t.load());
        EXPECT_EQ(taken, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7})) << "round " << round;
        TRingBuffer check(name.c_str(), 16, 8);
        TRingHeader h{};
        check.ReadHeader(&h);
        EXPECT_EQ(h.TailMask, 0xFF);
        munmap(shared, sizeof(Shared));
    }
}

TEST_F(MultiProcessTest, RingReopenedAfterEveryProcessEndedIsAsLeft) {
    pid_t first = spawn([] {
        TRingBuffer ring("left", 30, 100);
        ring.SetClockEvents(7);
        int a = ring.AcquireTail();
        int b = ring.AcquireCounter(4);
        ring.AcquireTail();
        ring.ReleaseTail(a);
        for (int k = 0; k < 12; ++k) ring.Push("x", 1);
        char buf[100];
        ring.Pop(buf, b);
        ring.SetUserData("settings", 8);
        return 0;  // ends without releasing its tails
    });
    ASSERT_EQ(exit_status(first), 0);
    TRingBuffer again("left", 5, 8);
    ASSERT_TRUE(again.IsOpen());
    TRingHeader h{};
    ASSERT_TRUE(again.ReadHeader(&h));
    EXPECT_EQ(h.RecordCount, 30u);
    EXPECT_EQ(h.RecordSize, 100);
    EXPECT_EQ(h.Head, 4096u + 13 * 104);  // the tick record and 12 records
    EXPECT_EQ(h.TailMask, 0b110);
    EXPECT_EQ(h.Tail[0], 4096u + 104) << "released tail keeps its position";
    EXPECT_EQ(h.Tail[1], 4096u + 2 * 104);
    EXPECT_EQ(h.Tail[2], 4096u + 104);
    EXPECT_EQ(h.TailActive[1], 1);
    EXPECT_EQ(h.TailActive[2], 1);
    EXPECT_EQ(h.ClockDivider[1], 4);
    EXPECT_EQ(h.ClockPhase[1], 7u);
    EXPECT_EQ(h.Clock, 7u);
    EXPECT_EQ(h.UserDataLength, 8);
    EXPECT_EQ(std::string(again.GetUserDataPtr(), 8), "settings");
    // The tail events were signalled by the pushes, but nobody holds them
    // any more: they start afresh.
    std::string error;
    pf::Handle ev = pf::open_event(shmring::tail_event_name("left", 1), &error);
    ASSERT_NE(ev, nullptr) << error;
    EXPECT_EQ(pf::wait(ev, 0), pf::kWaitTimeout);
    pf::close_handle(ev);
    // The tail left taken still has its unread records.
    char buf[100];
    int n = 0;
    while (again.Pop(buf, 1) == 100) ++n;
    EXPECT_EQ(n, 11);
}

// Processes that create the same new ring at the same moment: one of them
// makes it, every other one attaches to the complete file, and all see the
// one geometry.
TEST_F(MultiProcessTest, RingCreatedByManyAtOnceIsMadeOnceAndSeenWhole) {
    struct Shared {
        std::atomic<int> arrived{0};
        std::atomic<uint32_t> count_seen[6];
        std::atomic<int32_t> size_seen[6];
    };
    for (int round = 0; round < 5; ++round) {
        std::string name = "born" + std::to_string(round);
        auto* shared = shared_block<Shared>();
        std::vector<pid_t> kids;
        for (int k = 0; k < 6; ++k) {
            kids.push_back(spawn([&, k] {
                shared->arrived++;
                while (shared->arrived.load() < 6) {
                }
                TRingBuffer ring(name.c_str(), 10u + unsigned(k), 8 + k);
                TRingHeader h{};
                if (!ring.ReadHeader(&h)) return 1;
                shared->count_seen[k] = h.RecordCount;
                shared->size_seen[k] = h.RecordSize;
                return h.Head == 4096 && h.HeaderSize == 4096 ? 0 : 2;
            }));
        }
        for (pid_t pid : kids) EXPECT_EQ(exit_status(pid), 0) << "round " << round;
        uint32_t count = shared->count_seen[0];
        int winner = int(count) - 10;
        ASSERT_TRUE(winner >= 0 && winner < 6) << count;
        for (int k = 0; k < 6; ++k) {
            EXPECT_EQ(shared->count_seen[k].load(), count) << "round " << round;
            EXPECT_EQ(shared->size_seen[k].load(), 8 + winner) << "round " << round;
        }
        EXPECT_EQ(file_bytes(name).size(),
                  4096u + (10u + unsigned(winner)) * (12u + unsigned(winner)));
        int files = 0;
        for (auto& e : std::filesystem::directory_iterator(dir_)) {
            files += e.path().filename().string().rfind(name + ".mmf", 0) == 0;
        }
        EXPECT_EQ(files, 1) << "no temporary file left behind";
        munmap(shared, sizeof(Shared));
    }
}
