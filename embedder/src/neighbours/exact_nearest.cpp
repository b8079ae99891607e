// The exact k nearest neighbours, plain and screened in single precision.
//
// Plain: the exact search (exact_search.h) computes blocks of rows against
// all points in double precision; each row keeps its k smallest (distance,
// index) pairs in a heap while it scans the row once.
//
// Screened: the same loop over blocks of rows with the single-precision
// kernel (half the memory traffic, twice the points per vector). Each row
// keeps its h = c + 1 smallest float distances (c candidates, more than k);
// the c candidates get their double-precision distances from distance_list,
// which computes each pair exactly as the block kernel does, and the row's
// k nearest among them by (distance, index) are the answer when
//
//     d_k < lowest(f_h)
//
// where d_k is the k-th of them, f_h the h-th float distance (every point
// outside the candidates has a float distance of at least f_h) and
// lowest(f) a lower bound on the double-precision distance of any pair
// whose float distance is f (screen_bound below). Then every point outside
// the candidates is strictly farther than the k-th in double precision, so
// it comes after the k-th in the (distance, index) order whatever its
// index, and the k nearest of all points are the k nearest of the
// candidates: the plain search's result, bit for bit. Rows without the
// proof are recomputed in double precision throughout, as the plain search
// does, after all blocks.
#include "neighbours/exact_nearest.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "neighbours/distances.h"
#include "neighbours/exact_search.h"
#include "neighbours/float_distances.h"
#include "support/parallel.h"
#include "support/vec_buffer.h"

namespace {

struct candidate {
    double d;
    int32_t j;
};

// Nearer first; equal distances by index.
inline bool nearer(const candidate& a, const candidate& b) {
    return a.d < b.d || (a.d == b.d && a.j < b.j);
}

// Row `self`'s k nearest among d[0 .. n-1] (d[self] is ignored), in order.
// The heap holds the k best so far, the worst on top; as the row is scanned
// in index order, an entry at the worst distance never displaces it.
void select_row(const double* d, int32_t n, int32_t self, int32_t k,
                std::vector<candidate>& heap, int32_t* out_j, double* out_d) {
    heap.clear();
    int32_t j = 0;
    for (; j < n && static_cast<int32_t>(heap.size()) < k; ++j)
        if (j != self) heap.push_back({d[j], j});
    std::make_heap(heap.begin(), heap.end(), nearer);
    double worst = heap.front().d;
    for (; j < n; ++j) {
        if (d[j] < worst && j != self) {
            std::pop_heap(heap.begin(), heap.end(), nearer);
            heap.back() = {d[j], j};
            std::push_heap(heap.begin(), heap.end(), nearer);
            worst = heap.front().d;
        }
    }
    std::sort_heap(heap.begin(), heap.end(), nearer);
    for (int32_t m = 0; m < k; ++m) {
        out_j[m] = heap[static_cast<size_t>(m)].j;
        out_d[m] = heap[static_cast<size_t>(m)].d;
    }
}

struct float_candidate {
    float d;
    int32_t j;
};

inline bool nearer_float(const float_candidate& a, const float_candidate& b) {
    return a.d < b.d || (a.d == b.d && a.j < b.j);
}

// The h smallest (float distance, index) pairs of f[0 .. n-1] without
// f[self] (h <= n - 1), sorted into heap[0 .. h-1].
void smallest_floats(const float* f, int32_t n, int32_t self, int32_t h,
                     std::vector<float_candidate>& heap) {
    heap.clear();
    int32_t j = 0;
    for (; j < n && static_cast<int32_t>(heap.size()) < h; ++j)
        if (j != self) heap.push_back({f[j], j});
    std::make_heap(heap.begin(), heap.end(), nearer_float);
    float worst = heap.front().d;
    for (; j < n; ++j) {
        if (f[j] < worst && j != self) {
            std::pop_heap(heap.begin(), heap.end(), nearer_float);
            heap.back() = {f[j], j};
            std::push_heap(heap.begin(), heap.end(), nearer_float);
            worst = heap.front().d;
        }
    }
    std::sort_heap(heap.begin(), heap.end(), nearer_float);
}

// Candidates beyond k per row: enough that the k-th and the first point
// outside them are rarely within the bound's reach of each other.
int32_t candidate_margin(int32_t k) {
    return 8 + k / 8;
}

// Rows whose distances are computed together: as many as fit in about
// 256 MB of distance rows of `bytes` each per point (at least 32, at most
// one progress interval).
int32_t row_block(int32_t n, int32_t bytes) {
    const int64_t fit = (int64_t{256} << 20) / (bytes * static_cast<int64_t>(n));
    return static_cast<int32_t>(std::clamp<int64_t>(fit, 32, kExactProgressEvery));
}

// The bound on single precision's error. With u = 2^-24, a pair of rows a, b
// (exact double values), delta = b - a, x the kernel's float differences
// fl(fl(b_t) - fl(a_t)) and f its float sum of squares:
//
//   rounding to float: |fl(a_t) - a_t| <= u |a_t| + 2^-150 (the second term
//   for results below the normal range); the subtraction rounds once more,
//   relative to its result, and is exact when that is subnormal; so
//   |x_t - delta_t| <= (1 + u)(u |a_t| + u |b_t| + 2^-149) + u |delta_t|, and
//   with |delta| <= |a| + |b| (Euclidean norms):
//   eta = |x - delta| <= (2 + 2^-10) u (|a| + |b|) + D 2^-147;
//
//   the float sum of D squares in order (fused or not) is within
//   gamma |x|^2 + D 2^-148 of |x|^2, gamma = D u / (1 - D u) (each term
//   rounded at most D times, each rounding that falls below the normal range
//   adding at most 2^-150);
//
//   so |delta| >= sqrt((f - D 2^-148) / (1 + gamma)) - eta, with |b| at most
//   the largest norm of the data;
//
//   the double-precision kernel's value of the same pair rounds each
//   difference and sums D squares in order: it is at least
//   |delta|^2 (1 - (D + 4) 2^-53) - D 2^-1000.
//
// The norms are computed in double precision (relative error far below
// 2^-40, and any square lost below the normal range is far below the
// absolute terms). The few roundings of the bound's own arithmetic are
// covered by lowering the square root by 2^-45 and the result by 2^-40.
// The bound holds for |a|, |b| <= 2^60 (no float overflows) and D < 2^22.
struct screen_bound {
    double gamma = 0.0;     // the float sum's relative error
    double sum_abs = 0.0;   // and its absolute error
    double eta_rel = 0.0;   // the differences' error per unit of |a| + |b|
    double eta_abs = 0.0;   // and its absolute part
    double max_norm = 0.0;  // the largest |b|
    double keep = 0.0;      // 1 - the double kernel's relative error
    double double_abs = 0.0;

