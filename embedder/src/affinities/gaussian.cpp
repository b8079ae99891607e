// Gaussian input affinities: each landmark's kernel precision (beta) is
// found by bisection so that the entropy of its conditional distribution
// matches ln(perplexity); the conditional rows are then symmetrised and
// normalised into one joint distribution.
//
// Distance rows are computed on the fly (no n x n distance matrix) and rows
// are calibrated on all cores; each row is computed the same way whichever
// thread does it, so P does not depend on the thread count.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "affinities/affinities.h"
#include "neighbours/distances.h"
#include "support/parallel.h"
#include "support/status.h"
#include "support/vec_buffer.h"
#include "vec/vec_dispatch.h"

namespace {

// Stands for an absent bound of the bisection.
constexpr double kNoBound = 9223372036854775808.0;  // 2^63
constexpr int kMaxTries = 200;
constexpr double kTolerance = 1e-5;
constexpr int32_t kProgressEvery = 1000;

constexpr int32_t kRowBlock = 32;

struct row_buffers {
    vec_buffer d;   // squared distances of kRowBlock landmarks to all others
    vec_buffer dp;  // d(j) x P(i, j)
};

// The calibration of one row, its sums taken by sum(values, count). The
// element-wise primitives it uses give the same bits on every primitive and
// kernel level; the sum's order of additions is the one step that may differ.
template <class Sum>
void calibrate_row(const double* d, int32_t count, int32_t self, double log_perplexity, double* p,
                   double* dp, const Sum& sum) {
    double beta = 1.0;
    double beta_min = -kNoBound;
    double beta_max = kNoBound;
    for (int tries = 0; tries < kMaxTries; ++tries) {
        vec_scale_to(d, -beta, p, count);
        vec_exp(p, count);
        if (self >= 0) p[self] = 0.0;
        const double sum_p = sum(p, count);
        vec_mul_to(d, p, dp, count);
        const double sum_dp = sum(dp, count);
        const double h = std::log(sum_p) + beta * sum_dp / sum_p;
        const double h_diff = h - log_perplexity;
        if (h_diff < kTolerance && -h_diff < kTolerance) break;
        if (h_diff > 0) {
            beta_min = beta;
            if (beta_max == kNoBound || beta_max == -kNoBound) {
                beta = beta * 2.0;
            } else {
                beta = (beta + beta_max) / 2.0;
            }
        } else {  // also a not-a-number entropy: the kernel underflowed
            beta_max = beta;
            if (beta_min == -kNoBound || beta_min == kNoBound) {
                beta = beta / 2.0;
            } else {
                beta = (beta + beta_min) / 2.0;
            }
        }
    }
    // After 200 tries without calibration the row of the last try stays.
    vec_div_const(sum(p, count), p, count);
}

// The sum of the primitive level in use, whose order of additions follows
// the width of that level's vectors.
double primitive_sum(const double* values, int32_t count) {
    double total = 0.0;
    vec_sum(values, count, &total);
    return total;
}

// The sum of the scalar level (two running sums in a fixed pattern), whatever
// the primitive and kernel levels: the same bits on every processor.
double scalar_sum(const double* values, int32_t count) {
    double total = 0.0;
    vec_impl_scalar.sum(values, count, &total);
    return total;
}

}  // namespace

void calibrate_gaussian_row(const double* d, int32_t count, int32_t self, double log_perplexity,
                            double* p, double* dp) {
    calibrate_row(d, count, self, log_perplexity, p, dp, primitive_sum);
}

void calibrate_gaussian_row_in_fixed_order(const double* d, int32_t count, int32_t self,
                                           double log_perplexity, double* p, double* dp) {
    calibrate_row(d, count, self, log_perplexity, p, dp, scalar_sum);
}

emb_status gaussian_affinities(const double* data, int32_t input_dims,
                               const int32_t* landmark_index, int32_t landmark_count, double* P,
                               double perplexity) {
    const int32_t n = landmark_count;
    const int32_t threads = std::max<int32_t>(1, std::min<int32_t>(thread_count(), n));
    std::vector<row_buffers> buffers(static_cast<size_t>(threads));
    for (row_buffers& b : buffers) {
        b.d = vec_buffer(n * std::min(n, kRowBlock));
        b.dp = vec_buffer(n);
        if (!b.d || !b.dp) return out_of_memory();
    }

    std::vector<const double*> landmark_rows(static_cast<size_t>(n));
    for (int32_t j = 0; j < n; ++j)
        landmark_rows[j] = data + static_cast<size_t>(landmark_index[j]) * input_dims;

    distance_columns columns;
    if (!columns.assign(landmark_rows.data(), n, input_dims)) return out_of_memory();

    const double log_perplexity = std::log(perplexity);
    // Rows in blocks between progress lines; the line for row i (counting
    // from 1, every 1000th) comes before that row is calibrated.
    int32_t start = 0;
    while (start < n) {
        int32_t end = std::min(n, (start / kProgressEvery + 1) * kProgressEvery - 1);
        if (end <= start) end = std::min(n, start + kProgressEvery);
        if ((start + 1) % kProgressEvery == 0) {
            std::printf("Computing P-values for datapoint %d of %d...\n", start + 1, n);
            std::fflush(stdout);
        }
        const int32_t rows = end - start;
        const int32_t used = std::min(threads, rows);
        run_on_threads(used, [&](int32_t t, int32_t count) {
            const int32_t a = start + share_start(rows, t, count);
            const int32_t b = start + share_start(rows, t + 1, count);
            row_buffers& buf = buffers[static_cast<size_t>(t)];
            for (int32_t i0 = a; i0 < b; i0 += kRowBlock) {
                const int32_t block = std::min(kRowBlock, b - i0);
                distance_rows(columns, landmark_rows.data() + i0, block, 0, n, buf.d.get(), n);
                for (int32_t r = 0; r < block; ++r) {
                    double* d = buf.d.get() + static_cast<size_t>(r) * n;
                    d[i0 + r] = 0.0;  // the distance to itself, as in a full distance matrix
                    calibrate_gaussian_row(d, n, i0 + r, log_perplexity,
                                           P + static_cast<size_t>(i0 + r) * n, buf.dp.get());
                }
            }
        });
        start = end;
    }

    symmetrise_in_place(P, n);
    return status_ok();
}
