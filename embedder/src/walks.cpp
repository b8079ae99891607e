// Random-walk affinities over all points (landmark runs).
//
// 1. Neighbour search: for every point, its k nearest other points in order
//    of increasing squared distance (ties ordered by a fixed quicksort).
// 2. Weights exp(-2 d^2) per neighbour, normalised per point, as running sums.
// 3. From each landmark, 50000 walks along weighted neighbour steps, each
//    ending at the first landmark it reaches; P(reached, start) counts them.
// 4. Diagonal cleared, rows normalised, P symmetrised and normalised.
//
// The neighbour search runs on all cores; every row is computed the same
// way whichever thread computes it, so the result does not depend on the
// thread count. The walks draw from the one shared 15-bit generator and run
// in order.
#include "walks.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "affinities.h"
#include "distances.h"
#include "parallel.h"

namespace {

constexpr double kSelfDistance = 9223372036854775808.0;  // 2^63
constexpr int32_t kWalksPerLandmark = 50000;
constexpr int32_t kMaxSteps = 500;
constexpr int32_t kProgressEvery = 2000;
constexpr int32_t kDrawRangeShift = 9;  // 64 ranges of 512 draws
constexpr int32_t kDrawRanges = 32768 >> kDrawRangeShift;

// Partition of lo..hi around the value at lo: smaller values move in front
// in scan order; returns the pivot's final position.
int32_t partition(double* dist, int32_t* idx, int32_t lo, int32_t hi) {
    const double pivot = dist[lo];
    std::swap(dist[lo], dist[hi]);
    std::swap(idx[lo], idx[hi]);
    int32_t s = lo;
    // The swap of m and s when dist[m] < pivot, written with selects: the
    // comparison is unpredictable on distances, and a mispredicted branch
    // costs more than the stores.
    for (int32_t m = lo; m <= hi; ++m) {
        const double dm = dist[m];
        const int32_t im = idx[m];
        const double ds = dist[s];
        const int32_t is = idx[s];
        const bool smaller = dm < pivot;
        dist[m] = smaller ? ds : dm;
        idx[m] = smaller ? is : im;
        dist[s] = smaller ? dm : ds;
        idx[s] = smaller ? im : is;
        s += smaller ? 1 : 0;
    }
    std::swap(dist[s], dist[hi]);
    std::swap(idx[s], idx[hi]);
    return s;
}

// Rows whose distances are computed together: as many as fit in about
// 256 MB of distance rows (at least 32, at most one progress interval), so
// every panel of column points is reused by many rows while it is cached.
int32_t row_block(int32_t N) {
    const int64_t fit = (int64_t{256} << 20) / (8 * static_cast<int64_t>(N));
    return static_cast<int32_t>(std::clamp<int64_t>(fit, 32, kProgressEvery));
}

// Sorts the distance rows of points first..last-1 (row i at dist + (i -
// first) * N) and keeps each point's k nearest; idx is one row of N entries.
void sort_rows(double* dist, int32_t N, int32_t k, int32_t first, int32_t last, int32_t* idx,
               double* scratch_d, int32_t* scratch_i, int32_t* neighbours, double* weights) {
    for (int32_t i = first; i < last; ++i) {
        double* d = dist + static_cast<size_t>(i - first) * N;
        d[i] = kSelfDistance;
        for (int32_t j = 0; j < N; ++j) idx[j] = j;
        nearest_prefix(d, idx, N, k, scratch_d, scratch_i);
        std::copy(d, d + k, weights + static_cast<size_t>(i) * k);
        std::copy(idx, idx + k, neighbours + static_cast<size_t>(i) * k);
    }
}

bool neighbour_search(const double* data, int32_t N, int32_t D, int32_t k, int32_t* neighbours,
                      double* weights) {
    const int32_t threads = std::max<int32_t>(1, std::min<int32_t>(thread_count(), N));
    std::vector<const double*> row_ptr(static_cast<size_t>(N));
    for (int32_t j = 0; j < N; ++j) row_ptr[j] = data + static_cast<size_t>(j) * D;
    distance_columns columns;
    const int32_t block = std::min(row_block(N), N);
    double* dist = static_cast<double*>(
        std::malloc(sizeof(double) * static_cast<size_t>(block) * static_cast<size_t>(N)));
    // Each thread's index row and the sort's scratch rows.
    struct sort_work {
        std::vector<int32_t> idx, scratch_i;
        std::vector<double> scratch_d;
    };
    std::vector<sort_work> work;
    try {
        work.resize(static_cast<size_t>(threads));
        for (sort_work& w : work) {
            w.idx.resize(static_cast<size_t>(N));
            w.scratch_i.resize(static_cast<size_t>(N));
            w.scratch_d.resize(static_cast<size_t>(N));
        }
    } catch (const std::bad_alloc&) {
        std::free(dist);
        return false;
    }
    if (dist == nullptr || !columns.assign(row_ptr.data(), N, D)) {
        std::free(dist);
        return false;
    }
    const int32_t panels = (N + 7) / 8;
    for (int32_t start = 0; start < N; start += kProgressEvery) {
        if (start > 0) {
            std::printf("Processing point %d of %d...\n", start, N);
            std::fflush(stdout);
        }
        const int32_t end = std::min(N, start + kProgressEvery);
        for (int32_t b0 = start; b0 < end; b0 += block) {
            const int32_t rows = std::min(block, end - b0);
            // Distances: the threads share the columns, in whole panels.
            run_on_threads(std::min(threads, panels), [&](int32_t t, int32_t count) {
                const int32_t lo =
                    8 * static_cast<int32_t>(static_cast<int64_t>(panels) * t / count);
                const int32_t hi = std::min<int32_t>(
                    N, 8 * static_cast<int32_t>(static_cast<int64_t>(panels) * (t + 1) / count));
                distance_rows(columns, row_ptr.data() + b0, rows, lo, hi, dist + lo, N);
            });
            // Sorts: the threads share the rows.
            run_on_threads(std::min(threads, rows), [&](int32_t t, int32_t count) {
                const int32_t a = static_cast<int32_t>(static_cast<int64_t>(rows) * t / count);
                const int32_t b =
                    static_cast<int32_t>(static_cast<int64_t>(rows) * (t + 1) / count);
                sort_work& w = work[static_cast<size_t>(t)];
                sort_rows(dist + static_cast<size_t>(a) * N, N, k, b0 + a, b0 + b, w.idx.data(),
                          w.scratch_d.data(), w.scratch_i.data(), neighbours, weights);
            });
        }
    }
    std::free(dist);
    return true;
}

}  // namespace

