// The serving program through real rings: latency from push to position and
// sustained throughput.
//
// Usage: serve_bench PROGRAM MAP POINTS [--records N] [--threads T] [--place-only]
//   PROGRAM  the embedder program
//   MAP      a map file (--save-map)
//   POINTS   raw little-endian float64 rows of the map's D values (pushed in
//            turn, from the first again when N is larger)
//
// Starts `PROGRAM --serve-map MAP` on two rings of its own (in a private
// ring folder), then
//   1. latency, one at a time: each record pushed after the previous one's
//      position came back (500 records): median and 99th percentile;
//   2. throughput: N records pushed as fast as the server takes them (at
//      most half the input ring in flight, so that nothing is lapped), the
//      positions read by a second thread: records per second from the first
//      push to the last position, and the latency of each record under that
//      load (median, 99th percentile);
// then ends the server with the end record. Prints one table row per phase.
//
// With --place-only the server is not started: the N records are placed
// through map_placer::place in this process three times (batches of 256),
// and each round's records per second and processor time per record (all
// threads) are printed: the figure to compare changes to placing by, as
// processor time varies less than wall time on a shared machine.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "embedder.h"
#include "io/map_file.h"
#include "methods/place_points.h"
#include "support/parallel.h"
#include "shmring/ring_buffer.h"
#include "shmring/shmring.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_between(clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

struct percentiles {
    double median_ms, p99_ms;
};

