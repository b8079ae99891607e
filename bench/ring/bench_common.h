// Helpers shared by the ring and listener benchmarks: clock, processes,
// shared counters, latency summaries and the futex wake-up floor.
#pragma once

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

inline int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

template <class T>
inline T* shared_block() {
    void* p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    return new (p) T{};
}

template <class Fn>
pid_t spawn(Fn fn) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    return pid;
}

// CPU seconds (user + system) of the children reaped by wait_ok so far; a
// measure of the work per record that does not depend on how busy the
// machine is.
inline double g_child_cpu_s = 0;

inline bool wait_ok(pid_t pid) {
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    g_child_cpu_s += double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

constexpr int kSamples = 3000;

struct Shared {
    std::atomic<int> ready{0};
    std::atomic<uint64_t> received{0};
    std::atomic<int64_t> t_end{0};
    std::atomic<uint32_t> futex_word{0};
    std::atomic<int64_t> t_sent{0};
    std::atomic<uint32_t> writer_waiting{0};
    std::atomic<uint32_t> space_gen{0};
    int64_t latency[kSamples];
};

struct Latency {
    double median_us = -1, p99_us = -1;
};

inline Latency summarise(Shared* sh) {
    std::vector<int64_t> v(sh->latency, sh->latency + kSamples);
    std::sort(v.begin(), v.end());
    return Latency{double(v[v.size() / 2]) / 1000.0, double(v[v.size() * 99 / 100]) / 1000.0};
}

// The sender waits for the previous sample to be taken and lets the
// reader fall asleep (200 us) before the next one.
inline void pace(Shared* sh, int i) {
    while (sh->received.load(std::memory_order_acquire) < uint64_t(i)) sched_yield();
    timespec ts{0, 200000};
    nanosleep(&ts, nullptr);
}

inline long futex(std::atomic<uint32_t>* word, int op, uint32_t val) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, val, nullptr, nullptr, 0);
}

// The floor: one word in shared memory, FUTEX_WAIT in the reader,
// store + FUTEX_WAKE in the writer, nothing else.
inline Latency futex_floor() {
    auto* sh = shared_block<Shared>();
    pid_t reader = spawn([&] {
        sh->ready = 1;
        for (int i = 0; i < kSamples; ++i) {
            while (sh->futex_word.load(std::memory_order_acquire) == 0) {
                futex(&sh->futex_word, FUTEX_WAIT, 0);
            }
            int64_t woke = now_ns();
            sh->latency[i] = woke - sh->t_sent.load();
            sh->futex_word.store(0);
            sh->received.store(uint64_t(i) + 1, std::memory_order_release);
        }
        return 0;
    });
    pid_t writer = spawn([&] {
        while (!sh->ready) sched_yield();
        for (int i = 0; i < kSamples; ++i) {
            pace(sh, i);
            sh->t_sent = now_ns();
            sh->futex_word.store(1, std::memory_order_release);
            futex(&sh->futex_word, FUTEX_WAKE, 1);
        }
        return 0;
    });
    bool ok = wait_ok(writer) & wait_ok(reader);
    Latency l = ok ? summarise(sh) : Latency{};
    munmap(sh, sizeof(Shared));
    return l;
}

// Flow control of the throughput runs, the same for every contender: the
// writer sleeps while it is `window` records ahead of the reader, and the
// reader wakes it as it makes room (as a full message queue blocks its
// sender until the receiver takes messages).
inline void writer_wait_for_room(Shared* sh, uint64_t k, uint64_t window) {
    while (k - sh->received.load(std::memory_order_acquire) >= window) {
        uint32_t gen = sh->space_gen.load(std::memory_order_acquire);
        sh->writer_waiting.store(1, std::memory_order_seq_cst);
        if (k - sh->received.load(std::memory_order_seq_cst) < window) break;
        timespec ms{0, 1000000};
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&sh->space_gen), FUTEX_WAIT, gen, &ms,
                nullptr, 0);
    }
}

// Reader side: publish progress; wake a waiting writer.
inline void reader_made_room(Shared* sh, uint64_t received) {
    sh->received.store(received, std::memory_order_seq_cst);
    if (sh->writer_waiting.load(std::memory_order_seq_cst)) {
        sh->writer_waiting.store(0, std::memory_order_relaxed);
        sh->space_gen.fetch_add(1, std::memory_order_release);
        futex(&sh->space_gen, FUTEX_WAKE, 1);
    }
}

inline std::string ring_name(const char* what) {
    return std::string("bench-") + what + "-" + std::to_string(getpid());
}

// The ring's file and objects (see the shmring README for their names).
inline void remove_ring_files(const std::string& name) {
    const char* dir = std::getenv("SHMRING_DIR");
    std::string base =
        dir && *dir ? std::string(dir) : "/dev/shm/shmring-" + std::to_string(geteuid());
    base += "/" + name;
    for (const char* suffix : {".mmf", ".mutex", ".protect"}) std::remove((base + suffix).c_str());
    for (int i = 0; i < 8; ++i) std::remove((base + ".tail" + std::to_string(i)).c_str());
}

inline double load_average() {
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    return load[0];
}

}  // namespace bench
