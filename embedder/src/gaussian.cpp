// Gaussian input affinities: each landmark's kernel precision (beta) is
// found by bisection so that the entropy of its conditional distribution
// matches ln(perplexity); the conditional rows are then symmetrised and
// normalised into one joint distribution.
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "affinities.h"

namespace {

// Stands for an absent bound of the bisection.
constexpr double kNoBound = 9223372036854775808.0;  // 2^63
// Bounds the bisection of a row; if it runs out, the row keeps the kernel of the last beta tried,
// not of the beta computed after it.
constexpr int kMaxTries = 200;
constexpr double kTolerance = 1e-5;

}  // namespace

// P is the caller's block of n * n doubles, stored by rows. The entry count is held in an int32_t,
// so n can be at most 46340. Returns 1 with P unwritten when a work buffer can't be had, else 0.
int32_t gaussian_affinities(const double* data, int32_t input_dims, const int32_t* landmark_index,
                            int32_t landmark_count, double* P, double perplexity) {
    const int32_t n = landmark_count;
    const int32_t D = input_dims;
    const int32_t nn = n * n;
    double* S = vec_alloc(nn);
    double* T = vec_alloc(nn);
    double* d = vec_alloc(n);
    double* dp = vec_alloc(n);
    if (S == nullptr || T == nullptr || d == nullptr || dp == nullptr) {
        std::puts("Error: out of memory.");
        vec_free(S);
        vec_free(T);
        vec_free(d);
        vec_free(dp);
        return 1;
    }

    // Squared distances between landmarks; the diagonal stays zero.
    vec_set(0.0, S, nn);
    for (int32_t i = 0; i < n; ++i) {
        const double* xa = data + static_cast<size_t>(landmark_index[i]) * D;
        for (int32_t j = i + 1; j < n; ++j) {
            const double* xb = data + static_cast<size_t>(landmark_index[j]) * D;
            double s = 0.0;
            for (int32_t c = 0; c < D; ++c) {
                const double diff = xa[c] - xb[c];
                s += diff * diff;
            }
            S[static_cast<size_t>(i) * n + j] = s;
            S[static_cast<size_t>(j) * n + i] = s;
        }
    }

    const double log_perplexity = std::log(perplexity);
    for (int32_t i = 0; i < n; ++i) {
        if ((i + 1) % 1000 == 0) {
            std::printf("Computing P-values for datapoint %d of %d...\n", i + 1, n);
            std::fflush(stdout);
        }
        double* p_row = P + static_cast<size_t>(i) * n;
        double beta = 1.0;
        double beta_min = -kNoBound;
        double beta_max = kNoBound;
        vec_copy(S + static_cast<size_t>(i) * n, d, n);
        for (int tries = 0; tries < kMaxTries; ++tries) {
            vec_scale_to(d, -beta, p_row, n);
            vec_exp(p_row, n);
            // exp(-beta * 0) is 1, so without this the point would count as its own neighbour in
            // both sums.
            p_row[i] = 0.0;
            double sum_p = 0.0;
            double sum_dp = 0.0;
            vec_sum(p_row, n, &sum_p);
            vec_mul_to(d, p_row, dp, n);
            vec_sum(dp, n, &sum_dp);
            // Entropy of the row as if it were already normalised, so the division by the sum can
            // wait until beta is settled. Two neighbours at squared distance 1 with beta 1 give
            // ln(0.736) + 1 = 0.693, which is ln 2.
            const double h = std::log(sum_p) + beta * sum_dp / sum_p;
            const double h_diff = h - log_perplexity;
            if (h_diff < kTolerance && -h_diff < kTolerance) break;
            // Too much entropy means the kernel is too wide, so beta has to grow. It doubles until
            // an upper bound exists, then halves the interval: 1, 2, 4, and if 4 proves too
            // narrow, (4 + 2) / 2 = 3.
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
        double row_sum = 0.0;
        vec_sum(p_row, n, &row_sum);
        vec_div_const(row_sum, p_row, n);
    }

    // P = (P + P^T) / sum, then the floor that keeps every logarithm finite.
    const int32_t row_bytes = n * 8;
    // The transpose goes to T first because adding in place would read entries already changed.
    mat_transpose(P, row_bytes, 8, n, n, T, row_bytes, 8);
    vec_add(T, P, nn);
    double total = 0.0;
    // Each row summed to 1, so the total is about 2n and an entry becomes (p(j|i) + p(i|j)) / 2n.
    vec_sum(P, nn, &total);
    vec_div_const(total, P, nn);
    // Added after normalising, so the diagonal becomes 1e-14 and the sum exceeds 1 slightly, by
    // 1e-8 for n = 1000.
    vec_add_const(1e-14, P, nn);

    vec_free(S);
    vec_free(T);
    vec_free(d);
    vec_free(dp);
    return 0;
}

extern "C" EMB_API void compute_gaussian_affinities(const double* data, int32_t input_dims,
                                                    const int32_t* landmark_index,
                                                    int32_t landmark_count, double* P,
                                                    double perplexity) {
    gaussian_affinities(data, input_dims, landmark_index, landmark_count, P, perplexity);
}
