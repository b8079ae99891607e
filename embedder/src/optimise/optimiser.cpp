// The embedding optimiser: gradient descent on KL(P || Q) with Student-t
// affinities Q, momentum, per-coordinate gains and early exaggeration.
//
// One loop (optimise) for every method; the gradient comes from a
// gradient_method. The exact method runs the pair gradient (pair_gradient.cpp:
// two passes over the pairs per iteration, no n x n matrix besides P); the
// step-by-step path over whole matrices is kept as the reference it is tested
// against. The fast method's run is in fast_method.cpp.
#include "optimise/optimiser.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "affinities/affinities.h"
#include "gradient/gradient_method.h"
#include "gradient/pair_gradient.h"
#include "support/parallel.h"
#include "support/status.h"
#include "support/vec_buffer.h"

namespace {

constexpr int kGainsStart = 30;  // gains adapt from iteration 31 on
constexpr double kInitialDeviation = 0.0001;
constexpr double kFloor = 1e-14;

void print_line(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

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

void centre_embedding(double* Y, int32_t n, int32_t d, double* column_sums) {
    mat_column_sums(Y, d, n, column_sums, d);
    const double inverse_n = 1.0 / n;
    for (int32_t c = 0; c < d; ++c) column_sums[c] *= inverse_n;
    for (int32_t i = 0; i < n; ++i) {
        double* yi = Y + static_cast<size_t>(i) * d;
        for (int32_t c = 0; c < d; ++c) yi[c] -= column_sums[c];
    }
}

// Values of the careful path of normalise_input, one entry at a time.
void normalise_carefully(double* data, int32_t count, double lowest, double highest) {
    // Halving makes a spread beyond the largest double representable (and is
    // exact for all but the smallest values, which end near 0 either way).
    const double s = std::isfinite(highest - lowest) ? 1.0 : 0.5;
    const double low = lowest * s;
    const double spread = highest * s - low;
    for (int32_t e = 0; e < count; ++e) data[e] = (data[e] * s - low) / spread;
}

iteration_observer g_observer = nullptr;
void* g_observer_ctx = nullptr;

}  // namespace

// The whole matrix, not each column, is mapped into [0, 1]: the minimum is
// subtracted and the result divided by its maximum (nothing is divided when
// all entries are equal). The division multiplies by the reciprocal of the
// spread; where that reciprocal or the spread itself is not a finite double
// (values in the subnormal range, or a spread beyond the largest double) each
// entry is divided on its own instead, so such data map into [0, 1] as well
// rather than into not-a-number or all zeros.
void normalise_input(double* data, int32_t count) {
    double lowest = 0.0;
    double highest = 0.0;
    vec_min(data, count, &lowest);
    vec_max(data, count, &highest);
    const double spread = highest - lowest;
    if (std::isfinite(spread) && (spread == 0.0 || std::isfinite(1.0 / spread))) {
        vec_sub_const(lowest, data, count);
        vec_max(data, count, &highest);
        vec_div_const(highest, data, count);
        return;
    }
    normalise_carefully(data, count, lowest, highest);
}

void set_iteration_observer(iteration_observer observer, void* ctx) {
    g_observer = observer;
    g_observer_ctx = ctx;
}

namespace {

// Milliseconds of a monotonic wall clock, for the timing lines.
double clock_milliseconds() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

void gains_update(const double* G, const double* U, double* A, int32_t count) {
    for (int32_t e = 0; e < count; ++e) {
        const bool opposite = (G[e] > 0 && U[e] < 0) || (G[e] < 0 && U[e] > 0);
        A[e] = opposite ? A[e] + 0.2 : A[e] * 0.8;
    }
}

// The steps of one iteration after the gradient: gains, step, momentum,
// update and centring.
void apply_gradient(int it, double momentum, double learning_rate, double* G, double* U,
                    double* A, double* Y, int32_t n, int32_t d, double* column_sums) {
    const int32_t nd = n * d;
    if (it > kGainsStart) gains_update(G, U, A, nd);
    vec_mul(A, G, nd);
    vec_scale(learning_rate, G, nd);
    vec_scale(momentum, U, nd);
    vec_sub(G, U, nd);
    vec_add(U, Y, nd);
    centre_embedding(Y, n, d, column_sums);
}

void print_fifty(double& t) {
    const double now = clock_milliseconds();
    std::printf("Fifty iterations performed in %f seconds\n", (now - t) * 0.001);
    std::fflush(stdout);
    t = now;
}

void print_error(int it, double error) {
    std::printf("Iteration %d (error = %f)...\n", it, error);
    std::fflush(stdout);
}

// The reference matrices: Q, K, W and a scratch matrix R, each n x n.
struct reference_matrices {
    vec_buffer Q_block, K_block, W_block, R_block;
    double* Q = nullptr;
    double* K = nullptr;
    double* W = nullptr;
    double* R = nullptr;
    bool allocate(int32_t nn) {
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
};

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

// The exact gradient over all pairs in two fused passes (the program's path).
class exact_pair_method final : public gradient_method {
public:
    exact_pair_method(double* P, int32_t n) : P_(P), nn_(n * n) {}
    bool allocate(int32_t n, int32_t d, int32_t threads) { return pairs_.allocate(n, d, threads); }
    void exaggerate(double factor) override { vec_scale(factor, P_, nn_); }
    void end_exaggeration(double factor) override { vec_div_const(factor, P_, nn_); }
    double gradient(const double* Y, double* G, bool error, double* costs) override {
        return pairs_.gradient(P_, Y, G, error, costs);
    }

private:
    double* P_;
    int32_t nn_;
    pair_gradient pairs_;
};

// The gradient step by step on whole matrices (Q, K and W stored, every
// element-wise step one primitive over all n x n entries). Kept as the
// reference the exact pair gradient is tested against.
class reference_method final : public gradient_method {
public:
    reference_method(double* P, int32_t n, int32_t d) : P_(P), n_(n), d_(d) {}
    bool allocate() { return m_.allocate(n_ * n_); }
    void exaggerate(double factor) override { vec_scale(factor, P_, n_ * n_); }
    void end_exaggeration(double factor) override { vec_div_const(factor, P_, n_ * n_); }
    double gradient(const double* Y, double* G, bool error, double* costs) override {
        double e = 0.0;
        reference_step(P_, Y, n_, d_, m_, G, error ? &e : nullptr);
        if (costs != nullptr) {
            // Each point's share of the divergence, with this iteration's Q.
            kl_terms(P_, m_.Q, m_.R, n_ * n_);
            mat_row_sums(m_.R, n_, n_, costs, n_);
        }
        return e;
    }

private:
    double* P_;
    int32_t n_, d_;
    reference_matrices m_;
};

}  // namespace

emb_status optimise(gradient_method& method, const optimiser_schedule& schedule, double* Y,
                    int32_t n, int32_t d, double* costs, uint32_t seed) {
    const int32_t nd = n * d;
    vec_buffer G_block(nd), U_block(nd), A_block(nd), sums_block(d);
    if (!G_block || !U_block || !A_block || !sums_block) return out_of_memory();
    double* const G = G_block.get();
    double* const U = U_block.get();
    double* const A = A_block.get();
    double* const column_sums = sums_block.get();

    method.exaggerate(schedule.exaggeration);
    vec_zero(U, nd);
    vec_set(1.0, A, nd);

    if (!schedule.start_given) {
        uniform15_seed(seed);
        int32_t gauss_seed = uniform15_next();
        vec_rand_gauss(Y, nd, 0.0, kInitialDeviation, &gauss_seed);
    }

    print_line("Starting iterations...\n");
    double t = clock_milliseconds();
    double momentum = schedule.initial_momentum;
    for (int it = 1; it <= schedule.iterations; ++it) {
        if (it % 50 == 0) print_fifty(t);
        if (it == schedule.momentum_switch) momentum = schedule.final_momentum;
        if (it == schedule.exaggeration_end) method.end_exaggeration(schedule.exaggeration);

        const bool show_error = it % 50 == 0;
        const double error =
            method.gradient(Y, G, show_error, it == schedule.iterations ? costs : nullptr);
        if (show_error) print_error(it, error);
        apply_gradient(it, momentum, schedule.learning_rate, G, U, A, Y, n, d, column_sums);
        if (g_observer != nullptr) g_observer(it, Y, n, d, g_observer_ctx);
    }
    return status_ok();
}

emb_status check_perplexity(double perplexity, int32_t n) {
    if (!std::isfinite(perplexity) || perplexity <= 0.0) {
        return failure(emb_error::bad_input,
                       "Error: perplexity %g is not a finite positive number.\n", perplexity);
    }
    // Each conditional distribution spreads over the n - 1 other points, so
    // its perplexity is at most n - 1: the bisection cannot reach more and
    // ends with kernels as wide as its tries allow.
    if (perplexity > n - 1.0) {
        std::printf("Warning: perplexity %g is more than %d points allow (at most %d); "
                    "the affinities come out as even as they can be.\n",
                    perplexity, n, n - 1);
    }
    return status_ok();
}

emb_status landmark_slots(int32_t point_count, const int32_t* landmark_index,
                          int32_t landmark_count, malloc_ptr<int32_t>& slot) {
    slot.reset(static_cast<int32_t*>(std::malloc(sizeof(int32_t) * point_count)));
    if (!slot) return out_of_memory();
    // Position of each data row among the landmarks (the later one for a
    // row listed twice), or -1.
    for (int32_t i = 0; i < point_count; ++i) slot.get()[i] = -1;
    for (int32_t j = 0; j < landmark_count; ++j) slot.get()[landmark_index[j]] = j;
    return status_ok();
}

void print_affinity_time(double start_milliseconds) {
    std::printf("Affinities of input data computed in %f seconds.\n",
                (clock_milliseconds() - start_milliseconds) * 0.001);
    std::fflush(stdout);
}

double milliseconds_now() { return clock_milliseconds(); }

emb_status embed_landmarks(double* data, int32_t* landmark_index, double* embedding,
                           double* landmark_cost, int32_t point_count, int32_t landmark_count,
                           int32_t input_dims, int32_t output_dims, int32_t walk_neighbours,
                           double perplexity, double learning_rate, uint32_t seed, bool reference) {
    const int32_t N = point_count;
    const int32_t n = landmark_count;
    const int32_t d = output_dims;
    if (n > 46340) {  // n x n must stay a valid 32-bit element count
        return failure(emb_error::too_large,
                       "Error: %d landmarks are too many for an exact embedding (at most 46340).\n",
                       n);
    }
    const int32_t nn = n * n;

    normalise_input(data, N * input_dims);

    // P and the exact pair gradient's buffers are allocated before the
    // affinities, the reference matrices after them.
    vec_buffer P_block(nn);
    malloc_ptr<int32_t> slot_block;
    if (!P_block) return out_of_memory();
    emb_status status = landmark_slots(N, landmark_index, n, slot_block);
    if (!status.ok()) return status;
    double* const P = P_block.get();
    // The pair kernels hold up to 16 coordinates per point in registers.
    if (d > 16) reference = true;
    // Small runs stay on one thread: starting threads twice per iteration
    // would cost more than the pairs.
    const int64_t pairs = static_cast<int64_t>(n) * (n - 1) / 2;
    const int32_t optimiser_threads = pairs < 200000 ? 1 : thread_count();
    exact_pair_method exact(P, n);
    if (!reference && !exact.allocate(n, d, optimiser_threads)) return out_of_memory();

    const double t0 = clock_milliseconds();
    if (N > n) {
        print_line("Computing affinities using random walks...\n");
        status = walk_affinities(data, N, input_dims, landmark_index, n, slot_block.get(), P,
                                 walk_neighbours);
    } else {
        status = check_perplexity(perplexity, n);
        if (!status.ok()) return status;
        print_line("Computing Gaussian kernel...\n");
        status = gaussian_affinities(data, input_dims, landmark_index, n, P, perplexity);
    }
    if (!status.ok()) return status;
    print_affinity_time(t0);

    optimiser_schedule schedule;
    schedule.learning_rate = learning_rate;
    if (!reference) return optimise(exact, schedule, embedding, n, d, landmark_cost, seed);
    reference_method step_by_step(P, n, d);
    if (!step_by_step.allocate()) return out_of_memory();
    return optimise(step_by_step, schedule, embedding, n, d, landmark_cost, seed);
}

int32_t reference_gradient(const double* P, const double* Y, int32_t n, int32_t d, double* G,
                           double* error, double* costs) {
    reference_matrices m;
    if (!m.allocate(n * n)) return 1;
    reference_step(P, Y, n, d, m, G, error);
    if (costs != nullptr) {
        kl_terms(P, m.Q, m.R, n * n);
        mat_row_sums(m.R, n, n, costs, n);
    }
    return 0;
}

extern "C" {

EMB_API int32_t run_embedding_with_seed(double* data, int32_t* landmark_index, double* embedding,
                                        double* landmark_cost, int32_t point_count,
                                        int32_t landmark_count, int32_t input_dims,
                                        int32_t output_dims, int32_t walk_neighbours,
                                        double perplexity, double learning_rate, uint32_t seed) {
    return report(embed_landmarks(data, landmark_index, embedding, landmark_cost, point_count,
                                  landmark_count, input_dims, output_dims, walk_neighbours,
                                  perplexity, learning_rate, seed, false));
}

EMB_API int32_t run_embedding_reference_with_seed(
    double* data, int32_t* landmark_index, double* embedding, double* landmark_cost,
    int32_t point_count, int32_t landmark_count, int32_t input_dims, int32_t output_dims,
    int32_t walk_neighbours, double perplexity, double learning_rate, uint32_t seed) {
    return report(embed_landmarks(data, landmark_index, embedding, landmark_cost, point_count,
                                  landmark_count, input_dims, output_dims, walk_neighbours,
                                  perplexity, learning_rate, seed, true));
}

EMB_API int32_t run_embedding(double* data, int32_t* landmark_index, double* embedding,
                              double* landmark_cost, int32_t point_count,
                              int32_t landmark_count, int32_t input_dims, int32_t output_dims,
                              int32_t walk_neighbours, double perplexity, double learning_rate) {
    return run_embedding_with_seed(data, landmark_index, embedding, landmark_cost, point_count,
                                   landmark_count, input_dims, output_dims, walk_neighbours,
                                   perplexity, learning_rate,
                                   static_cast<uint32_t>(std::time(nullptr)));
}

}  // extern "C"
