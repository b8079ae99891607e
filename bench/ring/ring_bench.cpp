// Ring benchmark: shmring against Boost.Interprocess message_queue, writer
// and reader in separate processes, beside the floor of a bare futex
// wake-up between two processes.
//
//   sustained throughput: records delivered per second, in order, none
//     lost (for the ring the writer keeps at most half a ring ahead of the
//     reader, through a counter the reader publishes; message_queue blocks
//     its sender when full);
//   wake-up latency: from just before the push/send until the sleeping
//     reader is running again (tail event / receive / futex), median and
//     99th percentile over many single records sent one at a time.
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"
#include "shmring/ring_buffer.h"

namespace bip = boost::interprocess;

namespace {

using namespace bench;

// Records per second from the ring, or a negative number on failure.
double ring_throughput(int size, uint64_t records) {
    // Half of this count, 512 records, is the window given to writer_wait_for_room. The writer
    // checks at multiples of 32 and the reader publishes at multiples of 32, so a check passes at
    // a distance of at most 480 from the published count, and the 32 pushes that follow bring it
    // to at most 512.
    constexpr unsigned kCount = 1024;
    std::string name = ring_name("tp");
    // Mapped before the forks, so that both children and the parent see the same counters.
    auto* sh = shared_block<Shared>();
    { TRingBuffer create(name.c_str(), kCount, size); }
    pid_t reader = spawn([&] {
        TRingBuffer ring(name.c_str(), kCount, size);
        int tail = ring.AcquireTail();
        std::vector<char> rec(static_cast<size_t>(size));
        // Set after the tail is taken: the writer spins on this flag, so the first record is
        // pushed with the tail already held.
        sh->ready = 1;
        uint64_t next = 0;
        while (next < records) {
            // One wake-up may stand for many records, so the inner loop drains the ring before
            // waiting again. After a timeout the drain is tried all the same.
            shmring_wait(ring.Event(tail), 1000);
            while (ring.Pop(rec.data(), tail) > 0) {
                uint64_t k;
                std::memcpy(&k, rec.data(), 8);
                if (k != next) return 1;
                if (++next % 32 == 0) reader_made_room(sh, next);
            }
        }
        // Read before the tail is released, so that the release is not part of the timed span.
        sh->t_end = now_ns();
        ring.ReleaseTail(tail);
        return 0;
    });
    int64_t t0 = 0;
    pid_t writer = spawn([&] {
        TRingBuffer ring(name.c_str(), kCount, size);
        std::vector<char> rec(size_t(size), 'r');
        while (!sh->ready) shmring_sleep(0);
        // The clock starts once the reader is ready, which keeps process start and attaching to
        // the ring out of the rate.
        sh->t_sent = now_ns();
        for (uint64_t k = 0; k < records; ++k) {
            if (k % 32 == 0) writer_wait_for_room(sh, k, kCount / 2);
            std::memcpy(rec.data(), &k, 8);
            ring.Push(rec.data(), size);
        }
        return 0;
    });
    // The operator is & and not &&: both children must be reaped whatever the first result,
    // because the mapping and the ring files are removed below and wait_ok also adds up their CPU
    // time.
    bool ok = wait_ok(writer) & wait_ok(reader);
    t0 = sh->t_sent;
    // Start and end come from different processes; they can be subtracted because CLOCK_MONOTONIC
    // is common to the whole machine.
    double rate = ok ? double(records) / (double(sh->t_end - t0) * 1e-9) : -1;
    munmap(sh, sizeof(Shared));
    remove_ring_files(name);
    return rate;
}

// The same measurement as ring_throughput for the message queue, with the same depth of 1024.
// There is no window here: send blocks on a full queue and receive on an empty one. Returns -1 if
// a child fails.
double mq_throughput(int size, uint64_t records) {
    std::string name = ring_name("mq");
    // A queue outlives the process that made it, and create_only throws if the name exists, so a
    // leftover is removed first.
    bip::message_queue::remove(name.c_str());
    auto* sh = shared_block<Shared>();
    { bip::message_queue create(bip::create_only, name.c_str(), 1024, size_t(size)); }
    pid_t reader = spawn([&] {
        bip::message_queue mq(bip::open_only, name.c_str());
        std::vector<char> rec(static_cast<size_t>(size));
        sh->ready = 1;
        for (uint64_t next = 0; next < records; ++next) {
            size_t got;
            unsigned prio;
            mq.receive(rec.data(), rec.size(), got, prio);
            uint64_t k;
            std::memcpy(&k, rec.data(), 8);
            if (k != next || got != size_t(size)) return 1;
        }
        sh->t_end = now_ns();
        return 0;
    });
    pid_t writer = spawn([&] {
        bip::message_queue mq(bip::open_only, name.c_str());
        std::vector<char> rec(size_t(size), 'r');
        while (!sh->ready) sched_yield();
        sh->t_sent = now_ns();
        for (uint64_t k = 0; k < records; ++k) {
            std::memcpy(rec.data(), &k, 8);
            // Equal priorities keep the queue first in, first out, which the reader's sequence
            // check relies on.
            mq.send(rec.data(), rec.size(), 0);
        }
        return 0;
    });
    bool ok = wait_ok(writer) & wait_ok(reader);
    double rate = ok ? double(records) / (double(sh->t_end - sh->t_sent) * 1e-9) : -1;
    munmap(sh, sizeof(Shared));
    bip::message_queue::remove(name.c_str());
    return rate;
}

// One record is in flight at a time: pace holds back sample i until the reader has published i,
// then sleeps so that the reader is blocked again when the record comes.
Latency ring_latency() {
    std::string name = ring_name("lat");
    auto* sh = shared_block<Shared>();
    { TRingBuffer create(name.c_str(), 64, 64); }
    pid_t reader = spawn([&] {
        TRingBuffer ring(name.c_str(), 64, 64);
        int tail = ring.AcquireTail();
        char rec[64];
        sh->ready = 1;
        for (int i = 0; i < kSamples; ++i) {
            shmring_wait(ring.Event(tail), SHMRING_INFINITE);
            // Read before Pop, so that copying the record out is not counted as wake-up time.
            int64_t woke = now_ns();
            if (ring.Pop(rec, tail) != 64) return 1;
            int64_t sent;
            std::memcpy(&sent, rec, 8);
            sh->latency[i] = woke - sent;
            // Lets the writer go on to the next sample, so it comes after the latency is stored.
            sh->received.store(uint64_t(i) + 1, std::memory_order_release);
        }
        return 0;
    });
    pid_t writer = spawn([&] {
        TRingBuffer ring(name.c_str(), 64, 64);
        char rec[64] = {};
        while (!sh->ready) sched_yield();
        for (int i = 0; i < kSamples; ++i) {
            pace(sh, i);
            // Stamped after the pause in pace, which therefore does not count.
            int64_t t = now_ns();
            std::memcpy(rec, &t, 8);
            ring.Push(rec, 64);
        }
        return 0;
    });
    bool ok = wait_ok(writer) & wait_ok(reader);
    Latency l = ok ? summarise(sh) : Latency{};
    munmap(sh, sizeof(Shared));
    remove_ring_files(name);
    return l;
}

// Follows the steps of ring_latency with a blocking receive in place of the event. The receive
// copies the message before it returns, so here the copy is part of the latency.
Latency mq_latency() {
    std::string name = ring_name("mqlat");
    bip::message_queue::remove(name.c_str());
    auto* sh = shared_block<Shared>();
    { bip::message_queue create(bip::create_only, name.c_str(), 64, 64); }
    pid_t reader = spawn([&] {
        bip::message_queue mq(bip::open_only, name.c_str());
        char rec[64];
        sh->ready = 1;
        for (int i = 0; i < kSamples; ++i) {
            size_t got;
            unsigned prio;
            mq.receive(rec, sizeof rec, got, prio);
            int64_t woke = now_ns();
            int64_t sent;
            std::memcpy(&sent, rec, 8);
            sh->latency[i] = woke - sent;
            sh->received.store(uint64_t(i) + 1, std::memory_order_release);
        }
        return 0;
    });
    pid_t writer = spawn([&] {
        bip::message_queue mq(bip::open_only, name.c_str());
        char rec[64] = {};
        while (!sh->ready) sched_yield();
        for (int i = 0; i < kSamples; ++i) {
            pace(sh, i);
            int64_t t = now_ns();
            std::memcpy(rec, &t, 8);
            mq.send(rec, sizeof rec, 0);
        }
        return 0;
    });
    bool ok = wait_ok(writer) & wait_ok(reader);
    Latency l = ok ? summarise(sh) : Latency{};
    munmap(sh, sizeof(Shared));
    bip::message_queue::remove(name.c_str());
    return l;
}

struct Throughput {
    double rate = 0;               // records per second
    double cpu_ns_per_record = 0;  // writer + reader CPU time per record
};

// Runs a throughput measurement three times; the run with the median rate.
template <class Fn>
Throughput median_of_3(Fn fn, uint64_t records) {
    Throughput r[3];
    for (Throughput& t : r) {
        // wait_ok adds to this total across runs, so it is cleared to charge this run with its own
        // two children alone.
        g_child_cpu_s = 0;
        t.rate = fn();
        // The total covers the children's whole life, start-up included. For example, 0.5 s over
        // 2000000 records gives 250 ns.
        t.cpu_ns_per_record = g_child_cpu_s * 1e9 / double(records);
    }
    // Whole entries are sorted, so the CPU figure stays with its rate. A failed run has rate -1
    // and sorts first: of -1, 5 and 6 the result is 5, and two failures give -1.
    std::sort(r, r + 3, [](const Throughput& a, const Throughput& b) { return a.rate < b.rate; });
    return r[1];
}

}  // namespace

