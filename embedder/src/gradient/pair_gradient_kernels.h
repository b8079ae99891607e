// The optimiser's pair kernels, written once over `v8`, eight lanes of
// doubles: a vector type of eight, or a wide<> of narrower register vectors
// (pair_gradient.cpp chooses it per kernel level and builds the table).
//
// Every loop works on groups of eight columns held in a v8: each level
// performs the same operations on every lane and adds the lanes in the same
// order (lane_sum), so all levels yield the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "embedder.h"
#include "vec/level_common.h"

namespace {

// The smallest q of a pair, and the rows the blocked kernels take at a time
// (the last up to three one by one).
constexpr double kFloor = 1e-14;
constexpr int kBlockRows = 4;
// How far ahead of the current column the rows of P are fetched, in doubles.
constexpr int32_t kPrefetchAhead = 64;

template <class v8>
struct pair_kernels_of {
    static constexpr int kLanes = 8;

    template <class T = v8>
    static EMB_KERNEL T splat(double x) {
        if constexpr (std::is_class_v<T>) {
            return T::splat(x);
        } else {
            return T{x, x, x, x, x, x, x, x};
        }
    }
    static EMB_KERNEL double lane_sum(const v8& v) {
        return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7]));
    }

    // One pair's kernel 1 / (1 + |y_i - y_j|^2), y_i given, y_j column j of Yt.
    template <int DIMS>
    static EMB_KERNEL double pair_kernel(const double* yi, const double* Yt, int32_t n,
                                         int32_t dims, int32_t j) {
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
    static EMB_KERNEL void pair_force(const double* yi, const double* Yt, double p, int32_t n,
                                      int32_t dims, int32_t j, double inv_sum, bool normalise,
                                      double* g_row, double* forces, double* ratio) {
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
    static EMB_KERNEL double kernel_row_sum(const double* Yt, int32_t n, int32_t dims, int32_t i) {
        const int32_t d = DIMS > 0 ? DIMS : dims;
        double yi[16];
        for (int32_t c = 0; c < d; ++c) yi[c] = Yt[static_cast<size_t>(c) * n + i];
        v8 acc = splat(0.0);
        int32_t j = i + 1;
        for (; j + kLanes <= n; j += kLanes) {
            v8 dist = splat(0.0);
            for (int32_t c = 0; c < d; ++c) {
                const v8 diff = splat(yi[c]) - load_lanes<v8>(Yt + static_cast<size_t>(c) * n + j);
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
    static EMB_KERNEL void force_row(const double* Yt, const double* p_row, int32_t n, int32_t dims,
                                     int32_t i, double inv_sum, bool normalise, double* forces,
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
                diff[c] = splat(yi[c]) - load_lanes<v8>(Yt + static_cast<size_t>(c) * n + j);
                dist = dist + diff[c] * diff[c];
            }
            const v8 k = splat(1.0) / (dist + splat(1.0));
            const v8 q = (normalise ? k * inv : k) + splat(kFloor);
            const v8 p = load_lanes<v8>(p_row + j);
            const v8 w = splat(4.0) * ((p - q) * k);
            for (int32_t c = 0; c < d; ++c) {
                const v8 g = w * diff[c];
                g_acc[c] += g;
                double* f = forces + static_cast<size_t>(c) * n + j;
                store_lanes<v8>(f, load_lanes<v8>(f) - g);
            }
            if (ratios != nullptr) store_lanes<v8>(ratios + j, p / q);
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
    static EMB_KERNEL void kernel_block_sums(const double* Yt, int32_t n, int32_t i0,
                                             double* row_sums) {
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
            for (int32_t c = 0; c < d; ++c)
                col[c] = load_lanes<v8>(Yt + static_cast<size_t>(c) * n + j);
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
    static EMB_KERNEL void force_block(const double* Yt, const double* P, int32_t n, int32_t i0,
                                       double inv_sum, bool normalise, double* forces,
                                       double* ratios) {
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
                col[c] = load_lanes<v8>(Yt + static_cast<size_t>(c) * n + j);
                f[c] = load_lanes<v8>(forces + static_cast<size_t>(c) * n + j);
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
                const v8 p = load_lanes<v8>(p_row[r] + j);
                const v8 w = splat(4.0) * ((p - q) * k);
                for (int32_t c = 0; c < d; ++c) {
                    const v8 g = w * diff[c];
                    g_acc[r][c] += g;
                    f[c] = f[c] - g;
                }
                if (ratios != nullptr) store_lanes<v8>(ratios + r * n + j, p / q);
            }
            for (int32_t c = 0; c < d; ++c)
                store_lanes<v8>(forces + static_cast<size_t>(c) * n + j, f[c]);
        }
        for (; j < n; ++j)
            for (int r = 0; r < R; ++r)
                pair_force<DIMS>(yi[r], Yt, p_row[r][j], n, d, j, inv_sum, normalise, g_scalar[r],
                                 forces, ratios != nullptr ? ratios + r * n + j : nullptr);
        for (int r = 0; r < R; ++r)
            for (int32_t c = 0; c < d; ++c)
                forces[static_cast<size_t>(c) * n + i0 + r] +=
                    lane_sum(g_acc[r][c]) + g_scalar[r][c];
    }

    static EMB_KERNEL void kernel_sums(const double* Yt, int32_t n, int32_t d, int32_t first,
                                       int32_t last, double* row_sums) {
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

    static EMB_KERNEL void force_rows(const double* Yt, const double* P, int32_t n, int32_t d,
                                      int32_t first, int32_t last, double inv_sum, bool normalise,
                                      double* forces, double* ratios, double* row_errors,
                                      double* row_costs) {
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
};

}  // namespace
