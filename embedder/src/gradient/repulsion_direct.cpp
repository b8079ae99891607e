// The repulsion summed over all pairs directly: exact, and cheaper than the
// grid for small n or wide embeddings (the choice is made in repulsion.cpp).
#include <vector>

#include "gradient/repulsion_parts.h"
#include "support/parallel.h"

namespace {

using namespace repulsion_parts;

// Rows per block: each row costs n pairs, so small blocks still share well.
constexpr int64_t kDirectBlock = 64;

template <int D>
double direct_sums(const double* Y, double* F, int32_t n, int32_t threads) {
    // Z summed in fixed blocks of rows, the blocks' sums added in order: the
    // same bits on any thread count.
    std::vector<double> partial(size_t(block_count(n, kDirectBlock)));
    return parallel_block_sum(threads, n, kDirectBlock, partial.data(), [&](int64_t, int64_t first, int64_t last) {
        double z = 0.0;
        for (int64_t i = first; i < last; ++i) {
            const double* yi = Y + i * D;
            double f[D] = {}, zi = 0.0;
            auto pairs = [&](int64_t first, int64_t last) {
                for (int64_t j = first; j < last; ++j) {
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
            pairs(i + 1, n);
            for (int c = 0; c < D; ++c) F[i * D + c] = f[c];
            z += zi;
        }
        return z;
    });
}

}  // namespace

double repulsion_parts::direct_repulsion(const double* Y, double* F, int32_t n, int32_t d,
                                         int32_t threads) {
    return d == 2 ? direct_sums<2>(Y, F, n, threads) : direct_sums<3>(Y, F, n, threads);
}
