// Recall of the approximate nearest-neighbour search against exact
// neighbours by brute force, on a sample of the points of an input file.
//
//   nearest_recall DATA_FILE [K] [SAMPLES] [exact|index] [NAME=VALUE ...]
//
// Runs the graph index over all points (as the fast method does), then for
// SAMPLES evenly spaced points compares its K neighbours with the exact K
// (squared Euclidean, ties by index). Prints the search time and
// "recall@K R over S points". With "exact", also times the exact search
// over all points. NAME=VALUE replaces an index parameter (trees, leaf,
// candidates, rounds, extra) or sets threads.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "neighbours/nearest.h"
#include "support/parallel.h"

// Reads a binary points file into one row-major array, times a neighbour search over all the
// points, then scores the neighbour table by brute force at a sample of them. The searches fill
// one shared table of K indices per point, which the scoring threads only read. Those threads
// split the samples by stride and each writes its own hit slots, which are summed after the join.
// Bad arguments or a short file end the run with 2, a failed search with 1.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: nearest_recall DATA_FILE [K] [SAMPLES]\n");
        return 2;
    }
    const int32_t k = argc > 2 ? std::atoi(argv[2]) : 90;
    const int32_t samples_wanted = argc > 3 ? std::atoi(argv[3]) : 2000;
    std::ifstream in(argv[1], std::ios::binary);
    int32_t header[3] = {0, 0, 0};
    double params[2];
    in.read(reinterpret_cast<char*>(header), sizeof header);
    // These two values are not used afterwards, but reading them moves the stream past the 12-byte
    // header and 16 more bytes to the first coordinate.
    in.read(reinterpret_cast<char*>(params), sizeof params);
    const int32_t n = header[0], D = header[1];
    // A failed open or a short header also shows up here, since either leaves the stream in a
    // failed state. A point has only n - 1 others, so k must stay below n; the partial sort below
    // relies on it.
    if (!in || n < 2 || D < 1 || k < 1 || k >= n || samples_wanted < 1) {
        std::fprintf(stderr, "nearest_recall: cannot use %s with k = %d\n", argv[1], k);
        return 2;
    }
    std::vector<double> X(size_t(n) * D);
    in.read(reinterpret_cast<char*>(X.data()), std::streamsize(X.size() * sizeof(double)));
    if (!in) {
        std::fprintf(stderr, "nearest_recall: %s is short\n", argv[1]);
        return 2;
    }
    // The pointers lead into X, so X must not be resized from here on.
    std::vector<const double*> rows(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) rows[size_t(i)] = X.data() + size_t(i) * D;

    std::vector<int32_t> found(size_t(n) * k);
    std::vector<double> dist(size_t(n) * k);
    const auto begin = std::chrono::steady_clock::now();
    // Processor time adds up over all threads, so it can exceed the wall time.
    const std::clock_t cpu_begin = std::clock();
    nearest_index_params index_params;
    for (int a = 5; a < argc; ++a) {
        const std::string arg = argv[a];
        const size_t eq = arg.find('=');
        // An argument without '=' gives an empty name, which matches no parameter and ends in the
        // error branch.
        const std::string name = arg.substr(0, eq == std::string::npos ? 0 : eq);
        const int32_t value = eq == std::string::npos ? 0 : std::atoi(arg.c_str() + eq + 1);
        if (name == "trees") index_params.trees = value;
        else if (name == "leaf") index_params.leaf_size = value;
        else if (name == "candidates") index_params.max_candidates = value;
        else if (name == "rounds") index_params.max_rounds = value;
        else if (name == "extra") index_params.extra = value;
        else if (name == "threads") set_thread_count(value);
        else {
            std::fprintf(stderr, "nearest_recall: unknown parameter %s\n", arg.c_str());
            return 2;
        }
    }
    const emb_status status = nearest_neighbours(rows.data(), n, D, k, nearest_method::approximate,
                                                 found.data(), dist.data(), index_params);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const double cpu_seconds = static_cast<double>(std::clock() - cpu_begin) / CLOCKS_PER_SEC;
    if (!status.ok()) return 1;

    if (argc > 4 && std::string(argv[4]) == "exact") {
        const auto start = std::chrono::steady_clock::now();
        const std::clock_t cpu_start = std::clock();
        if (!nearest_neighbours(rows.data(), n, D, k, nearest_method::exact, found.data(), dist.data()).ok())
            return 1;
        std::printf("exact search %.2f s (processor %.2f s)\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                    static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC);
    }
    // With no more samples than points, the spacing below is at least one and no point is drawn
    // twice.
    const int32_t samples = std::min(samples_wanted, n);
    std::vector<int64_t> hits(size_t(samples), 0);
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            // One buffer per thread, refilled in full for each sample, so the reordering by the
            // sort does no harm.
            std::vector<std::pair<double, int32_t>> all(size_t(n) - 1);
            for (int32_t s = int32_t(t); s < samples; s += int32_t(threads)) {
                // With n = 10000 and 2000 samples, s = 3 gives point 15. The product is taken in
                // 64 bits because s * n can pass the 32-bit range.
                const int32_t i = int32_t(int64_t(s) * n / samples);
                size_t m = 0;
                for (int32_t j = 0; j < n; ++j) {
                    if (j == i) continue;
                    double sum = 0.0;
                    for (int32_t c = 0; c < D; ++c) {
                        const double diff = rows[size_t(i)][c] - rows[size_t(j)][c];
                        sum += diff * diff;
                    }
                    all[m++] = {sum, j};
                }
                // Pairs compare by squared distance first and then by index, which settles ties.
                std::partial_sort(all.begin(), all.begin() + k, all.end());
                std::vector<int32_t> exact(static_cast<size_t>(k));
                for (int32_t r = 0; r < k; ++r) exact[size_t(r)] = all[size_t(r)].second;
                // Sorted again, now by index, as the binary search requires.
                std::sort(exact.begin(), exact.end());
                for (int32_t r = 0; r < k; ++r)
                    hits[size_t(s)] += std::binary_search(exact.begin(), exact.end(), found[size_t(i) * k + r]);
            }
        });
    for (std::thread& th : pool) th.join();
    int64_t total = 0;
    for (int64_t h : hits) total += h;
    std::printf("index search %.2f s (processor %.2f s)\n", seconds, cpu_seconds);
    // The share of all sampled neighbour slots that hit: 171000 hits over 2000 samples with k = 90
    // (180000 slots) print 0.9500.
    std::printf("recall@%d %.4f over %d points\n", k, double(total) / (double(samples) * k), samples);
    return 0;
}
