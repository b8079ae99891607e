// The gradient of the embedding in two passes over the pairs i < j.
//
// Pass 1 computes the Student-t kernel k = 1 / (1 + |y_i - y_j|^2) of every
// pair and its sum; pass 2 computes it again, forms q = k (1 / sum) + 1e-14
// and the pair weight w = 4 ((p - q) k) exactly as the step-by-step path does
// per element, and adds w (y_i - y_j) to G(i) and subtracts it from G(j).
// K, Q and W are never stored. P is read once per pair (its upper triangle).
//
// Rows are split among the threads in fixed blocks of equal pair counts;
// each thread accumulates into its own force buffer, and the buffers are
// added in thread order, so a run is bit-identical for a given thread count.
// Kernel sums and errors are kept per row and added in row order.
#include "fast_optimiser.h"

#include <algorithm>
#include <cstring>

#include "embedder.h"
#include "kernel_level.h"
#include "parallel.h"

// Vectors of eight doubles; the wide forms are only used inside functions
// compiled for processors that have them.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

typedef double v8 __attribute__((vector_size(64)));
constexpr int kLanes = 8;
constexpr double kFloor = 1e-14;
// How far ahead of the current column the rows of P are fetched, in doubles.
constexpr int32_t kPrefetchAhead = 64;

inline v8 load8(const double* p) {
    v8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store8(double* p, v8 v) {
    std::memcpy(p, &v, sizeof v);
}
inline v8 splat(double x) {
    return v8{x, x, x, x, x, x, x, x};
}
inline double lane_sum(v8 v) {
    return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7]));
}

// Everything below is always inlined into the per-level pass functions at
// the end of this namespace, so each level's copy is compiled for its own
// instruction set (a shared copy would be built for the baseline alone and
// run in its narrow vectors). Contraction is off: every level performs the
// same operations in the same order and yields the same bits.

// One pair's kernel 1 / (1 + |y_i - y_j|^2), y_i given, y_j column j of Yt.
template <int DIMS>
__attribute__((always_inline)) inline double pair_kernel(const double* yi, const double* Yt,
                                                         int32_t n, int32_t dims, int32_t j) {
    const int32_t d = DIMS > 0 ? DIMS : dims;
    double dist = 0.0;
    for (int32_t c = 0; c < d; ++c) {
        const double diff = yi[c] - Yt[static_cast<size_t>(c) * n + j];
        dist = dist + diff * diff;
    }
    return 1.0 / (dist + 1.0);
}

// One pair's weight and force, as the vector loops compute them per lane:
// adds to g_row, subtracts from forces(c, j), stores p / q when asked.
template <int DIMS>
__attribute__((always_inline)) inline void pair_force(const double* yi, const double* Yt, double p,
                                                      int32_t n, int32_t dims, int32_t j,
                                                      double inv_sum, bool normalise, double* g_row,
                                                      double* forces, double* ratio) {
    const int32_t d = DIMS > 0 ? DIMS : dims;
    double diff[16];
    double dist = 0.0;
    for (int32_t c = 0; c < d; ++c) {
        diff[c] = yi[c] - Yt[static_cast<size_t>(c) * n + j];
        dist = dist + diff[c] * diff[c];
    }
    const double k = 1.0 / (dist + 1.0);
    const double q = (normalise ? k * inv_sum : k) + kFloor;
    const double w = 4.0 * ((p - q) * k);
    for (int32_t c = 0; c < d; ++c) {
        const double g = w * diff[c];
        g_row[c] += g;
        forces[static_cast<size_t>(c) * n + j] -= g;
    }
    if (ratio != nullptr) *ratio = p / q;
}

// Sum of the kernel over j > i for row i. DIMS > 0 fixes d at compile time.
template <int DIMS>
__attribute__((always_inline)) inline double kernel_row_sum(const double* Yt, int32_t n,
                                                            int32_t dims, int32_t i) {
    const int32_t d = DIMS > 0 ? DIMS : dims;
    double yi[16];
    for (int32_t c = 0; c < d; ++c) yi[c] = Yt[static_cast<size_t>(c) * n + i];
    v8 acc = splat(0.0);
    int32_t j = i + 1;
    for (; j + kLanes <= n; j += kLanes) {
        v8 dist = splat(0.0);
        for (int32_t c = 0; c < d; ++c) {
            const v8 diff = splat(yi[c]) - load8(Yt + static_cast<size_t>(c) * n + j);
            dist = dist + diff * diff;
        }
        acc += splat(1.0) / (dist + splat(1.0));
    }
    double s = lane_sum(acc);
    for (; j < n; ++j) s += pair_kernel<DIMS>(yi, Yt, n, d, j);
    return s;
}

