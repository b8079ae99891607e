// The repulsion summed over all pairs directly: exact, and cheaper than the
// grid for small n or wide embeddings (the choice is made in repulsion.cpp).
//
// Each point's sums run over the other points in index order. The vector
// code takes W consecutive points into the lanes and walks the same order
// for all of them, the point itself masked out of its own lane (a zero term
// added: nothing changes); every lane then does exactly what the scalar
// loop does for its point, so every kernel level gives the same bits.
#include <vector>

#include "gradient/repulsion_parts.h"
#include "platform/kernel_level.h"
#include "support/parallel.h"
#include "vec/kernel_table.h"

namespace {

using namespace repulsion_parts;

// Rows per block: each row costs n pairs, so small blocks still share well
// (a multiple of every level's lane count).
constexpr int64_t kDirectBlock = 64;

struct direct_job {
    const double* Y;
    double* F;
    int64_t n;
};

// Rows [first, last) one at a time; returns z plus their Z terms, added
// row by row.
template <int D>
double direct_rows_scalar(const direct_job& job, int64_t first, int64_t last, double z) {
    const double* Y = job.Y;
    for (int64_t i = first; i < last; ++i) {
        const double* yi = Y + i * D;
        double f[D] = {}, zi = 0.0;
        auto pairs = [&](int64_t a, int64_t b) {
            for (int64_t j = a; j < b; ++j) {
                double diff[D], r2 = 0.0;
                for (int c = 0; c < D; ++c) {
                    diff[c] = yi[c] - Y[j * D + c];
                    r2 += diff[c] * diff[c];
                }
                const double k = 1.0 / (1.0 + r2);
                zi += k;
                for (int c = 0; c < D; ++c) f[c] += k * k * diff[c];
            }
        };
        pairs(0, i);
        pairs(i + 1, job.n);
        for (int c = 0; c < D; ++c) job.F[i * D + c] = f[c];
        z += zi;
    }
    return z;
}

// Rows [first, last) W at a time in the lanes of V (the rest one by one);
// returns their Z terms' sum, added row by row in order.
template <class V, int D>
EMB_KERNEL double direct_rows(const direct_job& job, int64_t first, int64_t last) {
    constexpr int W = sizeof(V) / sizeof(double);
    const double* Y = job.Y;
    const int64_t n = job.n;
    V lane;
    for (int l = 0; l < W; ++l) lane[l] = double(l);
    double z = 0.0;
    int64_t i0 = first;
    for (; i0 + W <= last; i0 += W) {
        V yi[D];
        for (int c = 0; c < D; ++c) {
            V v = V{} * 0.0;
            for (int l = 0; l < W; ++l) v[l] = Y[(i0 + l) * D + c];
            yi[c] = v;
        }
        V f[D], zi = V{} * 0.0;
        for (int c = 0; c < D; ++c) f[c] = V{} * 0.0;
        auto pairs = [&](int64_t a, int64_t b, bool own) {
            for (int64_t j = a; j < b; ++j) {
                V diff[D];
                for (int c = 0; c < D; ++c) diff[c] = yi[c] - Y[j * D + c];
                V r2 = diff[0] * diff[0];
                for (int c = 1; c < D; ++c) r2 += diff[c] * diff[c];
                V k = 1.0 / (1.0 + r2);
                if (own) k = lane == double(j - i0) ? V{} * 0.0 : k;
                zi += k;
                for (int c = 0; c < D; ++c) f[c] += k * k * diff[c];
            }
        };
        pairs(0, i0, false);
        pairs(i0, i0 + W, true);
        pairs(i0 + W, n, false);
        for (int l = 0; l < W; ++l) {
            for (int c = 0; c < D; ++c) job.F[(i0 + l) * D + c] = f[c][l];
            z += zi[l];
        }
    }
    return direct_rows_scalar<D>(job, i0, last, z);
}

template <int D>
struct direct_family {
    template <class L>
    EMB_KERNEL static double run(const direct_job& job, int64_t first, int64_t last) {
        return direct_rows<typename L::f64, D>(job, first, last);
    }
};

template <int D>
double direct_sums(const double* Y, double* F, int32_t n, int32_t threads) {
    const direct_job job{Y, F, n};
    const auto rows = kernel_table(kernel_family<direct_family<D>>);
    // Z summed in fixed blocks of rows, the blocks' sums added in order: the
    // same bits on any thread count.
    std::vector<double> partial(size_t(block_count(n, kDirectBlock)));
    return parallel_block_sum(threads, n, kDirectBlock, partial.data(),
                              [&](int64_t, int64_t first, int64_t last) { return rows(job, first, last); });
}

}  // namespace

double repulsion_parts::direct_repulsion(const double* Y, double* F, int32_t n, int32_t d,
                                         int32_t threads) {
    return d == 2 ? direct_sums<2>(Y, F, n, threads) : direct_sums<3>(Y, F, n, threads);
}