double squared_distance(const double* a, const double* b, int32_t D) {
    return pair_distance(a, b, D);
}

void partial_quicksort(double* dist, int32_t* idx, int32_t count, int32_t needed) {
    // The recursion "sort lo..p-1, then continue with p+1..hi" on an explicit
    // stack; the ranges are disjoint, so the order of work does not change
    // the result.
    std::vector<std::pair<int32_t, int32_t>> pending;
    pending.emplace_back(0, count - 1);
    while (!pending.empty()) {
        auto [lo, hi] = pending.back();
        pending.pop_back();
        while (lo < hi && lo < needed) {
            const int32_t p = partition(dist, idx, lo, hi);
            if (lo < p - 1) pending.emplace_back(lo, p - 1);
            lo = p + 1;
        }
    }
}

void nearest_prefix(double* dist, int32_t* idx, int32_t count, int32_t needed, double* scratch_d,
                    int32_t* scratch_i) {
    // The range being sorted always starts at position 0 of the current
    // buffer (cd, ci) and holds len entries in the order the in-place sort
    // would have them; filters alternate between the scratch arrays and
    // dist/idx themselves. A pivot that lands inside the prefix is written
    // to dist/idx at once: later filters only write below it.
    double* cd = dist;
    int32_t* ci = idx;
    int32_t len = count;
    while (len > 1 && needed > 0) {
        const double pivot = cd[0];
        const int32_t pivot_idx = ci[0];
        double* od = cd == dist ? scratch_d : dist;
        int32_t* oi = cd == dist ? scratch_i : idx;
        // The partition swaps the pivot with the last entry and scans from
        // the front: the last entry is looked at first.
        int32_t w = 0;
        od[w] = cd[len - 1];
        oi[w] = ci[len - 1];
        w += cd[len - 1] < pivot ? 1 : 0;
        for (int32_t m = 1; m < len - 1; ++m) {
            const double d = cd[m];
            od[w] = d;
            oi[w] = ci[m];
            w += d < pivot ? 1 : 0;
        }
        if (w < needed - 1) {
            // The larger part reaches into the prefix: sort this range in
            // place the exact way.
            partial_quicksort(cd, ci, len, needed);
            break;
        }
        if (w < needed) {
            dist[w] = pivot;
            idx[w] = pivot_idx;
        }
        cd = od;
        ci = oi;
        len = w;
    }
    if (cd != dist) {
        const int32_t keep = std::min(len, needed);
        std::copy(cd, cd + keep, dist);
        std::copy(ci, ci + keep, idx);
    }
}

int32_t choose_step(const double* running, int32_t k, double x) {
    // Binary search for the first running sum >= x among positions 0..k-2:
    // the same position as a scan for the first x <= running[m].
    const double* end = running + (k > 1 ? k - 1 : 0);
    const double* hit = std::lower_bound(running, end, x);
    return hit == end ? k - 1 : static_cast<int32_t>(hit - running);
}

