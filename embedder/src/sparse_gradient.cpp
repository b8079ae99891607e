// The fast method's gradient. Rows of P are split among the threads in fixed
// blocks of equal entry counts; each row's attraction and error are computed
// by one thread into that row's own place, and the errors are added in row
// order, so the result depends on the thread count only through the
// interpolated repulsion (which is itself fixed for a given count).
#include "sparse_gradient.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "kernel_level.h"
#include "parallel.h"

#pragma GCC diagnostic ignored "-Wpsabi"

bool sparse_gradient::allocate(int32_t threads) {
    const int32_t n = P_.n;
    if (d_ != 2 && d_ != 3) return false;
    threads_ = std::max<int32_t>(1, std::min<int32_t>(threads, std::max<int32_t>(n, 1)));
    if (!repulsion_.allocate(n, d_, threads_)) return false;
    try {
        F_.assign(static_cast<size_t>(n) * d_, 0.0);
        row_error_.assign(static_cast<size_t>(n), 0.0);
        first_row_.assign(static_cast<size_t>(threads_) + 1, n);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Row r starts thread t's block when its first entry is the first at or
    // beyond t / threads of all entries.
    const int64_t entries = P_.entries();
    first_row_[0] = 0;
    int32_t row = 0;
    for (int32_t t = 1; t < threads_; ++t) {
        const int64_t target = entries * t / threads_;
        while (row < n && P_.start[static_cast<size_t>(row)] < target) ++row;
        first_row_[static_cast<size_t>(t)] = row;
    }
    first_row_[static_cast<size_t>(threads_)] = n;
    return true;
}

void sparse_gradient::exaggerate(double factor) {
    for (double& p : P_.value) p *= factor;
}

void sparse_gradient::end_exaggeration(double factor) {
    for (double& p : P_.value) p /= factor;
}

namespace {

typedef double v2d __attribute__((vector_size(16)));
typedef double v4d __attribute__((vector_size(32)));

// The attraction of rows [first, last) of P: A(i) = sum_j p_ij k_ij (y_i - y_j)
// into G (times 4, minus the repulsion 4 F(i) / Z). The entries are taken
// W at a time into the lanes of a vector (the row's tail one by one), the
// lanes added in order at the end of the row: a fixed order for every row.
struct attraction_job {
    const double* Y;
    const int64_t* start;
    const int32_t* column;
    const double* value;
    const double* F;
    double inverse_z;
    double* G;
};

template <class V, int D>
__attribute__((always_inline)) inline void attraction_rows(const attraction_job& job, int32_t first,
                                                           int32_t last) {
    constexpr int W = sizeof(V) / sizeof(double);
    const double* Y = job.Y;
    for (int32_t i = first; i < last; ++i) {
        const double* yi = Y + static_cast<size_t>(i) * D;
        V acc[D];
        for (int c = 0; c < D; ++c) acc[c] = V{} * 0.0;
        double tail[D] = {};
        int64_t s = job.start[i];
        const int64_t end = job.start[i + 1];
        for (; s + W <= end; s += W) {
            V diff[D];
            V q = V{} * 0.0 + 1.0;
            for (int c = 0; c < D; ++c) {
                for (int l = 0; l < W; ++l)
                    diff[c][l] = yi[c] - Y[static_cast<size_t>(job.column[s + l]) * D + c];
                q += diff[c] * diff[c];
            }
            V p;
            std::memcpy(&p, job.value + s, sizeof p);
            const V w = p / q;
            for (int c = 0; c < D; ++c) acc[c] += w * diff[c];
        }
        for (; s < end; ++s) {
            const double* yj = Y + static_cast<size_t>(job.column[s]) * D;
            double diff[D], q = 1.0;
            for (int c = 0; c < D; ++c) {
                diff[c] = yi[c] - yj[c];
                q += diff[c] * diff[c];
            }
            const double w = job.value[s] / q;
            for (int c = 0; c < D; ++c) tail[c] += w * diff[c];
        }
        double* gi = job.G + static_cast<size_t>(i) * D;
        const double* fi = job.F + static_cast<size_t>(i) * D;
        for (int c = 0; c < D; ++c) {
            double a = 0.0;
            for (int l = 0; l < W; ++l) a += acc[c][l];
            a += tail[c];
            gi[c] = 4.0 * (a - fi[c] * job.inverse_z);
        }
    }
}

typedef void (*attraction_fn)(const attraction_job&, int32_t, int32_t);

template <int D>
void attraction_baseline(const attraction_job& job, int32_t first, int32_t last) {
    attraction_rows<v2d, D>(job, first, last);
}
template <int D>
__attribute__((target("avx2,fma"))) void attraction_avx2(const attraction_job& job, int32_t first,
                                                         int32_t last) {
    attraction_rows<v4d, D>(job, first, last);
}

constinit const attraction_fn kAttraction2[kKernelLevels] = {
    attraction_baseline<2>, attraction_avx2<2>, attraction_avx2<2>};
constinit const attraction_fn kAttraction3[kKernelLevels] = {
    attraction_baseline<3>, attraction_avx2<3>, attraction_avx2<3>};

}  // namespace

double sparse_gradient::gradient(const double* Y, double* G, bool error, double* costs) {
    const int32_t n = P_.n;
    const int32_t d = d_;
    const double Z = repulsion_.compute(Y, F_.data());
    // One point has no pairs: no repulsion and no normalisation.
    const double inverse_z = Z > 0.0 ? 1.0 / Z : 0.0;
    const double log_z = Z > 0.0 ? std::log(Z) : 0.0;
    const bool row_errors = error || costs != nullptr;
    const int64_t* const start = P_.start.data();
    const int32_t* const column = P_.column.data();
    const double* const value = P_.value.data();
    double* const row_error = row_error_.data();
    const attraction_job job{Y, start, column, value, F_.data(), inverse_z, G};
    const attraction_fn attraction = kernel_table(d == 2 ? kAttraction2 : kAttraction3);

    run_on_threads(threads_, [&](int32_t t, int32_t) {
        const int32_t first = first_row_[static_cast<size_t>(t)];
        const int32_t last = first_row_[static_cast<size_t>(t) + 1];
        attraction(job, first, last);
        if (!row_errors) return;
        // Each row's share of KL(P || Q): p ln(p / (k / Z)), with ln(1 / k) = ln q.
        for (int32_t i = first; i < last; ++i) {
            const double* yi = Y + static_cast<size_t>(i) * d;
            double e = 0.0;
            for (int64_t s = start[i]; s < start[i + 1]; ++s) {
                const double* yj = Y + static_cast<size_t>(column[s]) * d;
                double q = 1.0;
                for (int32_t c = 0; c < d; ++c) q += (yi[c] - yj[c]) * (yi[c] - yj[c]);
                const double p = value[s];
                if (p > 0.0) e += p * (std::log(p) + std::log(q) + log_z);
            }
            row_error[i] = e;
        }
    });

    if (!row_errors) return 0.0;
    double total = 0.0;
    for (int32_t i = 0; i < n; ++i) total += row_error[i];
    if (costs != nullptr) std::copy(row_error, row_error + n, costs);
    return error ? total : 0.0;
}