percentiles of(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) {
        return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
    };
    return {at(0.5), at(0.99)};
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "serve_bench: %s\n", what);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) fail("usage: serve_bench PROGRAM MAP POINTS [--records N] [--threads T] [--place-only]");
    const char* program = argv[1];
    const char* map_path = argv[2];
    const char* points_path = argv[3];
    long records = 20000;
    const char* threads = "2";
    bool place_only = false;
    for (int a = 4; a < argc; ++a) {
        if (std::strcmp(argv[a], "--place-only") == 0) place_only = true;
        if (a + 1 >= argc) continue;
        if (std::strcmp(argv[a], "--records") == 0) records = std::atol(argv[a + 1]);
        if (std::strcmp(argv[a], "--threads") == 0) threads = argv[a + 1];
    }
    embedding_map map;
    if (!load_map(map_path, map).ok()) fail("cannot read the map");
    const int D = map.input_dims, d = map.output_dims;
    std::ifstream in_file(points_path, std::ios::binary);
    std::vector<char> points((std::istreambuf_iterator<char>(in_file)),
                             std::istreambuf_iterator<char>());
    const size_t row_bytes = 8 * static_cast<size_t>(D);
    const size_t rows = points.size() / row_bytes;
    if (rows == 0) fail("no points");

    if (place_only) {
        select_primitive_level(query_processor_code());
        set_thread_count(std::atoi(threads));
        map_placer placer;
        if (!placer.prepare(map).ok()) fail("cannot prepare the placer");
        std::vector<double> X(256 * static_cast<size_t>(D)), Y(256 * static_cast<size_t>(d));
        std::printf("| round | records | records/s | processor us per record |\n|---|---:|---:|---:|\n");
        for (int round = 1; round <= 3; ++round) {
            timespec c0{}, c1{};
            clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
            const auto start = clock_type::now();
            for (long done = 0; done < records;) {
                const long m = std::min<long>(256, records - done);
                for (long r = 0; r < m; ++r)
                    std::memcpy(X.data() + r * D, points.data() + ((done + r) % rows) * row_bytes,
                                row_bytes);
                if (!placer.place(X.data(), static_cast<int32_t>(m), Y.data(), nullptr).ok())
                    fail("place");
                done += m;
            }
            const double wall = seconds_between(start, clock_type::now());
            clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
            const double cpu = static_cast<double>(c1.tv_sec - c0.tv_sec) + 1e-9 * static_cast<double>(c1.tv_nsec - c0.tv_nsec);
            std::printf("| %d | %ld | %.0f | %.1f |\n", round, records,
                        static_cast<double>(records) / wall, 1e6 * cpu / static_cast<double>(records));
        }
        return 0;
    }

    char ring_dir[] = "/tmp/serve_bench-XXXXXX";
    if (mkdtemp(ring_dir) == nullptr) fail("cannot make the ring folder");
    setenv("SHMRING_DIR", ring_dir, 1);
    const unsigned in_count = 4096, out_count = 1u << 17;
    TRingBuffer in("bench-in", in_count, static_cast<int>(row_bytes));
    TRingBuffer out("bench-out", out_count, 8 + 8 * d);
    if (!in.IsOpen() || !out.IsOpen()) fail("cannot make the rings");
    const int out_tail = out.AcquireTail();

    const pid_t pid = fork();
    if (pid == 0) {
        execl(program, program, "--serve-map", map_path, "--input-ring", "bench-in",
              "--output-ring", "bench-out", "--threads", threads, static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0;; ++i) {
        TRingHeader h{};
        if (in.ReadHeader(&h) && h.TailMask != 0) break;
        if (i > 60000) fail("the server did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    const size_t out_bytes = 8 + 8 * static_cast<size_t>(d);
    std::vector<char> record(out_bytes);
    auto pop_one = [&]() -> uint64_t {
        for (;;) {
            if (out.Pop(record.data(), out_tail) > 0) {
                uint64_t number;
                std::memcpy(&number, record.data(), 8);
                return number;
            }
            shmring_wait(out.Event(out_tail), 100);
        }
    };

    // 1. One at a time.
    const int single = 500;
    std::vector<double> single_ms;
    uint64_t next = 0;
    for (int i = 0; i < single; ++i, ++next) {
        const auto t0 = clock_type::now();
        in.Push(points.data() + (next % rows) * row_bytes, static_cast<int>(row_bytes));
        if (pop_one() != next) fail("a position came back out of order");
        single_ms.push_back(1e3 * seconds_between(t0, clock_type::now()));
    }

    // 2. Sustained.
    const uint64_t first = next;
    std::vector<clock_type::time_point> pushed(static_cast<size_t>(records));
    std::vector<double> loaded_ms(static_cast<size_t>(records));
    std::atomic<uint64_t> received{0};
    clock_type::time_point last_out;
    std::thread reader([&] {
        for (long i = 0; i < records; ++i) {
            const uint64_t number = pop_one();
            const auto now = clock_type::now();
            if (number != first + static_cast<uint64_t>(i)) fail("a position was lost or reordered");
            loaded_ms[static_cast<size_t>(i)] = 1e3 * seconds_between(pushed[static_cast<size_t>(i)], now);
            // release: pairs with the acquire below; the writer reads the count only.
            received.store(static_cast<uint64_t>(i + 1), std::memory_order_release);
            last_out = now;
        }
    });
    const auto start = clock_type::now();
    for (long i = 0; i < records; ++i, ++next) {
        // acquire: pairs with the release in the reader.
        while (static_cast<uint64_t>(i) - received.load(std::memory_order_acquire) >= in_count / 2) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        pushed[static_cast<size_t>(i)] = clock_type::now();
        in.Push(points.data() + (next % rows) * row_bytes, static_cast<int>(row_bytes));
    }
    reader.join();
    const double elapsed = seconds_between(start, last_out);

    std::vector<char> end(row_bytes);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int j = 0; j < D; ++j) std::memcpy(end.data() + 8 * j, &nan, 8);
    in.Push(end.data(), static_cast<int>(row_bytes));
    int status = 0;
    waitpid(pid, &status, 0);
    out.ReleaseTail(out_tail);
    std::string cleanup = std::string("rm -rf ") + ring_dir;
    if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "serve_bench: %s left\n", ring_dir);

    // The same records placed in this process.
    select_primitive_level(query_processor_code());
    set_thread_count(std::atoi(threads));
    map_placer placer;
    if (!placer.prepare(map).ok()) fail("cannot prepare the placer");
    std::vector<double> X(256 * static_cast<size_t>(D)), Y(256 * static_cast<size_t>(d));
    const auto place_start = clock_type::now();
    for (long done = 0; done < records;) {
        const long m = std::min<long>(256, records - done);
        for (long r = 0; r < m; ++r) {
            std::memcpy(X.data() + r * D, points.data() + ((first + done + r) % rows) * row_bytes,
                        row_bytes);
        }
        if (!placer.place(X.data(), static_cast<int32_t>(m), Y.data(), nullptr).ok()) fail("place");
        done += m;
    }
    const double place_elapsed = seconds_between(place_start, clock_type::now());

    const percentiles s = of(single_ms), l = of(loaded_ms);
    std::printf("map: %d points, %d -> %d dimensions; server threads %s\n", map.n, D, d, threads);
    std::printf("| phase | records | records/s | median latency (ms) | p99 latency (ms) |\n");
    std::printf("|---|---:|---:|---:|---:|\n");
    double single_total_ms = 0.0;
    for (double ms : single_ms) single_total_ms += ms;
    std::printf("| one at a time | %d | %.0f | %.3f | %.3f |\n", single,
                1e3 * single / single_total_ms, s.median_ms, s.p99_ms);
    std::printf("| sustained | %ld | %.0f | %.3f | %.3f |\n", records,
                static_cast<double>(records) / elapsed, l.median_ms, l.p99_ms);
    std::printf("| place() in this process, batches of 256 | %ld | %.0f | | |\n", records,
                static_cast<double>(records) / place_elapsed);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
