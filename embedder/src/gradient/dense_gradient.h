// The exact method's gradients over a dense n x n P: the pair gradient (the
// program's path) and the step-by-step reference it is tested against.
// Each owns no P: it scales the caller's matrix in place for the early
// exaggeration.
#pragma once

#include <cstdint>

#include "gradient/gradient_method.h"
#include "gradient/pair_gradient.h"
#include "support/vec_buffer.h"

// The exact gradient over all pairs in two fused passes (pair_gradient.h).
class exact_pair_method final : public gradient_method {
public:
    exact_pair_method(double* P, int32_t n) : P_(P), nn_(n * n) {}
    bool allocate(int32_t n, int32_t d, int32_t threads) { return pairs_.allocate(n, d, threads); }
    void exaggerate(double factor) override;
    void end_exaggeration(double factor) override;
    double gradient(const double* Y, double* G, bool error, double* costs) override;

private:
    double* P_;
    int32_t nn_;
    pair_gradient pairs_;
};

// The reference matrices: Q, K, W and a scratch matrix R, each n x n.
struct reference_matrices {
    vec_buffer Q_block, K_block, W_block, R_block;
    double* Q = nullptr;
    double* K = nullptr;
    double* W = nullptr;
    double* R = nullptr;
    bool allocate(int32_t nn);
};

// The gradient step by step on whole matrices (Q, K and W stored, every
// element-wise step one primitive over all n x n entries). Kept as the
// reference the exact pair gradient is tested against.
class reference_method final : public gradient_method {
public:
    reference_method(double* P, int32_t n, int32_t d) : P_(P), n_(n), d_(d) {}
    bool allocate() { return m_.allocate(n_ * n_); }
    void exaggerate(double factor) override;
    void end_exaggeration(double factor) override;
    double gradient(const double* Y, double* G, bool error, double* costs) override;

private:
    double* P_;
    int32_t n_, d_;
    reference_matrices m_;
};

// One iteration's gradient of the reference path at embedding Y under P,
// with the error sum P ln(P/Q) and the per-row costs when asked for.
// Returns non-zero when its matrices cannot be allocated.
int32_t reference_gradient(const double* P, const double* Y, int32_t n, int32_t d, double* G,
                           double* error, double* costs);
