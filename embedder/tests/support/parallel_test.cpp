// The worker pool (made once, reused, failing soundly), the row shares and
// the fixed-block sums that give the same bits on any number of threads.
#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/parallel.h"

namespace {

std::atomic<int> g_made{0};
std::atomic<int> g_allowed{0};  // threads a limited maker still makes

std::thread counting_maker(std::function<void()> work) {
    g_made.fetch_add(1);
    return std::thread(std::move(work));
}

// Makes g_allowed threads, then fails as pthread_create does at a process
// limit.
std::thread limited_maker(std::function<void()> work) {
    if (g_allowed.fetch_sub(1) <= 0) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(work));
}

class WorkerPool : public ::testing::Test {
protected:
    void SetUp() override {
        stop_workers();
        g_made = 0;
    }
    void TearDown() override {
        set_thread_maker(nullptr);
        set_thread_count(0);
        stop_workers();
    }
};

// Every share runs exactly once, with the share count it was started with.
void expect_each_share_once(int32_t shares) {
    std::vector<std::atomic<int>> seen(static_cast<size_t>(shares));
    std::atomic<int> wrong_count{0};
    run_on_threads(shares, [&](int32_t t, int32_t count) {
        if (count != std::max(shares, 1)) wrong_count.fetch_add(1);
        seen[static_cast<size_t>(t)].fetch_add(1);
    });
    EXPECT_EQ(wrong_count.load(), 0) << shares;
    for (int32_t t = 0; t < shares; ++t) EXPECT_EQ(seen[t].load(), 1) << t << " of " << shares;
}

TEST_F(WorkerPool, IsMadeOnceAndReusedByEveryStep) {
    set_thread_maker(counting_maker);
    for (int step = 0; step < 500; ++step) expect_each_share_once(1 + step % 4);
    EXPECT_EQ(g_made.load(), 3);  // as the first steps of 2, 3 and 4 shares needed them
    EXPECT_EQ(worker_count(), 3);
    // start_workers with fewer or as many adds none; with more, the missing.
    ASSERT_TRUE(start_workers(4).ok());
    EXPECT_EQ(g_made.load(), 3);
    ASSERT_TRUE(start_workers(6).ok());
    EXPECT_EQ(g_made.load(), 5);
    EXPECT_EQ(worker_count(), 5);
}

TEST_F(WorkerPool, AFailureToCreateThreadsIsAnErrorAndTheSharesStillRun) {
    struct Case {
        int allowed;  // threads the maker makes before it fails
        int32_t threads;
    } cases[] = {{0, 2}, {0, 8}, {2, 8}, {3, 6}};
    for (const Case& c : cases) {
        stop_workers();
        g_allowed = c.allowed;
        set_thread_maker(limited_maker);
        const emb_status s = start_workers(c.threads);
        EXPECT_EQ(s.code, emb_error::threads) << c.threads;
        EXPECT_EQ(std::string(s.text()), "Error: could not start " + std::to_string(c.threads) +
                                             " threads (Resource temporarily unavailable).\n");
        EXPECT_EQ(worker_count(), c.allowed);
        // A step asks again, fails again, and runs on the threads there are.
        g_allowed = 0;
        expect_each_share_once(c.threads);
        expect_each_share_once(3 * c.threads);
        set_thread_maker(nullptr);
    }
    ASSERT_TRUE(start_workers(6).ok());  // the limit gone: made as usual
    EXPECT_EQ(worker_count(), 5);
}

TEST_F(WorkerPool, AnExceptionInAShareReachesTheCallerAndThePoolGoesOn) {
    for (int32_t failing : {0, 3}) {
        EXPECT_THROW(run_on_threads(4,
                                    [&](int32_t t, int32_t) {
                                        if (t == failing) throw std::runtime_error("share failed");
                                    }),
                     std::runtime_error)
            << failing;
        expect_each_share_once(4);
    }
}

