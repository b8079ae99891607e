// The repulsive forces of the Student-t kernel over all pairs, estimated by
// interpolation onto an equispaced grid with the convolutions done by FFT,
// for embeddings in 2 or 3 dimensions.
#pragma once

#include <cstdint>

class interpolated_repulsion {
public:
    interpolated_repulsion();
    ~interpolated_repulsion();
    interpolated_repulsion(const interpolated_repulsion&) = delete;
    interpolated_repulsion& operator=(const interpolated_repulsion&) = delete;

    // Prepares for n points in d dimensions (2 or 3) on `threads` threads;
    // false when memory is short or d is not 2 or 3.
    bool allocate(int32_t n, int32_t d, int32_t threads);

    // For the embedding Y (n x d, row-major): F (n x d) receives, per point,
    // sum over j != i of k_ij^2 (y_i - y_j) with k_ij = 1 / (1 + |y_i - y_j|^2)
    // (not divided by Z). Returns Z = sum over i != j of k_ij. Deterministic
    // for a given thread count.
    double compute(const double* Y, double* F);

private:
    struct state;
    state* s_ = nullptr;
};