// Forces of row i's pairs j > i: adds to forces(c, i), subtracts from
// forces(c, j). With ratios, stores p / q for every j > i.
template <int DIMS>
__attribute__((always_inline)) inline void force_row(const double* Yt, const double* p_row,
                                                     int32_t n, int32_t dims, int32_t i,
                                                     double inv_sum, bool normalise, double* forces,
                                                     double* ratios) {
    const int32_t d = DIMS > 0 ? DIMS : dims;
    double yi[16];
    for (int32_t c = 0; c < d; ++c) yi[c] = Yt[static_cast<size_t>(c) * n + i];
    v8 g_acc[16];
    for (int32_t c = 0; c < d; ++c) g_acc[c] = splat(0.0);
    const v8 inv = splat(inv_sum);
    int32_t j = i + 1;
    for (; j + kLanes <= n; j += kLanes) {
        v8 diff[16];
        v8 dist = splat(0.0);
        for (int32_t c = 0; c < d; ++c) {
            diff[c] = splat(yi[c]) - load8(Yt + static_cast<size_t>(c) * n + j);
            dist = dist + diff[c] * diff[c];
        }
        const v8 k = splat(1.0) / (dist + splat(1.0));
        const v8 q = (normalise ? k * inv : k) + splat(kFloor);
        const v8 p = load8(p_row + j);
        const v8 w = splat(4.0) * ((p - q) * k);
        for (int32_t c = 0; c < d; ++c) {
            const v8 g = w * diff[c];
            g_acc[c] += g;
            double* f = forces + static_cast<size_t>(c) * n + j;
            store8(f, load8(f) - g);
        }
        if (ratios != nullptr) store8(ratios + j, p / q);
    }
    double g_tail[16];
    for (int32_t c = 0; c < d; ++c) g_tail[c] = 0.0;
    for (; j < n; ++j)
        pair_force<DIMS>(yi, Yt, p_row[j], n, d, j, inv_sum, normalise, g_tail, forces,
                         ratios != nullptr ? ratios + j : nullptr);
    for (int32_t c = 0; c < d; ++c) {
        forces[static_cast<size_t>(c) * n + i] += lane_sum(g_acc[c]) + g_tail[c];
    }
}

// R rows at a time (DIMS > 0): rows i0 .. i0+R-1 share every load of the
// column points' coordinates and forces, which is what limits the one-row
// loops once n no longer fits in the first-level cache. Row i0+r first takes
// its pairs inside the block (j < i0+R) one by one, then the common columns
// j >= i0+R in vectors of eight and a scalar tail; each row keeps its own
// accumulators, so the result depends only on the block layout, which is
// fixed by the thread's row range.
template <int DIMS, int R>
__attribute__((always_inline)) inline void kernel_block_sums(const double* Yt, int32_t n,
                                                             int32_t i0, double* row_sums) {
    constexpr int32_t d = DIMS;
    double yi[R][d];
    for (int r = 0; r < R; ++r)
        for (int32_t c = 0; c < d; ++c) yi[r][c] = Yt[static_cast<size_t>(c) * n + i0 + r];
    double s[R];
    for (int r = 0; r < R; ++r) {
        s[r] = 0.0;
        for (int32_t j = i0 + r + 1; j < i0 + R && j < n; ++j) {
            s[r] += pair_kernel<DIMS>(yi[r], Yt, n, d, j);
        }
    }
    v8 acc[R];
    for (int r = 0; r < R; ++r) acc[r] = splat(0.0);
    int32_t j = i0 + R;
    for (; j + kLanes <= n; j += kLanes) {
        v8 col[d];
        for (int32_t c = 0; c < d; ++c) col[c] = load8(Yt + static_cast<size_t>(c) * n + j);
        for (int r = 0; r < R; ++r) {
            v8 dist = splat(0.0);
            for (int32_t c = 0; c < d; ++c) {
                const v8 diff = splat(yi[r][c]) - col[c];
                dist = dist + diff * diff;
            }
            acc[r] += splat(1.0) / (dist + splat(1.0));
        }
    }
    for (int r = 0; r < R; ++r) s[r] += lane_sum(acc[r]);
    for (; j < n; ++j) {
        for (int r = 0; r < R; ++r) {
            s[r] += pair_kernel<DIMS>(yi[r], Yt, n, d, j);
        }
    }
    for (int r = 0; r < R; ++r) row_sums[i0 + r] = s[r];
}