TEST_F(WorkerPool, StepsInsideStepsAndFromSeveralCallersAllRun) {
    // A share that starts a step of its own: the inner step runs inline.
    std::atomic<int> inner{0};
    run_on_threads(3, [&](int32_t, int32_t) {
        run_on_threads(5, [&](int32_t, int32_t count) { inner.fetch_add(count == 5 ? 1 : 100); });
    });
    EXPECT_EQ(inner.load(), 15);
    // A step of one share leaves the pool to the steps inside it.
    stop_workers();
    set_thread_maker(counting_maker);
    run_on_threads(1, [&](int32_t, int32_t) { expect_each_share_once(3); });
    EXPECT_EQ(g_made.load(), 2);
    // Callers on four threads at once: each step whole, whichever thread
    // (or none of the pool's) ran it.
    std::vector<std::thread> callers;
    std::atomic<int> bad{0};
    for (int c = 0; c < 4; ++c) {
        callers.emplace_back([&, c] {
            for (int step = 0; step < 200; ++step) {
                const int32_t shares = 2 + (step + c) % 5;
                std::vector<int> seen(static_cast<size_t>(shares), 0);
                run_on_threads(shares, [&](int32_t t, int32_t) { seen[t] += 1; });
                if (std::count(seen.begin(), seen.end(), 1) != shares) bad.fetch_add(1);
            }
        });
    }
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(bad.load(), 0);
}

// The processors this process may use, as the system reports them.
int32_t usable_processors() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return CPU_COUNT(&allowed);
    return static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
}