int32_t walk_affinities(const double* data, int32_t point_count, int32_t input_dims,
                        const int32_t* landmark_index, int32_t landmark_count,
                        const int32_t* landmark_slot, double* P, int32_t walk_neighbours) {
    const int32_t N = point_count;
    const int32_t D = input_dims;
    const int32_t n = landmark_count;
    const int32_t nn = n * n;
    // With fewer than k points, every point's neighbours are all the others.
    // (With exactly k points the point itself ends its own list, at weight 0.)
    const int32_t k = std::max<int32_t>(0, N >= walk_neighbours ? walk_neighbours : N - 1);
    const int64_t table = static_cast<int64_t>(N) * k;
    if (table > INT32_MAX) {
        std::printf("Error: %d points with %d neighbours each are too many.\n", N, k);
        return 1;
    }

    int32_t* neighbours =
        static_cast<int32_t*>(std::malloc(sizeof(int32_t) * static_cast<size_t>(table + 1)));
    double* weights = k > 0 ? vec_alloc(static_cast<int32_t>(table)) : nullptr;
    if (neighbours == nullptr || (k > 0 && weights == nullptr)) {
        std::puts("Error: out of memory.");
        std::free(neighbours);
        vec_free(weights);
        return 1;
    }

    if (k > 0 && !neighbour_search(data, N, D, k, neighbours, weights)) {
        std::puts("Error: out of memory.");
        std::free(neighbours);
        vec_free(weights);
        return 1;
    }

    std::fputs("Computing Gaussian weights...\n", stdout);
    std::fflush(stdout);
    if (k > 0) {
        vec_div_const(-0.5, weights, static_cast<int32_t>(table));
        vec_exp(weights, static_cast<int32_t>(table));
        for (int32_t i = 0; i < N; ++i) {
            double* w = weights + static_cast<size_t>(i) * k;
            double sum = 0.0;
            vec_sum(w, k, &sum);
            vec_div_const(sum, w, k);
            for (int32_t m = 1; m < k; ++m) w[m] = w[m - 1] + w[m];
        }
    }

    std::fputs("Performing random walks...\n", stdout);
    std::fflush(stdout);
    vec_zero(P, nn);
    const double inverse_range = 1.0 / 32767;
    // Each point's walk data in one record, so that a step touches one
    // region of memory: the k running sums, the k neighbours, and where the
    // step search starts for each of 64 ranges of the 15-bit draw (the step
    // for the smallest draw of the range; the step only grows with the draw,
    // so a short scan from there finds the same step as a scan from 0).
    const bool packed = k > 0 && k <= 256;
    const size_t record_bytes = (static_cast<size_t>(k) * 12 + kDrawRanges + 63) / 64 * 64;
    std::vector<unsigned char> records;
    if (packed) {
        records.resize(static_cast<size_t>(N) * record_bytes);
        for (int32_t u = 0; u < N; ++u) {
            unsigned char* rec = records.data() + static_cast<size_t>(u) * record_bytes;
            const double* w = weights + static_cast<size_t>(u) * k;
            std::memcpy(rec, w, sizeof(double) * k);
            std::memcpy(rec + 8 * k, neighbours + static_cast<size_t>(u) * k, sizeof(int32_t) * k);
            for (int32_t b = 0; b < kDrawRanges; ++b) {
                const double x = (b << kDrawRangeShift) * inverse_range;
                rec[12 * k + b] = static_cast<unsigned char>(choose_step(w, k, x));
            }
        }
    }
    if (k > 0) {
        for (int32_t c = 0; c < n; ++c) {
            for (int32_t walk = 0; walk < kWalksPerLandmark; ++walk) {
                int32_t u = landmark_index[c];
                for (int32_t steps = 0; steps < kMaxSteps; ++steps) {
                    const int32_t r = uniform15_next();
                    const double x = r * inverse_range;
                    if (packed) {
                        const unsigned char* rec =
                            records.data() + static_cast<size_t>(u) * record_bytes;
                        int32_t m = rec[12 * k + (r >> kDrawRangeShift)];
                        double w_m;
                        std::memcpy(&w_m, rec + 8 * m, 8);
                        while (m < k - 1 && !(x <= w_m)) {
                            ++m;
                            std::memcpy(&w_m, rec + 8 * m, 8);
                        }
                        std::memcpy(&u, rec + 8 * k + 4 * m, 4);
                    } else {
                        const size_t row = static_cast<size_t>(u) * k;
                        u = neighbours[row + choose_step(weights + row, k, x)];
                    }
                    const int32_t reached = landmark_slot[u];
                    if (reached != -1) {
                        P[static_cast<size_t>(reached) * n + c] += 1.0;
                        break;
                    }
                }
            }
        }
    }

    for (int32_t c = 0; c < n; ++c) P[static_cast<size_t>(c) * n + c] = 0.0;
    for (int32_t r = 0; r < n; ++r) {
        double* row = P + static_cast<size_t>(r) * n;
        double sum = 0.0;
        vec_sum(row, n, &sum);
        vec_div_const(sum, row, n);
    }
    symmetrise_in_place(P, n);

    std::free(neighbours);
    vec_free(weights);
    return 0;
}

extern "C" EMB_API void compute_walk_affinities(const double* data, int32_t point_count,
                                                int32_t input_dims, const int32_t* landmark_index,
                                                int32_t landmark_count,
                                                const int32_t* landmark_slot, double* P,
                                                int32_t walk_neighbours) {
    walk_affinities(data, point_count, input_dims, landmark_index, landmark_count, landmark_slot, P,
                    walk_neighbours);
}