int main() {
    // The children leave through _exit, so text still buffered here is not printed again by them.
    std::printf("ring benchmark: writer and reader in separate processes (%ld cpus, load %.1f)\n",
                sysconf(_SC_NPROCESSORS_ONLN), load_average());
    std::printf("%-34s %12s %12s %8s\n", "", "shmring", "boost mq", "ratio");
    for (int size : {100, 4096}) {
        // Fewer of the large records, though they still move more data: about 1.6 GB against 200
        // MB per run.
        uint64_t n = size == 100 ? 2000000 : 400000;
        Throughput ring = median_of_3([&] { return ring_throughput(size, n); }, n);
        Throughput mq = median_of_3([&] { return mq_throughput(size, n); }, n);
        // A ratio above 1 favours shmring here; in the CPU and latency rows below, a ratio under 1
        // does.
        std::printf("%-34s %10.2f M %10.2f M %8.2f\n",
                    (std::to_string(size) + "-byte records per second").c_str(), ring.rate / 1e6,
                    mq.rate / 1e6, ring.rate / mq.rate);
        std::printf("%-34s %9.0f ns %9.0f ns %8.2f\n", "  CPU per record, writer + reader",
                    ring.cpu_ns_per_record, mq.cpu_ns_per_record,
                    ring.cpu_ns_per_record / mq.cpu_ns_per_record);
    }
    Latency floor = futex_floor();
    Latency ring = ring_latency();
    Latency mq = mq_latency();
    std::printf("%-34s %9.1f us %9.1f us %8.2f\n", "wake-up latency, median", ring.median_us,
                mq.median_us, ring.median_us / mq.median_us);
    std::printf("%-34s %9.1f us %9.1f us %8.2f\n", "wake-up latency, 99th percentile", ring.p99_us,
                mq.p99_us, ring.p99_us / mq.p99_us);
    std::printf("%-34s %9.1f us (p99 %.1f us); shmring median / floor = %.2f\n",
                "futex wake-up floor, median", floor.median_us, floor.p99_us,
                ring.median_us / floor.median_us);
    return 0;
}