// Forces of rows i0 .. i0+R-1 (DIMS > 0). ratios, when given, holds R rows
// of n: ratios[r * n + j] = p / q of pair (i0 + r, j).
template <int DIMS, int R>
__attribute__((always_inline)) inline void force_block(const double* Yt, const double* P, int32_t n,
                                                       int32_t i0, double inv_sum, bool normalise,
                                                       double* forces, double* ratios) {
    constexpr int32_t d = DIMS;
    double yi[R][d];
    double g_scalar[R][d];
    for (int r = 0; r < R; ++r)
        for (int32_t c = 0; c < d; ++c) {
            yi[r][c] = Yt[static_cast<size_t>(c) * n + i0 + r];
            g_scalar[r][c] = 0.0;
        }
    const double* p_row[R];
    for (int r = 0; r < R; ++r) p_row[r] = P + static_cast<size_t>(i0 + r) * n;
    // Pairs inside the block.
    for (int r = 0; r < R; ++r)
        for (int32_t j = i0 + r + 1; j < i0 + R && j < n; ++j)
            pair_force<DIMS>(yi[r], Yt, p_row[r][j], n, d, j, inv_sum, normalise, g_scalar[r],
                             forces, ratios != nullptr ? ratios + r * n + j : nullptr);
    // The common columns.
    v8 g_acc[R][d];
    for (int r = 0; r < R; ++r)
        for (int32_t c = 0; c < d; ++c) g_acc[r][c] = splat(0.0);
    const v8 inv = splat(inv_sum);
    int32_t j = i0 + R;
    for (; j + kLanes <= n; j += kLanes) {
        v8 col[d];
        v8 f[d];
        for (int32_t c = 0; c < d; ++c) {
            col[c] = load8(Yt + static_cast<size_t>(c) * n + j);
            f[c] = load8(forces + static_cast<size_t>(c) * n + j);
        }
        for (int r = 0; r < R; ++r) {
            v8 diff[d];
            v8 dist = splat(0.0);
            for (int32_t c = 0; c < d; ++c) {
                diff[c] = splat(yi[r][c]) - col[c];
                dist = dist + diff[c] * diff[c];
            }
            const v8 k = splat(1.0) / (dist + splat(1.0));
            const v8 q = (normalise ? k * inv : k) + splat(kFloor);
            // P streams from memory, four rows at once: fetch ahead.
            __builtin_prefetch(p_row[r] + j + kPrefetchAhead);
            const v8 p = load8(p_row[r] + j);
            const v8 w = splat(4.0) * ((p - q) * k);
            for (int32_t c = 0; c < d; ++c) {
                const v8 g = w * diff[c];
                g_acc[r][c] += g;
                f[c] = f[c] - g;
            }
            if (ratios != nullptr) store8(ratios + r * n + j, p / q);
        }
        for (int32_t c = 0; c < d; ++c) store8(forces + static_cast<size_t>(c) * n + j, f[c]);
    }
    for (; j < n; ++j)
        for (int r = 0; r < R; ++r)
            pair_force<DIMS>(yi[r], Yt, p_row[r][j], n, d, j, inv_sum, normalise, g_scalar[r],
                             forces, ratios != nullptr ? ratios + r * n + j : nullptr);
    for (int r = 0; r < R; ++r)
        for (int32_t c = 0; c < d; ++c)
            forces[static_cast<size_t>(c) * n + i0 + r] += lane_sum(g_acc[r][c]) + g_scalar[r][c];
}

// The rows of the blocked kernels: four at a time, the last up to three one
// by one.
constexpr int kBlockRows = 4;

__attribute__((always_inline)) inline void kernel_sums(const double* Yt, int32_t n, int32_t d, int32_t first, int32_t last,
                            double* row_sums) {
    int32_t i = first;
    if (d == 2 || d == 3) {
        for (; i + kBlockRows <= last; i += kBlockRows) {
            if (d == 2)
                kernel_block_sums<2, kBlockRows>(Yt, n, i, row_sums);
            else
                kernel_block_sums<3, kBlockRows>(Yt, n, i, row_sums);
        }
    }
    for (; i < last; ++i) {
        row_sums[i] = d == 2   ? kernel_row_sum<2>(Yt, n, d, i)
                      : d == 3 ? kernel_row_sum<3>(Yt, n, d, i)
                               : kernel_row_sum<0>(Yt, n, d, i);
    }
}

