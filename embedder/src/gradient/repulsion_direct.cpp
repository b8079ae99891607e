// The repulsion summed over all pairs directly: exact, and cheaper than the
// grid for small n or wide embeddings (the choice is made in repulsion.cpp).
#include <vector>

#include "gradient/repulsion_parts.h"
#include "support/parallel.h"

namespace {

using namespace repulsion_parts;

template <int D>
double direct_sums(const double* Y, double* F, int32_t n, int32_t threads) {
    std::vector<double> partial(size_t(threads), 0.0);
    run_on_threads(threads, [&](int32_t t, int32_t T) {
        const share sh(n, t, T);
        double z = 0.0;
        for (int64_t i = sh.first; i < sh.last; ++i) {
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
        partial[size_t(t)] = z;
    });
    double total = 0.0;
    for (double z : partial) total += z;
    return total;
}

}  // namespace

double repulsion_parts::direct_repulsion(const double* Y, double* F, int32_t n, int32_t d,
                                         int32_t threads) {
    return d == 2 ? direct_sums<2>(Y, F, n, threads) : direct_sums<3>(Y, F, n, threads);
}