    screen_bound(int32_t D, double largest_norm) {
        const double u = 0x1p-24;
        const double d = static_cast<double>(D);
        gamma = d * u / (1.0 - d * u);
        sum_abs = d * 0x1p-148;
        eta_rel = (2.0 + 0x1p-10) * u;
        eta_abs = d * 0x1p-147;
        max_norm = largest_norm;
        keep = 1.0 - (d + 4.0) * 0x1p-53;
        double_abs = d * 0x1p-1000;
    }

    // The least double-precision distance of a pair of row norm `norm_a`
    // whose float distance is f (0 when nothing better can be said).
    double lowest(float f, double norm_a) const {
        const double q = (static_cast<double>(f) - sum_abs) / (1.0 + gamma);
        if (!(q > 0.0)) return 0.0;
        const double eta = (eta_rel * (norm_a + max_norm) + eta_abs) * (1.0 + 0x1p-45);
        const double r = std::sqrt(q) * (1.0 - 0x1p-45) - eta;
        if (!(r > 0.0)) return 0.0;
        return std::max(0.0, (r * r * keep - double_abs) * (1.0 - 0x1p-40));
    }
};

// Largest norm and dimension the bound covers.
constexpr double kScreenMaxNorm = 0x1p60;
constexpr int32_t kScreenMaxDims = int32_t{1} << 22;

struct screen_work {
    std::vector<float_candidate> heap;
    std::vector<const double*> cols;
    std::vector<double> d;
    std::vector<candidate> best;
    std::vector<candidate> select_heap;
};

// Row i's k nearest from its float distances f[0 .. n-1] (see the top of
// the file); false, and nothing written, without the proof.
bool screen_row(const double* const* rows, int32_t n, int32_t D, int32_t k, int32_t c,
                const float* f, int32_t i, const screen_bound& bound, double norm_i,
                screen_work& w, int32_t* out_j, double* out_d) {
    const int32_t others = n - 1;
    const int32_t count = std::min(others, c);
    smallest_floats(f, n, i, std::min(others, c + 1), w.heap);
    for (int32_t m = 0; m < count; ++m) w.cols[static_cast<size_t>(m)] = rows[w.heap[static_cast<size_t>(m)].j];
    distance_list(rows[i], w.cols.data(), count, D, w.d.data());
    for (int32_t m = 0; m < count; ++m)
        w.best[static_cast<size_t>(m)] = {w.d[static_cast<size_t>(m)], w.heap[static_cast<size_t>(m)].j};
    std::partial_sort(w.best.begin(), w.best.begin() + k, w.best.begin() + count, nearer);
    if (count < others) {
        const double kth = w.best[static_cast<size_t>(k) - 1].d;
        if (!(kth < bound.lowest(w.heap[static_cast<size_t>(count)].d, norm_i))) return false;
    }
    for (int32_t m = 0; m < k; ++m) {
        out_j[m] = w.best[static_cast<size_t>(m)].j;
        out_d[m] = w.best[static_cast<size_t>(m)].d;
    }
    return true;
}

// The rows `which` as the plain search computes them: double-precision
// distances to all points in blocks, then the heap selection.
emb_status recompute_rows(const double* const* rows, int32_t n, int32_t D, int32_t k,
                          const std::vector<int32_t>& which, std::vector<screen_work>& work,
                          int32_t* neighbours, double* distances) {
    const int32_t total = static_cast<int32_t>(which.size());
    const int32_t threads = static_cast<int32_t>(work.size());
    const int32_t block = std::min(row_block(n, 8), total);
    std::vector<const double*> picked;
    try {
        picked.resize(which.size());
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    }
    for (size_t m = 0; m < which.size(); ++m) picked[m] = rows[which[m]];
    distance_columns columns;
    const malloc_ptr<double> dist_block(static_cast<double*>(
        std::malloc(sizeof(double) * static_cast<size_t>(block) * static_cast<size_t>(n))));
    double* const dist = dist_block.get();
    if (dist == nullptr || !columns.assign(rows, n, D)) return out_of_memory();
    const int32_t panels = (n + 7) / 8;
    for (int32_t b0 = 0; b0 < total; b0 += block) {
        const int32_t count = std::min(block, total - b0);
        run_on_threads(std::min(threads, panels), [&](int32_t t, int32_t used) {
            const int32_t lo = 8 * share_start(panels, t, used);
            const int32_t hi = std::min<int32_t>(n, 8 * share_start(panels, t + 1, used));
            distance_rows(columns, picked.data() + b0, count, lo, hi, dist + lo, n);
        });
        run_on_threads(std::min(threads, count), [&](int32_t t, int32_t used) {
            const int32_t a = share_start(count, t, used);
            const int32_t b = share_start(count, t + 1, used);
            for (int32_t r = a; r < b; ++r) {
                const int32_t i = which[static_cast<size_t>(b0 + r)];
                const size_t at = static_cast<size_t>(i) * static_cast<size_t>(k);
                select_row(dist + static_cast<size_t>(r) * n, n, i, k,
                           work[static_cast<size_t>(t)].select_heap, neighbours + at,
                           distances + at);
            }
        });
    }
    return status_ok();
}

}  // namespace