__attribute__((always_inline)) inline void force_rows(const double* Yt, const double* P, int32_t n, int32_t d, int32_t first,
                           int32_t last, double inv_sum, bool normalise, double* forces,
                           double* ratios, double* row_errors, double* row_costs) {
    // ratios holds kBlockRows rows of n per thread.
    int32_t i = first;
    while (i < last) {
        const bool block = (d == 2 || d == 3) && i + kBlockRows <= last;
        const int32_t rows = block ? kBlockRows : 1;
        if (block) {
            if (d == 2)
                force_block<2, kBlockRows>(Yt, P, n, i, inv_sum, normalise, forces, ratios);
            else
                force_block<3, kBlockRows>(Yt, P, n, i, inv_sum, normalise, forces, ratios);
        } else {
            const double* p_row = P + static_cast<size_t>(i) * n;
            if (d == 2) {
                force_row<2>(Yt, p_row, n, d, i, inv_sum, normalise, forces, ratios);
            } else if (d == 3) {
                force_row<3>(Yt, p_row, n, d, i, inv_sum, normalise, forces, ratios);
            } else {
                force_row<0>(Yt, p_row, n, d, i, inv_sum, normalise, forces, ratios);
            }
        }
        for (int32_t r = 0; r < rows; ++r, ++i) {
            if (ratios == nullptr || i + 1 >= n) {
                if (row_errors != nullptr) row_errors[i] = 0.0;
                continue;
            }
            // The divergence terms p ln(p / q) of the row's pairs; each pair
            // stands for (i, j) and (j, i).
            const double* p_row = P + static_cast<size_t>(i) * n;
            double* row_ratios = ratios + static_cast<size_t>(r) * n;
            const int32_t m = n - i - 1;
            vec_ln(row_ratios + i + 1, m);
            double sum = 0.0;
            for (int32_t j = i + 1; j < n; ++j) {
                const double term = row_ratios[j] * p_row[j];
                sum += term;
                if (row_costs != nullptr) {
                    row_costs[i] += term;
                    row_costs[j] += term;
                }
            }
            row_errors[i] = sum;
        }
    }
}

// The two passes of each kernel level.
struct pair_kernels {
    void (*sums)(const double* Yt, int32_t n, int32_t d, int32_t first, int32_t last,
                 double* row_sums);
    void (*forces)(const double* Yt, const double* P, int32_t n, int32_t d, int32_t first,
                   int32_t last, double inv_sum, bool normalise, double* forces, double* ratios,
                   double* row_errors, double* row_costs);
};

#define EMB_PAIR_KERNELS(suffix, attributes)                                                     \
    attributes void kernel_sums_##suffix(const double* Yt, int32_t n, int32_t d, int32_t first,  \
                                         int32_t last, double* row_sums) {                       \
        kernel_sums(Yt, n, d, first, last, row_sums);                                            \
    }                                                                                            \
    attributes void force_rows_##suffix(const double* Yt, const double* P, int32_t n, int32_t d, \
                                        int32_t first, int32_t last, double inv_sum,             \
                                        bool normalise, double* forces, double* ratios,          \
                                        double* row_errors, double* row_costs) {                 \
        force_rows(Yt, P, n, d, first, last, inv_sum, normalise, forces, ratios, row_errors,     \
                   row_costs);                                                                   \
    }
EMB_PAIR_KERNELS(baseline, )
EMB_PAIR_KERNELS(avx2, __attribute__((target("avx2"))))
EMB_PAIR_KERNELS(avx512, __attribute__((target("avx512f"))))
#undef EMB_PAIR_KERNELS

constinit const pair_kernels kPairKernels[kKernelLevels] = {
    {kernel_sums_baseline, force_rows_baseline},
    {kernel_sums_avx2, force_rows_avx2},
    {kernel_sums_avx512, force_rows_avx512},
};

}  // namespace

fast_optimiser::~fast_optimiser() {
    vec_free(Yt_);
    vec_free(row_values_);
    for (double* b : forces_) vec_free(b);
    for (double* b : row_costs_) vec_free(b);
    for (double* b : ratios_) vec_free(b);
}