// Held to one processor (as under taskset), the default is one thread; the
// whole mask gives its count back.
TEST(ThreadCount, DefaultFollowsTheProcessorsTheProcessMayUse) {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    int first = 0;
    while (!CPU_ISSET(first, &before)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    set_thread_count(0);
    const int32_t held = thread_count();
    const int32_t held_limit = thread_limit();
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(held, 1);
    EXPECT_EQ(held_limit, kThreadsPerHardwareThread);
    EXPECT_EQ(thread_count(), CPU_COUNT(&before));
}

TEST(ThreadCount, IsCappedPerHardwareThread) {
    const int32_t hw = usable_processors();
    const int32_t limit = std::min(4096, kThreadsPerHardwareThread * hw);
    EXPECT_EQ(thread_limit(), limit);
    const struct {
        int32_t set, used;
    } cases[] = {{0, hw}, {1, 1}, {limit, limit}, {limit + 1, limit}, {4096, limit}};
    for (const auto& c : cases) {
        set_thread_count(c.set);
        EXPECT_EQ(thread_count(), c.used) << c.set;
        EXPECT_EQ(thread_count_setting(), c.set);  // the setting itself is kept
    }
    set_thread_count(0);
}

TEST(Shares, CoverTheItemsInBalancedContiguousShares) {
    const int64_t big = int64_t{1} << 40;  // count * parts beyond 32 bits
    for (int64_t count : {int64_t{0}, int64_t{1}, int64_t{7}, int64_t{1000}, big}) {
        for (int32_t parts : {1, 2, 3, 7, 64, 4096}) {
            EXPECT_EQ(share_start(count, 0, parts), 0);
            EXPECT_EQ(share_start(count, parts, parts), count);
            for (int32_t t = 0; t < parts; ++t) {
                const int64_t size = share_start(count, t + 1, parts) - share_start(count, t, parts);
                ASSERT_GE(size, count / parts) << count << " " << t << "/" << parts;
                ASSERT_LE(size, count / parts + 1) << count << " " << t << "/" << parts;
            }
        }
    }
    // The 32-bit form: the product is taken in 64 bits.
    EXPECT_EQ(share_start<int32_t>(2000000000, 3, 4), 1500000000);
}

// The pool these tests grow to 63 workers is ended with them.
using FixedBlocks = WorkerPool;

// Values whose sum depends on the order of the additions: magnitudes from
// 1e-8 to 1e8 with both signs.
std::vector<double> order_sensitive_values(int64_t count) {
    std::vector<double> v(static_cast<size_t>(count));
    uint32_t s = 12345;
    for (double& x : v) {
        s = s * 1664525u + 1013904223u;
        const double mantissa = 1.0 + (s >> 8) * (1.0 / 16777216.0);
        x = std::ldexp(mantissa, static_cast<int>(s % 54) - 27) * ((s & 0x80) ? -1.0 : 1.0);
    }
    return v;
}

TEST_F(FixedBlocks, SumsGiveTheSameBitsOnAnyThreadCount) {
    const int64_t items = 100003;  // a short last block
    const int64_t block = 1000;
    const std::vector<double> v = order_sensitive_values(items);
    const int64_t blocks = block_count(items, block);
    ASSERT_EQ(blocks, 101);

    // The reference: the blocks' sums added in block order, in one thread.
    double reference = 0.0;
    for (int64_t b = 0; b < blocks; ++b) {
        double part = 0.0;
        for (int64_t i = b * block; i < std::min(items, (b + 1) * block); ++i) part += v[i];
        reference += part;
    }
    // Sums over one share per thread do depend on the thread count here,
    // so the data can tell the two apart.
    std::set<double> share_sums;
    for (int32_t threads : {1, 2, 3, 7, 64}) {
        std::vector<double> parts(static_cast<size_t>(threads), 0.0);
        run_on_threads(threads, [&](int32_t t, int32_t count) {
            for (int64_t i = share_start(items, t, count); i < share_start(items, t + 1, count); ++i)
                parts[t] += v[i];
        });
        double sum = 0.0;
        for (double p : parts) sum += p;
        share_sums.insert(sum);
    }
    EXPECT_GT(share_sums.size(), 1u);

    std::vector<double> partial(static_cast<size_t>(blocks));
    for (int32_t threads : {1, 2, 3, 7, 64}) {
        std::vector<std::atomic<int>> visits(static_cast<size_t>(blocks));
        const double sum = parallel_block_sum(
            threads, items, block, partial.data(), [&](int64_t b, int64_t begin, int64_t end) {
                visits[b].fetch_add(1);
                EXPECT_EQ(begin, b * block);
                EXPECT_EQ(end, std::min(items, begin + block));
                double part = 0.0;
                for (int64_t i = begin; i < end; ++i) part += v[i];
                return part;
            });
        EXPECT_EQ(std::memcmp(&sum, &reference, sizeof sum), 0)
            << threads << " threads: " << sum << " vs " << reference;
        for (int64_t b = 0; b < blocks; ++b) ASSERT_EQ(visits[b].load(), 1) << b;
    }
}

TEST_F(FixedBlocks, WideSumsAndEdgeCounts) {
    // Three sums per block (as for a gradient's coordinates), reduced in
    // block order: the same on every thread count.
    const int64_t items = 5000;
    const std::vector<double> v = order_sensitive_values(3 * items);
    const int64_t blocks = block_count(items, 64);
    std::vector<double> partial(static_cast<size_t>(3 * blocks));
    double first[3] = {0, 0, 0};
    for (int32_t threads : {1, 2, 3, 7, 64}) {
        parallel_blocks(threads, items, 64, [&](int64_t b, int64_t begin, int64_t end) {
            double* p = partial.data() + 3 * b;
            p[0] = p[1] = p[2] = 0.0;
            for (int64_t i = begin; i < end; ++i)
                for (int c = 0; c < 3; ++c) p[c] += v[3 * i + c];
        });
        double total[3];
        sum_blocks_in_order(partial.data(), blocks, 3, total);
        if (threads == 1) std::copy(total, total + 3, first);
        EXPECT_EQ(std::memcmp(total, first, sizeof total), 0) << threads;
    }
    // No items: no block runs and the sum is 0; a block size below 1 counts as 1.
    EXPECT_EQ(block_count(0, 10), 0);
    EXPECT_EQ(block_count(10, 0), 10);
    int calls = 0;
    parallel_blocks(4, 0, 10, [&](int64_t, int64_t, int64_t) { ++calls; });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(parallel_block_sum(4, 0, 10, nullptr, [](int64_t, int64_t, int64_t) { return 1.0; }),
              0.0);
}

}  // namespace
