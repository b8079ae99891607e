// The exact k nearest neighbours, plain and screened in single precision.
//
// Plain: the exact search (exact_search.h) computes blocks of rows against
// all points in double precision; each row keeps its k smallest (distance,
// index) pairs in a heap while it scans the row once.
//
// Screened: blocks of rows with the single-precision kernel (half the
// memory traffic, twice the points per vector), each pair once: a block
// gets its distances to its own and the later points, and hands the later
// points' rows their distances to the block. Each row keeps its h = c + 1
// smallest float distances (c candidates, more than k) as the columns come,
// in index order; the c candidates get their double-precision distances
// from distance_pairs, which computes each pair exactly as the block kernel
// does, and the row's k nearest among them by (distance, index) are the
// answer when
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
void select_row(const double* d, int32_t n, int32_t self, int32_t k, std::vector<candidate>& heap,
                int32_t* out_j, double* out_d) {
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

struct nearer_float_order {
    bool operator()(const float_candidate& a, const float_candidate& b) const {
        return nearer_float(a, b);
    }
};

// Puts x in place of the top (the farthest) of the heap h[0 .. size-1]
// ordered by nearer_float, farthest on top, and sifts it down.
inline void replace_top(float_candidate* h, int32_t size, float_candidate x) {
    int32_t at = 0;
    for (;;) {
        int32_t child = 2 * at + 1;
        if (child >= size) break;
        if (child + 1 < size && nearer_float(h[child], h[child + 1])) ++child;
        if (!nearer_float(x, h[child])) break;
        h[at] = h[child];
        at = child;
    }
    h[at] = x;
}

// Offers row `self` the columns j0 .. j0+len-1 with float distances
// f[0 .. len-1] (its own column skipped): heap[0 .. size-1] keeps the h
// smallest (distance, index) pairs offered so far, farthest on top once
// full. The columns come in increasing index order over all offers, so an
// entry at the worst distance never displaces it, and every column not kept
// has a distance of at least the top's.
void offer(float_candidate* heap, int32_t& size, int32_t h, int32_t self, const float* f,
           int32_t j0, int32_t len) {
    int32_t m = 0;
    for (; m < len && size < h; ++m) {
        if (j0 + m == self) continue;
        heap[size++] = {f[m], j0 + m};
        if (size == h) std::make_heap(heap, heap + h, nearer_float_order{});
    }
    if (size < h) return;
    for (m = first_below(f, m, len, heap[0].d); m < len; m = first_below(f, m + 1, len, heap[0].d))
        if (j0 + m != self) replace_top(heap, h, {f[m], j0 + m});
}

// Candidates beyond k per row: enough that the k-th and the first point
// outside them are rarely within the bound's reach of each other. On 20000
// Fashion-MNIST images at k = 90, 497 rows needed double precision
// throughout with no candidate beyond k (mostly equal distances at the
// k-th), 11 with one, none with two or more; each extra candidate costs a
// little, a row in double precision costs as much as about 200 candidates.
int32_t candidate_margin(int32_t k) {
    return 4 + k / 16;
}

// Rows whose distances are computed together: as many as fit in about
// 256 MB of distance rows of `bytes` each per point (at least 32, at most
// one progress interval).
int32_t row_block(int32_t n, int32_t bytes) {
    const int64_t fit = (int64_t{256} << 20) / (bytes * static_cast<int64_t>(n));
    return static_cast<int32_t>(std::clamp<int64_t>(fit, 32, kExactProgressEvery));
}

// Rows of the screened search's blocks: smaller blocks leave fewer pairs
// computed twice (each block's square of pairs among its own rows), at the
// cost of more passes over the columns and more, shorter scans. Measured on
// Fashion-MNIST (two threads): 1000 rows a little faster than 2000 and 500
// at 10000 and 20000 images, 250 slower.
int32_t screen_block(int32_t n) {
    return std::min({row_block(n, 4), 1000, n});
}

// The bound on single precision's error. With u = 2^-24, a pair of rows a, b
// (exact double values), delta = b - a, x the kernel's float differences
// fl(fl(b_t) - fl(a_t)) and f its float sum of squares:
//
//   rounding to float: |fl(a_t) - a_t| <= u |a_t| + 2^-126 (the second term
//   for results below the normal range, rounded or flushed to zero should
//   the caller's thread flush them); the subtraction rounds once more,
//   relative to its result, or loses at most 2^-126 below the normal range;
//   so |x_t - delta_t| <= (1 + u)(u |a_t| + u |b_t| + 2^-125) + u |delta_t|
//   + 2^-126, and with |delta| <= |a| + |b| (Euclidean norms):
//   eta = |x - delta| <= (2 + 2^-10) u (|a| + |b|) + D 2^-124;
//
//   the float sum of D squares in order (fused or not) is within
//   gamma |x|^2 + D 2^-124 of |x|^2, gamma = D u / (1 - D u) (each term
//   rounded at most D times, each of the at most 2 D roundings that fall
//   below the normal range adding at most 2^-126);
//
//   so |delta| >= sqrt((f - D 2^-124) / (1 + gamma)) - eta, with |b| at most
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
    double eta_abs = 0.0;   // and its absolute term
    double max_norm = 0.0;  // the largest |b|
    double keep = 0.0;      // 1 - the double kernel's relative error
    double double_abs = 0.0;

    screen_bound(int32_t D, double largest_norm) {
        const double u = 0x1p-24;
        const double d = static_cast<double>(D);
        gamma = d * u / (1.0 - d * u);
        sum_abs = d * 0x1p-124;
        eta_rel = (2.0 + 0x1p-10) * u;
        eta_abs = d * 0x1p-124;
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

// One thread's storage for its share of a block's rows.
struct screen_work {
    std::vector<float> column;        // 16 columns of a block, each contiguous
    std::vector<int32_t> cand;        // rows x count: the candidates' indices
    std::vector<float> next;          // per row: the least float distance outside them
    std::vector<double> d;            // rows x count: their double-precision distances
    std::vector<int32_t> bucket_end;  // per point: the end of its pairs in `order`
    std::vector<int32_t> order;       // rows x count: the pairs, by candidate
    std::vector<const double*> cols;  // eight pairs' candidate rows
    std::vector<const double*> own;   // and their own rows
    std::vector<double> col_d;
    std::vector<candidate> best;
    std::vector<candidate> select_heap;
};

// Rows b0 .. b0+count_rows-1, every column offered to their heaps (h
// entries each, from heaps + i * h): each row's k nearest (see the top of
// the file), or failed[i] set, and nothing written, without the proof. The
// double-precision distances are computed in the order of the candidates,
// eight pairs at a time: each candidate's row is read once for all the rows
// that hold it, while the share's own rows stay cached.
void screen_rows(const double* const* rows, int32_t n, int32_t D, int32_t k, int32_t c,
                 float_candidate* heaps, int32_t h, int32_t b0, int32_t count_rows,
                 const screen_bound& bound, const std::vector<double>& norms, screen_work& w,
                 int32_t* neighbours, double* distances, std::vector<unsigned char>& failed) {
    const int32_t others = n - 1;
    const int32_t count = std::min(others, c);
    const size_t pairs = static_cast<size_t>(count_rows) * static_cast<size_t>(count);
    for (int32_t r = 0; r < count_rows; ++r) {
        float_candidate* heap = heaps + static_cast<size_t>(b0 + r) * static_cast<size_t>(h);
        std::sort_heap(heap, heap + h, nearer_float_order{});
        int32_t* cand = w.cand.data() + static_cast<size_t>(r) * count;
        for (int32_t m = 0; m < count; ++m) cand[m] = heap[m].j;
        w.next[static_cast<size_t>(r)] = count < others ? heap[count].d : 0.0f;
    }
    // The pairs by candidate (a counting sort), then eight pairs at a time in
    // that order: each candidate's row is read for all its pairs at once.
    std::fill(w.bucket_end.begin(), w.bucket_end.end(), 0);
    for (size_t p = 0; p < pairs; ++p) ++w.bucket_end[static_cast<size_t>(w.cand[p])];
    int32_t sum = 0;
    for (int32_t j = 0; j < n; ++j) {
        sum += w.bucket_end[static_cast<size_t>(j)];
        w.bucket_end[static_cast<size_t>(j)] = sum - w.bucket_end[static_cast<size_t>(j)];
    }
    for (size_t p = 0; p < pairs; ++p)
        w.order[static_cast<size_t>(w.bucket_end[static_cast<size_t>(w.cand[p])]++)] =
            static_cast<int32_t>(p);
    const int32_t total = static_cast<int32_t>(pairs);
    for (int32_t p = 0; p < total; p += 8) {
        const int32_t q = std::min(8, total - p);
        for (int32_t e = 0; e < q; ++e) {
            const int32_t pair = w.order[static_cast<size_t>(p + e)];
            w.cols[static_cast<size_t>(e)] = rows[w.cand[static_cast<size_t>(pair)]];
            w.own[static_cast<size_t>(e)] = rows[b0 + pair / count];
        }
        distance_pairs(w.cols.data(), w.own.data(), q, D, w.col_d.data());
        for (int32_t e = 0; e < q; ++e)
            w.d[static_cast<size_t>(w.order[static_cast<size_t>(p + e)])] =
                w.col_d[static_cast<size_t>(e)];
    }
    for (int32_t r = 0; r < count_rows; ++r) {
        const int32_t i = b0 + r;
        const int32_t* cand = w.cand.data() + static_cast<size_t>(r) * count;
        const double* d = w.d.data() + static_cast<size_t>(r) * count;
        for (int32_t m = 0; m < count; ++m) w.best[static_cast<size_t>(m)] = {d[m], cand[m]};
        std::partial_sort(w.best.begin(), w.best.begin() + k, w.best.begin() + count, nearer);
        if (count < others) {
            const double kth = w.best[static_cast<size_t>(k) - 1].d;
            if (!(kth <
                  bound.lowest(w.next[static_cast<size_t>(r)], norms[static_cast<size_t>(i)]))) {
                failed[static_cast<size_t>(i)] = 1;
                continue;
            }
        }
        const size_t at = static_cast<size_t>(i) * static_cast<size_t>(k);
        for (int32_t m = 0; m < k; ++m) {
            neighbours[at + static_cast<size_t>(m)] = w.best[static_cast<size_t>(m)].j;
            distances[at + static_cast<size_t>(m)] = w.best[static_cast<size_t>(m)].d;
        }
    }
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
                                  int32_t* neighbours, double* distances, int32_t* fallback_rows) {
    if (fallback_rows != nullptr) *fallback_rows = 0;
    const int32_t threads = exact_search_threads(n);
    const int32_t c = static_cast<int32_t>(
        std::min<int64_t>(n - 1, static_cast<int64_t>(k) + candidate_margin(k)));
    const int32_t h = std::min(n - 1, c + 1);
    // Screening pays when the candidates are a small share of each row; with
    // more (k near n) it would only hold n * (c + 1) entries more than the
    // plain search.
    bool covered = D < kScreenMaxDims && 4 * (static_cast<int64_t>(c) + 1) <= n;
    std::vector<double> norms;
    double max_norm = 0.0;
    if (covered) {
        try {
            norms.resize(static_cast<size_t>(n));
        } catch (const std::bad_alloc&) {
            return out_of_memory();
        }
    }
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
    std::vector<unsigned char> failed;
    std::vector<screen_work> work;
    std::vector<float_candidate> heaps;
    std::vector<int32_t> heap_size;
    try {
        failed.assign(static_cast<size_t>(n), 0);
        work.resize(static_cast<size_t>(threads));
        const size_t share = static_cast<size_t>((screen_block(n) + threads - 1) / threads);
        heaps.resize(static_cast<size_t>(n) * static_cast<size_t>(h));
        heap_size.assign(static_cast<size_t>(n), 0);
        for (screen_work& w : work) {
            w.column.resize(16 * static_cast<size_t>(screen_block(n)));
            w.cand.resize(share * static_cast<size_t>(c));
            w.next.resize(share);
            w.d.resize(share * static_cast<size_t>(c));
            w.bucket_end.resize(static_cast<size_t>(n));
            w.order.resize(share * static_cast<size_t>(c));
            w.cols.resize(8);
            w.own.resize(8);
            w.col_d.resize(8);
            w.best.resize(static_cast<size_t>(c));
            w.select_heap.reserve(static_cast<size_t>(k));
        }
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    }
    const screen_bound bound(D, max_norm);

    {
        float_distance_columns points;
        const int32_t block = screen_block(n);
        const malloc_ptr<float> dist_block(static_cast<float*>(
            std::malloc(sizeof(float) * static_cast<size_t>(block) * static_cast<size_t>(n))));
        float* const dist = dist_block.get();
        if (dist == nullptr || !points.assign(rows, n, D)) return out_of_memory();
        constexpr int32_t P = float_distance_columns::kPanel;
        const int32_t panel_end = (n + P - 1) / P;
        // Distances are symmetric: a block of rows b0 .. gets the distances
        // to columns b0 .. n-1 only. The columns before b0 came to its rows
        // with the earlier blocks, as those blocks' distances to later rows;
        // so every row is offered its columns in increasing index order.
        for (int32_t start = 0; start < n; start += kExactProgressEvery) {
            if (start > 0) {
                std::printf("Processing point %d of %d...\n", start, n);
                std::fflush(stdout);
            }
            const int32_t end = std::min(n, start + kExactProgressEvery);
            for (int32_t b0 = start; b0 < end; b0 += block) {
                const int32_t count = std::min(block, end - b0);
                const int32_t width = n - b0;
                // Float distances: the threads share the columns, in whole panels.
                const int32_t first_panel = b0 / P;
                const int32_t panels = panel_end - first_panel;
                run_on_threads(std::min(threads, panels), [&](int32_t t, int32_t used) {
                    const int32_t lo =
                        std::max(b0, P * (first_panel + share_start(panels, t, used)));
                    const int32_t hi =
                        std::min(n, P * (first_panel + share_start(panels, t + 1, used)));
                    if (lo < hi)
                        float_distance_rows(points, b0, count, lo, hi, dist + (lo - b0), width);
                });
                // The block's rows take their columns from b0 on; the later
                // rows take the block's columns, sixteen rows at a time.
                run_on_threads(std::min(threads, count), [&](int32_t t, int32_t used) {
                    for (int32_t r = share_start(count, t, used);
                         r < share_start(count, t + 1, used); ++r) {
                        const int32_t i = b0 + r;
                        offer(heaps.data() + static_cast<size_t>(i) * h,
                              heap_size[static_cast<size_t>(i)], h, i,
                              dist + static_cast<size_t>(r) * width, b0, width);
                    }
                });
                const int32_t later = n - b0 - count;
                const int32_t groups = (later + 15) / 16;
                if (groups > 0) {
                    run_on_threads(std::min(threads, groups), [&](int32_t t, int32_t used) {
                        float* column = work[static_cast<size_t>(t)].column.data();
                        for (int32_t g = share_start(groups, t, used);
                             g < share_start(groups, t + 1, used); ++g) {
                            const int32_t j_first = b0 + count + 16 * g;
                            const int32_t q = std::min(16, n - j_first);
                            for (int32_t r = 0; r < count; ++r) {
                                const float* src =
                                    dist + static_cast<size_t>(r) * width + (j_first - b0);
                                for (int32_t l = 0; l < q; ++l)
                                    column[static_cast<size_t>(l) * count + r] = src[l];
                            }
                            for (int32_t l = 0; l < q; ++l) {
                                const int32_t j = j_first + l;
                                offer(heaps.data() + static_cast<size_t>(j) * h,
                                      heap_size[static_cast<size_t>(j)], h, j,
                                      column + static_cast<size_t>(l) * count, b0, count);
                            }
                        }
                    });
                }
                // The block's rows have had every column: candidates and their proof.
                run_on_threads(std::min(threads, count), [&](int32_t t, int32_t used) {
                    const int32_t a = share_start(count, t, used);
                    const int32_t b = share_start(count, t + 1, used);
                    screen_rows(rows, n, D, k, c, heaps.data(), h, b0 + a, b - a, bound, norms,
                                work[static_cast<size_t>(t)], neighbours, distances, failed);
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