bool fast_optimiser::allocate(int32_t n, int32_t d, int32_t threads) {
    if (d > 16) return false;  // the kernels keep one coordinate per register
    n_ = n;
    d_ = d;
    threads_ = std::max<int32_t>(1, std::min<int32_t>(threads, n));
    Yt_ = vec_alloc(n * d);
    row_values_ = vec_alloc(n);
    if (Yt_ == nullptr || row_values_ == nullptr) return false;
    for (int32_t t = 0; t < threads_; ++t) {
        forces_.push_back(vec_alloc(n * d));
        row_costs_.push_back(vec_alloc(n));
        ratios_.push_back(vec_alloc(n * kBlockRows));
        if (!forces_.back() || !row_costs_.back() || !ratios_.back()) return false;
    }
    // Row i has n - 1 - i pairs; blocks of equal pair counts.
    const double pairs = 0.5 * static_cast<double>(n) * (n - 1);
    first_row_.assign(static_cast<size_t>(threads_) + 1, n);
    first_row_[0] = 0;
    int32_t t = 1;
    double seen = 0.0;
    for (int32_t i = 0; i < n && t < threads_; ++i) {
        seen += n - 1 - i;
        while (t < threads_ && seen >= pairs * t / threads_) first_row_[t++] = i + 1;
    }
    return true;
}

double fast_optimiser::gradient(const double* P, const double* Y, double* G, bool error,
                                double* costs) {
    const int32_t n = n_;
    const int32_t d = d_;
    for (int32_t i = 0; i < n; ++i)
        for (int32_t c = 0; c < d; ++c) Yt_[static_cast<size_t>(c) * n + i] = Y[i * d + c];

    // Pass 1: the kernel's sum over all entries (the diagonal is zero and
    // every pair counts twice).
    const pair_kernels& kernels = kernel_table(kPairKernels);
    run_on_threads(threads_, [&](int32_t t, int32_t) {
        kernels.sums(Yt_, n, d, first_row_[t], first_row_[t + 1], row_values_);
    });
    double half = 0.0;
    for (int32_t i = 0; i < n; ++i) half += row_values_[i];
    const double sum_q = 2.0 * half;
    // Normalising divides by a zero sum not at all, else multiplies by the
    // rounded reciprocal.
    const bool normalise = sum_q != 0.0;
    const double inv_sum = normalise ? 1.0 / sum_q : 1.0;

    // Pass 2: forces, and the divergence terms when asked for.
    const bool terms = error || costs != nullptr;
    run_on_threads(threads_, [&](int32_t t, int32_t) {
        double* forces = forces_[static_cast<size_t>(t)];
        vec_zero(forces, n * d);
        double* row_costs = costs != nullptr ? row_costs_[static_cast<size_t>(t)] : nullptr;
        if (row_costs != nullptr) vec_zero(row_costs, n);
        kernels.forces(Yt_, P, n, d, first_row_[t], first_row_[t + 1], inv_sum, normalise, forces,
                   terms ? ratios_[static_cast<size_t>(t)] : nullptr, terms ? row_values_ : nullptr,
                   row_costs);
    });

    for (int32_t i = 0; i < n; ++i) {
        for (int32_t c = 0; c < d; ++c) {
            double g = 0.0;
            for (int32_t t = 0; t < threads_; ++t)
                g += forces_[static_cast<size_t>(t)][static_cast<size_t>(c) * n + i];
            G[i * d + c] = g;
        }
    }
    if (!terms) return 0.0;

    // The diagonal: K(i,i) = 0, so Q(i,i) is the floor alone.
    double* diagonal = ratios_[0];
    for (int32_t i = 0; i < n; ++i) {
        const double q = (normalise ? 0.0 * inv_sum : 0.0) + kFloor;
        diagonal[i] = P[static_cast<size_t>(i) * n + i] / q;
    }
    vec_ln(diagonal, n);
    double total = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const double own = diagonal[i] * P[static_cast<size_t>(i) * n + i];
        total += 2.0 * row_values_[i] + own;
        if (costs != nullptr) {
            double c = own;
            for (int32_t t = 0; t < threads_; ++t) c += row_costs_[static_cast<size_t>(t)][i];
            costs[i] = c;
        }
    }
    return total;
}
