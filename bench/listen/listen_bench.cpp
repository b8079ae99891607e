// Listener benchmark: Push in a writer process to the callback in a
// listener process (shmlisten), beside the futex wake-up floor.
//
//   end-to-end latency: the writer stamps the time just before Push; the
//     callback reads the clock when it is called; median and 99th
//     percentile over single records sent one at a time;
//   delivery rate: 100-byte records per second reaching the callback, in
//     order, none lost (the writer keeps at most half a ring ahead of the
//     callbacks, through a counter the callback publishes).
#include <cstring>

#include "bench_common.h"
#include "shmlisten/listener.h"
#include "shmring/ring_buffer.h"

namespace {

using namespace bench;

Shared* g_shared = nullptr;  // set in the listener process
std::atomic<bool> g_order_ok{true};

void on_latency_record(char* bytes, int) {
    int64_t woke = now_ns();
    int64_t sent;
    std::memcpy(&sent, bytes, 8);
    uint64_t i = g_shared->received.load(std::memory_order_relaxed);
    if (i < uint64_t(kSamples)) g_shared->latency[i] = woke - sent;
    g_shared->received.store(i + 1, std::memory_order_release);
}

void on_rate_record(char* bytes, int) {
    uint64_t k;
    std::memcpy(&k, bytes, 8);
    uint64_t next = g_shared->received.load(std::memory_order_relaxed);
    if (k != next) g_order_ok = false;
    if ((next + 1) % 32 == 0) {
        reader_made_room(g_shared, next + 1);
    } else {
        g_shared->received.store(next + 1, std::memory_order_release);
    }
    g_shared->t_end.store(now_ns(), std::memory_order_relaxed);
}

// Runs a listener process with `callback` until `expected` records arrived.
pid_t spawn_listener(Shared* sh, const std::string& name, void (*callback)(char*, int), int size,
                     unsigned count, uint64_t expected) {
    return spawn([=] {
        g_shared = sh;
        TMMFhandle* h = InitMMFthread(name.c_str(), callback, size, int(count), tpNormal);
        if (!h) return 1;
        sh->ready = 1;
        int64_t give_up = now_ns() + int64_t{120} * 1000000000;
        while (sh->received.load() < expected && now_ns() < give_up) usleep(1000);
        FreeMMFthread(h);
        return sh->received.load() == expected && g_order_ok ? 0 : 2;
    });
}

Latency listener_latency() {
    std::string name = ring_name("llat");
    auto* sh = shared_block<Shared>();
    { TRingBuffer create(name.c_str(), 64, 64); }
    pid_t listener = spawn_listener(sh, name, on_latency_record, 64, 64, kSamples);
    pid_t writer = spawn([&] {
        TRingBuffer ring(name.c_str(), 64, 64);
        char rec[64] = {};
        while (!sh->ready) sched_yield();
        for (int i = 0; i < kSamples; ++i) {
            pace(sh, i);
            int64_t t = now_ns();
            std::memcpy(rec, &t, 8);
            ring.Push(rec, 64);
        }
        return 0;
    });
    bool ok = wait_ok(writer) & wait_ok(listener);
    Latency l = ok ? summarise(sh) : Latency{};
    munmap(sh, sizeof(Shared));
    remove_ring_files(name);
    return l;
}

double listener_rate(uint64_t records) {
    constexpr unsigned kCount = 1024;
    constexpr int kSize = 100;
    std::string name = ring_name("lrate");
    auto* sh = shared_block<Shared>();
    { TRingBuffer create(name.c_str(), kCount, kSize); }
    pid_t listener = spawn_listener(sh, name, on_rate_record, kSize, kCount, records);
    pid_t writer = spawn([&] {
        TRingBuffer ring(name.c_str(), kCount, kSize);
        char rec[kSize] = {};
        while (!sh->ready) sched_yield();
        sh->t_sent = now_ns();
        for (uint64_t k = 0; k < records; ++k) {
            if (k % 32 == 0) writer_wait_for_room(sh, k, kCount / 2);
            std::memcpy(rec, &k, 8);
            ring.Push(rec, kSize);
        }
        return 0;
    });
    bool ok = wait_ok(writer) & wait_ok(listener);
    double rate = ok ? double(records) / (double(sh->t_end - sh->t_sent) * 1e-9) : -1;
    munmap(sh, sizeof(Shared));
    remove_ring_files(name);
    return rate;
}

}  // namespace

int main() {
    std::printf(
        "listener benchmark: writer process -> callback in a listener process (%ld cpus, "
        "load %.1f)\n",
        sysconf(_SC_NPROCESSORS_ONLN), load_average());
    Latency floor = futex_floor();
    Latency lat = listener_latency();
    double r[3] = {listener_rate(100000), listener_rate(100000), listener_rate(100000)};
    std::sort(r, r + 3);
    std::printf("%-40s %9.1f us   (p99 %.1f us)\n", "Push to callback, median", lat.median_us,
                lat.p99_us);
    std::printf("%-40s %9.1f us   (p99 %.1f us)\n", "futex wake-up floor, median", floor.median_us,
                floor.p99_us);
    std::printf("%-40s %9.2f M/s\n", "100-byte records delivered per second", r[1] / 1e6);
    return 0;
}
