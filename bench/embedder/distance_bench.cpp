// The neighbour search's two halves: the distance kernel (rows against
// panels of column points; on one thread, or on two sharing the columns)
// and the selection of a row's 50 nearest on one thread. Prints
// multiply-adds per second and rows per second.
// Usage: distance_bench [N [D [rows [threads [level]]]]], level one of
// baseline, avx2, avx512 (default: the widest this machine runs).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "neighbours/distances.h"
#include "random_rows.h"
#include "platform/kernel_level.h"
#include "neighbours/neighbours.h"

int main(int argc, char** argv) {
    const int32_t N = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int32_t D = argc > 2 ? std::atoi(argv[2]) : 784;
    const int32_t rows = argc > 3 ? std::atoi(argv[3]) : 256;
    const int32_t threads = argc > 4 && std::atoi(argv[4]) == 2 ? 2 : 1;
    if (argc > 5) {
        bool set = false;
        for (kernel_level level : kernel_levels_supported())
            if (std::string(argv[5]) == kernel_level_name(level)) set = set_kernel_level(level);
        if (!set) {
            std::fprintf(stderr, "distance_bench: level %s is not one this machine runs\n", argv[5]);
            return 2;
        }
    }
    std::printf("kernel level %s\n", kernel_level_name(kernel_level_active()));
    const random_rows points(N, D);
    const std::vector<const double*>& ptr = points.ptr;
    distance_columns cols;
    if (!cols.assign(ptr.data(), N, D)) return 1;
    std::vector<double> out(static_cast<size_t>(rows) * N);

    using clock = std::chrono::steady_clock;
    // Best of three: the machine may be shared. With two threads they share
    // the columns in whole panels, as the neighbour search does.
    double s_dist = 1e30;
    const int32_t panels = (N + 7) / 8;
    for (int rep = 0; rep < 3; ++rep) {
        const auto t = clock::now();
        if (threads == 1) {
            distance_rows(cols, ptr.data(), rows, 0, N, out.data(), N);
        } else {
            std::thread other([&] {
                const int32_t lo = 8 * (panels / 2);
                distance_rows(cols, ptr.data(), rows, lo, N, out.data() + lo, N);
            });
            distance_rows(cols, ptr.data(), rows, 0, 8 * (panels / 2), out.data(), N);
            other.join();
        }
        s_dist = std::min(s_dist, std::chrono::duration<double>(clock::now() - t).count());
    }
    const double madds = static_cast<double>(rows) * N * D;

    // The same rows sorted twice, in place and by filters, from copies.
    std::vector<double> copy(out);
    std::vector<int32_t> idx(N), scratch_i(N);
    std::vector<double> scratch_d(N);
    auto t0 = clock::now();
    for (int32_t r = 0; r < rows; ++r) {
        double* d = out.data() + static_cast<size_t>(r) * N;
        for (int32_t j = 0; j < N; ++j) idx[j] = j;
        partial_quicksort(d, idx.data(), N, 50);
    }
    const double s_sort = std::chrono::duration<double>(clock::now() - t0).count();
    t0 = clock::now();
    for (int32_t r = 0; r < rows; ++r) {
        double* d = copy.data() + static_cast<size_t>(r) * N;
        for (int32_t j = 0; j < N; ++j) idx[j] = j;
        nearest_prefix(d, idx.data(), N, 50, scratch_d.data(), scratch_i.data());
    }
    const double s_filter = std::chrono::duration<double>(clock::now() - t0).count();
    std::printf(
        "N=%d D=%d rows=%d: distances %.3f s (%.2f G madd/s, %d thread(s)); "
        "50 nearest of a row: in-place sort %.0f rows/s, by filters %.0f rows/s\n",
        N, D, rows, s_dist, madds / s_dist * 1e-9, threads, rows / s_sort, rows / s_filter);
    return 0;
}
