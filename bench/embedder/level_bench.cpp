// The embedder's kernels at every kernel level this machine runs: the
// distance kernel (multiply-adds per second on one thread) and one gradient
// of the optimiser (2-D, one thread), each the best of several runs.
// Usage: level_bench [N D rows [n]]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "neighbours/distances.h"
#include "random_rows.h"
#include "embedder.h"
#include "gradient/pair_gradient.h"
#include "platform/kernel_level.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Takes the steady clock, which a change of the system time cannot move, so that the least of
// several runs can be trusted as a difference.
double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    // The three sizes are taken together: with fewer than three arguments the ones given are
    // ignored and the defaults hold. The queries are the first rows of the same points, so rows
    // must not exceed N.
    const int32_t N = argc > 3 ? std::atoi(argv[1]) : 4000;
    const int32_t D = argc > 3 ? std::atoi(argv[2]) : 784;
    const int32_t rows = argc > 3 ? std::atoi(argv[3]) : 256;
    const int32_t n = argc > 4 ? std::atoi(argv[4]) : 3000;

    const random_rows points(N, D);
    const std::vector<const double*>& ptr = points.ptr;
    distance_columns cols;
    if (!cols.assign(ptr.data(), N, D)) return 1;
    std::vector<double> out(static_cast<size_t>(rows) * N);

    const int32_t d = 2;
    std::vector<double> Y(static_cast<size_t>(n) * d);
    // A fixed formula instead of random numbers, so each level works on the same embedding; the
    // coordinates stay within [-3, 3].
    for (size_t k = 0; k < Y.size(); ++k) Y[k] = std::sin(0.37 * static_cast<double>(k)) * 3.0;
    double* P = vec_alloc(n * n);
    double* G = vec_alloc(n * d);
    if (P == nullptr || G == nullptr) return 1;
    // Made-up weights of about the right total. The remainder runs over 0 to 10, so the numerator
    // averages 6 and the n * n entries sum to about 1; entry (0, 1) is 4 / (6 n^2). Starting from
    // 6.0 keeps that product in floating point, clear of integer overflow.
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j) P[i * n + j] = (1.0 + ((i * 7 + j * 3) % 11)) / (6.0 * n * n);

    std::printf("| level | distances N=%d D=%d, G madd/s | gradient n=%d, ms |\n", N, D, n);
    std::printf("|---|---:|---:|\n");
    for (kernel_level level : kernel_levels_supported()) {
        // The level is switched before the kernels run and before a new pair_gradient is
        // allocated, so no object made under the previous level is reused.
        set_kernel_level(level);
        double s_dist = 1e30;
        for (int rep = 0; rep < 3; ++rep) {
            const auto t = clock_type::now();
            distance_rows(cols, ptr.data(), rows, 0, N, out.data(), N);
            s_dist = std::min(s_dist, seconds_since(t));
        }
        pair_gradient fast;
        if (!fast.allocate(n, d, 1)) return 1;
        double s_grad = 1e30;
        for (int rep = 0; rep < 5; ++rep) {
            const auto t = clock_type::now();
            fast.gradient(P, Y.data(), G, false, nullptr);
            s_grad = std::min(s_grad, seconds_since(t));
        }
        // With the default sizes 256 * 4000 * 784 is about 0.803e9 multiply-adds, so a best time
        // of 0.1 s prints 8.03. The cast comes first because larger sizes would overflow a 32-bit
        // product.
        std::printf("| %s | %.2f | %.1f |\n", kernel_level_name(level),
                    static_cast<double>(rows) * N * D / s_dist * 1e-9, s_grad * 1e3);
    }
    vec_free(P);
    vec_free(G);
    return 0;
}
