// The exact method's gradients over a dense P. The reference path computes
// Q(i,j) = (1 + |y_i - y_j|^2)^-1 normalised over all pairs (plus a floor),
// the pair weights W = 4 (P - Q) K and G(i) = sum_j W(i,j) (y_i - y_j), each
// step one primitive over whole matrices.
#include "gradient/dense_gradient.h"

#include <cstdint>

#include "embedder.h"

namespace {

constexpr double kFloor = 1e-14;

// Q(i,j) = (1 + |y_i - y_j|^2)^-1 normalised over all pairs, plus the floor;
// K keeps the unnormalised kernel with a zero diagonal.
void student_t_affinities(const double* Y, int32_t n, int32_t d, double* Q, double* K) {
    const int32_t nn = n * n;
    vec_set(0.0, Q, nn);
    for (int32_t i = 0; i < n; ++i) {
        const double* yi = Y + static_cast<size_t>(i) * d;
        for (int32_t j = i + 1; j < n; ++j) {
            const double* yj = Y + static_cast<size_t>(j) * d;
            double s = 0.0;
            for (int32_t c = 0; c < d; ++c) {
                const double diff = yi[c] - yj[c];
                s += diff * diff;
            }
            Q[static_cast<size_t>(i) * n + j] = s;
            Q[static_cast<size_t>(j) * n + i] = s;
        }
    }
    vec_add_const(1.0, Q, nn);
    vec_set(1.0, K, nn);
    vec_div(Q, K, nn);
    for (int32_t i = 0; i < n; ++i) K[static_cast<size_t>(i) * n + i] = 0.0;
    vec_copy(K, Q, nn);
    double sum_q = 0.0;
    vec_sum(Q, nn, &sum_q);
    vec_div_const(sum_q, Q, nn);
    vec_add_const(kFloor, Q, nn);
}

// Entries of P ln(P / Q) into R (n x n).
void kl_terms(const double* P, const double* Q, double* R, int32_t nn) {
    vec_div_to(Q, P, R, nn);
    vec_ln(R, nn);
    vec_mul(P, R, nn);
}

// G(i) = sum over j of W(i,j) (y_i - y_j), reading only the upper triangle.
void embedding_gradient(const double* W, const double* Y, int32_t n, int32_t d, double* G) {
    vec_zero(G, n * d);
    for (int32_t i = 0; i < n; ++i) {
        const double* yi = Y + static_cast<size_t>(i) * d;
        double* gi = G + static_cast<size_t>(i) * d;
        for (int32_t j = i + 1; j < n; ++j) {
            const double w = W[static_cast<size_t>(i) * n + j];
            const double* yj = Y + static_cast<size_t>(j) * d;
            double* gj = G + static_cast<size_t>(j) * d;
            for (int32_t c = 0; c < d; ++c) {
                const double g = w * (yi[c] - yj[c]);
                gi[c] += g;
                gj[c] -= g;
            }
        }
    }
}

// One iteration's gradient step by step on whole matrices; the error when
// asked for.
void reference_step(const double* P, const double* Y, int32_t n, int32_t d,
                    reference_matrices& m, double* G, double* error) {
    const int32_t nn = n * n;
    student_t_affinities(Y, n, d, m.Q, m.K);
    if (error != nullptr) {
        kl_terms(P, m.Q, m.R, nn);
        vec_sum(m.R, nn, error);
    }
    // Pair weights W = 4 (P - Q) K, then the gradient.
    vec_sub_to(m.Q, P, m.W, nn);
    vec_mul(m.K, m.W, nn);
    vec_scale(4.0, m.W, nn);
    embedding_gradient(m.W, Y, n, d, G);
}

// Each point's share of the divergence, with the Q of the last step.
void reference_costs(const double* P, int32_t n, reference_matrices& m, double* costs) {
    kl_terms(P, m.Q, m.R, n * n);
    mat_row_sums(m.R, n, n, costs, n);
}

}  // namespace

void exact_pair_method::exaggerate(double factor) { vec_scale(factor, P_, nn_); }
void exact_pair_method::end_exaggeration(double factor) { vec_div_const(factor, P_, nn_); }
double exact_pair_method::gradient(const double* Y, double* G, bool error, double* costs) {
    return pairs_.gradient(P_, Y, G, error, costs);
}

bool reference_matrices::allocate(int32_t nn) {
    Q_block = vec_buffer(nn);
    K_block = vec_buffer(nn);
    W_block = vec_buffer(nn);
    R_block = vec_buffer(nn);
    Q = Q_block.get();
    K = K_block.get();
    W = W_block.get();
    R = R_block.get();
    return Q && K && W && R;
}

void reference_method::exaggerate(double factor) { vec_scale(factor, P_, n_ * n_); }
void reference_method::end_exaggeration(double factor) { vec_div_const(factor, P_, n_ * n_); }
double reference_method::gradient(const double* Y, double* G, bool error, double* costs) {
    double e = 0.0;
    reference_step(P_, Y, n_, d_, m_, G, error ? &e : nullptr);
    if (costs != nullptr) reference_costs(P_, n_, m_, costs);
    return e;
}

int32_t reference_gradient(const double* P, const double* Y, int32_t n, int32_t d, double* G,
                           double* error, double* costs) {
    reference_matrices m;
    if (!m.allocate(n * n)) return 1;
    reference_step(P, Y, n, d, m, G, error);
    if (costs != nullptr) reference_costs(P, n, m, costs);
    return 0;
}
