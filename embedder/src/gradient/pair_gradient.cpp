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
#include "gradient/pair_gradient.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "embedder.h"
#include "gradient/pair_gradient_kernels.h"
#include "platform/kernel_level.h"
#include "support/parallel.h"
#include "vec/eight_lanes.h"
#include "vec/kernel_table.h"

namespace {

// The two passes of each kernel level.
struct pair_kernels {
    void (*sums)(const double* Yt, int32_t n, int32_t d, int32_t first, int32_t last,
                 double* row_sums);
    void (*forces)(const double* Yt, const double* P, int32_t n, int32_t d, int32_t first,
                   int32_t last, double inv_sum, bool normalise, double* forces, double* ratios,
                   double* row_errors, double* row_costs);
};

struct kernel_sums_family {
    template <class L>
    EMB_KERNEL static void run(const double* Yt, int32_t n, int32_t d, int32_t first, int32_t last,
                               double* row_sums) {
        pair_kernels_of<eight_lanes<L>>::kernel_sums(Yt, n, d, first, last, row_sums);
    }
};
struct force_rows_family {
    template <class L>
    EMB_KERNEL static void run(const double* Yt, const double* P, int32_t n, int32_t d,
                               int32_t first, int32_t last, double inv_sum, bool normalise,
                               double* forces, double* ratios, double* row_errors,
                               double* row_costs) {
        pair_kernels_of<eight_lanes<L>>::force_rows(Yt, P, n, d, first, last, inv_sum, normalise,
                                                    forces, ratios, row_errors, row_costs);
    }
};
struct pair_kernel_table {
    template <class L>
    static constexpr pair_kernels at() {
        return {kernel_entry<kernel_sums_family, L>, kernel_entry<force_rows_family, L>};
    }
};

}  // namespace

bool pair_gradient::allocate(int32_t n, int32_t d, int32_t threads) {
    if (d > 16) return false;  // the kernels keep one coordinate per register
    n_ = n;
    d_ = d;
    threads_ = std::max<int32_t>(1, std::min<int32_t>(threads, n));
    Yt_ = vec_buffer(n * d);
    row_values_ = vec_buffer(n);
    if (!Yt_ || !row_values_) return false;
    for (int32_t t = 0; t < threads_; ++t) {
        forces_.emplace_back(n * d);
        row_costs_.emplace_back(n);
        ratios_.emplace_back(n * kBlockRows);
        if (!forces_.back() || !row_costs_.back() || !ratios_.back()) return false;
    }
    // Row i has n - 1 - i pairs; blocks of equal pair counts. Block t starts
    // after the first rows that hold at least pairs * t / threads pairs
    // (rounded up: pairs less the share of the blocks from t on).
    const int64_t pairs = static_cast<int64_t>(n) * (n - 1) / 2;
    first_row_.assign(static_cast<size_t>(threads_) + 1, n);
    first_row_[0] = 0;
    int32_t t = 1;
    int64_t seen = 0;
    for (int32_t i = 0; i < n && t < threads_; ++i) {
        seen += n - 1 - i;
        while (t < threads_ && seen >= pairs - share_start(pairs, threads_ - t, threads_))
            first_row_[t++] = i + 1;
    }
    return true;
}

double pair_gradient::gradient(const double* P, const double* Y, double* G, bool error,
                               double* costs) {
    const int32_t n = n_;
    const int32_t d = d_;
    for (int32_t i = 0; i < n; ++i)
        for (int32_t c = 0; c < d; ++c) Yt_.get()[static_cast<size_t>(c) * n + i] = Y[i * d + c];

    // Pass 1: the kernel's sum over all entries (the diagonal is zero and
    // every pair counts twice).
    const pair_kernels& kernels = kernel_table(level_table<pair_kernel_table>);
    run_on_threads(threads_, [&](int32_t t, int32_t) {
        kernels.sums(Yt_.get(), n, d, first_row_[t], first_row_[t + 1], row_values_.get());
    });
    double half = 0.0;
    for (int32_t i = 0; i < n; ++i) half += row_values_.get()[i];
    const double sum_q = 2.0 * half;
    // Normalising divides by a zero sum not at all, else multiplies by the
    // rounded reciprocal.
    const bool normalise = sum_q != 0.0;
    const double inv_sum = normalise ? 1.0 / sum_q : 1.0;

    // Pass 2: forces, and the divergence terms when asked for.
    const bool terms = error || costs != nullptr;
    run_on_threads(threads_, [&](int32_t t, int32_t) {
        double* forces = forces_[static_cast<size_t>(t)].get();
        vec_zero(forces, n * d);
        double* row_costs = costs != nullptr ? row_costs_[static_cast<size_t>(t)].get() : nullptr;
        if (row_costs != nullptr) vec_zero(row_costs, n);
        kernels.forces(Yt_.get(), P, n, d, first_row_[t], first_row_[t + 1], inv_sum, normalise,
                       forces, terms ? ratios_[static_cast<size_t>(t)].get() : nullptr,
                       terms ? row_values_.get() : nullptr, row_costs);
    });

    for (int32_t i = 0; i < n; ++i) {
        for (int32_t c = 0; c < d; ++c) {
            double g = 0.0;
            for (int32_t t = 0; t < threads_; ++t)
                g += forces_[static_cast<size_t>(t)].get()[static_cast<size_t>(c) * n + i];
            G[i * d + c] = g;
        }
    }
    if (!terms) return 0.0;

    // The diagonal: K(i,i) = 0, so Q(i,i) is the floor alone.
    double* diagonal = ratios_[0].get();
    for (int32_t i = 0; i < n; ++i) {
        const double q = (normalise ? 0.0 * inv_sum : 0.0) + kFloor;
        diagonal[i] = P[static_cast<size_t>(i) * n + i] / q;
    }
    vec_ln(diagonal, n);
    double total = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const double own = diagonal[i] * P[static_cast<size_t>(i) * n + i];
        total += 2.0 * row_values_.get()[i] + own;
        if (costs != nullptr) {
            double c = own;
            for (int32_t t = 0; t < threads_; ++t) c += row_costs_[static_cast<size_t>(t)].get()[i];
            costs[i] = c;
        }
    }
    return total;
}