emb_status exact_nearest_plain(const double* const* rows, int32_t n, int32_t D, int32_t k,
                               int32_t* neighbours, double* distances) {
    std::vector<std::vector<candidate>> heaps;
    try {
        heaps.resize(static_cast<size_t>(exact_search_threads(n)));
        for (std::vector<candidate>& h : heaps) h.reserve(static_cast<size_t>(k));
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    }
    return exact_search(rows, n, D, [&](double* dist, int32_t i, int32_t t) {
        const size_t at = static_cast<size_t>(i) * static_cast<size_t>(k);
        select_row(dist, n, i, k, heaps[static_cast<size_t>(t)], neighbours + at, distances + at);
    });
}

emb_status exact_nearest_screened(const double* const* rows, int32_t n, int32_t D, int32_t k,
                                  int32_t* neighbours, double* distances,
                                  int32_t* fallback_rows) {
    if (fallback_rows != nullptr) *fallback_rows = 0;
    const int32_t threads = exact_search_threads(n);
    const int32_t c = std::min(n - 1, k + candidate_margin(k));
    std::vector<double> norms;
    std::vector<unsigned char> failed;
    std::vector<screen_work> work;
    try {
        norms.resize(static_cast<size_t>(n));
        failed.assign(static_cast<size_t>(n), 0);
        work.resize(static_cast<size_t>(threads));
        for (screen_work& w : work) {
            w.heap.reserve(static_cast<size_t>(c) + 1);
            w.cols.resize(static_cast<size_t>(c));
            w.d.resize(static_cast<size_t>(c));
            w.best.resize(static_cast<size_t>(c));
            w.select_heap.reserve(static_cast<size_t>(k));
        }
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    }
    bool covered = D < kScreenMaxDims;
    double max_norm = 0.0;
    for (int32_t i = 0; i < n && covered; ++i) {
        double s = 0.0;
        for (int32_t t = 0; t < D; ++t) s += rows[i][t] * rows[i][t];
        norms[static_cast<size_t>(i)] = std::sqrt(s);
        covered = norms[static_cast<size_t>(i)] <= kScreenMaxNorm;  // false for NaN too
        max_norm = std::max(max_norm, norms[static_cast<size_t>(i)]);
    }
    if (!covered) {
        if (fallback_rows != nullptr) *fallback_rows = n;
        return exact_nearest_plain(rows, n, D, k, neighbours, distances);
    }
    const screen_bound bound(D, max_norm);

    {
        float_distance_columns points;
        const int32_t block = std::min(row_block(n, 4), n);
        const malloc_ptr<float> dist_block(static_cast<float*>(
            std::malloc(sizeof(float) * static_cast<size_t>(block) * static_cast<size_t>(n))));
        float* const dist = dist_block.get();
        if (dist == nullptr || !points.assign(rows, n, D)) return out_of_memory();
        const int32_t panels = (n + float_distance_columns::kPanel - 1) / float_distance_columns::kPanel;
        for (int32_t start = 0; start < n; start += kExactProgressEvery) {
            if (start > 0) {
                std::printf("Processing point %d of %d...\n", start, n);
                std::fflush(stdout);
            }
            const int32_t end = std::min(n, start + kExactProgressEvery);
            for (int32_t b0 = start; b0 < end; b0 += block) {
                const int32_t count = std::min(block, end - b0);
                // Float distances: the threads share the columns, in whole panels.
                run_on_threads(std::min(threads, panels), [&](int32_t t, int32_t used) {
                    const int32_t lo = float_distance_columns::kPanel * share_start(panels, t, used);
                    const int32_t hi = std::min<int32_t>(
                        n, float_distance_columns::kPanel * share_start(panels, t + 1, used));
                    float_distance_rows(points, b0, count, lo, hi, dist + lo, n);
                });
                // Candidates and their proof: the threads share the rows.
                run_on_threads(std::min(threads, count), [&](int32_t t, int32_t used) {
                    const int32_t a = share_start(count, t, used);
                    const int32_t b = share_start(count, t + 1, used);
                    for (int32_t r = a; r < b; ++r) {
                        const int32_t i = b0 + r;
                        const size_t at = static_cast<size_t>(i) * static_cast<size_t>(k);
                        if (!screen_row(rows, n, D, k, c, dist + static_cast<size_t>(r) * n, i,
                                        bound, norms[static_cast<size_t>(i)],
                                        work[static_cast<size_t>(t)], neighbours + at,
                                        distances + at))
                            failed[static_cast<size_t>(i)] = 1;
                    }
                });
            }
        }
    }

    std::vector<int32_t> which;
    try {
        for (int32_t i = 0; i < n; ++i)
            if (failed[static_cast<size_t>(i)] != 0) which.push_back(i);
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    }
    if (fallback_rows != nullptr) *fallback_rows = static_cast<int32_t>(which.size());
    if (which.empty()) return status_ok();
    return recompute_rows(rows, n, D, k, which, work, neighbours, distances);
}
