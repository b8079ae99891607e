// The fast method's gradient. Rows of P are split among the threads in fixed
// blocks of equal entry counts; each row's attraction and error are computed
// by one thread into that row's own place, and the errors are added in row
// order, so the result depends on the thread count only through the
// interpolated repulsion (which is itself fixed for a given count).
#include "sparse_gradient.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "parallel.h"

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
    const double* const F = F_.data();
    double* const row_error = row_error_.data();

    run_on_threads(threads_, [&](int32_t t, int32_t) {
        const int32_t first = first_row_[static_cast<size_t>(t)];
        const int32_t last = first_row_[static_cast<size_t>(t) + 1];
        for (int32_t i = first; i < last; ++i) {
            const double* yi = Y + static_cast<size_t>(i) * d;
            double attraction[3] = {0.0, 0.0, 0.0};
            double e = 0.0;
            for (int64_t s = start[i]; s < start[i + 1]; ++s) {
                const double* yj = Y + static_cast<size_t>(column[s]) * d;
                double diff[3] = {0.0, 0.0, 0.0};
                double q = 1.0;
                for (int32_t c = 0; c < d; ++c) {
                    diff[c] = yi[c] - yj[c];
                    q += diff[c] * diff[c];
                }
                const double k = 1.0 / q;
                const double p = value[s];
                const double w = p * k;
                for (int32_t c = 0; c < d; ++c) attraction[c] += w * diff[c];
                // p ln(p / (k / Z)), with ln(1 / k) = ln q.
                if (row_errors && p > 0.0) e += p * (std::log(p) + std::log(q) + log_z);
            }
            double* gi = G + static_cast<size_t>(i) * d;
            const double* fi = F + static_cast<size_t>(i) * d;
            for (int32_t c = 0; c < d; ++c) gi[c] = 4.0 * (attraction[c] - fi[c] * inverse_z);
            if (row_errors) row_error[i] = e;
        }
    });

    if (!row_errors) return 0.0;
    double total = 0.0;
    for (int32_t i = 0; i < n; ++i) total += row_error[i];
    if (costs != nullptr) std::copy(row_error, row_error + n, costs);
    return error ? total : 0.0;
}
