// The embedding optimiser: gradient descent on KL(P || Q) with Student-t
// affinities Q, momentum, per-coordinate gains and early exaggeration.
//
// One loop for every method; the gradient comes from a gradient_method
// (gradient/), the iteration counts and rates from a schedule (schedule.h).
#include "optimise/optimiser.h"

#include <cstdint>
#include <cstdio>
#include <new>
#include <vector>

#include "affinities/uniform15.h"
#include "embedder.h"
#include "support/parallel.h"
#include "support/status.h"
#include "support/timing.h"
#include "support/vec_buffer.h"

namespace {

constexpr int kGainsStart = 30;  // gains adapt from iteration 31 on
constexpr double kInitialDeviation = 0.0001;

iteration_observer g_observer = nullptr;
void* g_observer_ctx = nullptr;

void centre_embedding(double* Y, int32_t n, int32_t d, double* column_sums) {
    mat_column_sums(Y, d, n, column_sums, d);
    const double inverse_n = 1.0 / n;
    for (int32_t c = 0; c < d; ++c) column_sums[c] *= inverse_n;
    for (int32_t i = 0; i < n; ++i) {
        double* yi = Y + static_cast<size_t>(i) * d;
        for (int32_t c = 0; c < d; ++c) yi[c] -= column_sums[c];
    }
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

// Points per block of the blocked update.
constexpr int64_t kUpdateBlock = 4096;

// apply_gradient in one pass over fixed blocks of points: every value gets
// the same operations as there, in the same order (so the same bits up to
// the centring); the centre is the sum of each block's column sums, added
// in block order. Per block: its d column sums in partial[b * d ..].
void apply_gradient_blocked(int it, double momentum, double learning_rate, const double* G,
                            double* U, double* A, double* Y, int32_t n, int32_t d,
                            double* column_sums, std::vector<double>& partial) {
    const int64_t blocks = block_count(n, kUpdateBlock);
    partial.assign(static_cast<size_t>(blocks) * static_cast<size_t>(d), 0.0);
    const bool gains = it > kGainsStart;
    parallel_blocks(n, kUpdateBlock, [&](int64_t b, int64_t first, int64_t last) {
        double* sums = partial.data() + static_cast<size_t>(b) * static_cast<size_t>(d);
        for (int64_t i = first; i < last; ++i)
            for (int32_t c = 0; c < d; ++c) {
                const size_t e =
                    static_cast<size_t>(i) * static_cast<size_t>(d) + static_cast<size_t>(c);
                const double g = G[e];
                double u = U[e];
                if (gains) {
                    const bool opposite = (g > 0 && u < 0) || (g < 0 && u > 0);
                    A[e] = opposite ? A[e] + 0.2 : A[e] * 0.8;
                }
                const double step = (g * A[e]) * learning_rate;
                u = u * momentum - step;
                U[e] = u;
                Y[e] = Y[e] + u;
                sums[c] = i == first ? Y[e] : sums[c] + Y[e];
            }
    });
    sum_blocks_in_order(partial.data(), blocks, d, column_sums);
    const double inverse_n = 1.0 / n;
    for (int32_t c = 0; c < d; ++c) column_sums[c] *= inverse_n;
    parallel_blocks(n, kUpdateBlock, [&](int64_t, int64_t first, int64_t last) {
        for (int64_t i = first; i < last; ++i)
            for (int32_t c = 0; c < d; ++c)
                Y[static_cast<size_t>(i) * static_cast<size_t>(d) + static_cast<size_t>(c)] -=
                    column_sums[c];
    });
}

void print_fifty(double& t) {
    const double now = milliseconds_now();
    std::printf("Fifty iterations performed in %f seconds\n", (now - t) * 0.001);
    std::fflush(stdout);
    t = now;
}

void print_error(int it, double error) {
    std::printf("Iteration %d (error = %f)...\n", it, error);
    std::fflush(stdout);
}

}  // namespace

void set_iteration_observer(iteration_observer observer, void* ctx) {
    g_observer = observer;
    g_observer_ctx = ctx;
}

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
        uniform15_set_state(seed);
        int32_t gauss_seed = uniform15_draw();
        vec_rand_gauss(Y, nd, 0.0, kInitialDeviation, &gauss_seed);
    }

    // With the blocked update, a method with an order of its own gets the
    // embedding in that order for the whole run (Y is put back at the end,
    // and for an observer after every iteration).
    const int32_t* const own = schedule.blocked_update ? method.own_order() : nullptr;
    std::vector<double> own_Y;
    double* W = Y;  // the embedding the loop works on
    if (own != nullptr) {
        try {
            own_Y.resize(static_cast<size_t>(nd));
        } catch (const std::bad_alloc&) {
            return out_of_memory();
        }
        parallel_blocks(n, kUpdateBlock, [&](int64_t, int64_t first, int64_t last) {
            for (int64_t r = first; r < last; ++r)
                for (int32_t c = 0; c < d; ++c)
                    own_Y[static_cast<size_t>(r) * d + c] = Y[static_cast<size_t>(own[r]) * d + c];
        });
        W = own_Y.data();
        method.use_own_order(true);
    }
    auto put_back = [&] {
        if (own == nullptr) return;
        parallel_blocks(n, kUpdateBlock, [&](int64_t, int64_t first, int64_t last) {
            for (int64_t r = first; r < last; ++r)
                for (int32_t c = 0; c < d; ++c)
                    Y[static_cast<size_t>(own[r]) * d + c] = W[static_cast<size_t>(r) * d + c];
        });
    };

    std::fputs("Starting iterations...\n", stdout);
    std::fflush(stdout);
    double t = milliseconds_now();
    double momentum = schedule.initial_momentum;
    const bool settling = schedule.settle_from > 0 && schedule.settle_fraction > 0.0;
    double last_error = 0.0;  // at the previous error line
    std::vector<double> block_sums;  // the blocked update's column sums per block
    for (int it = 1; it <= schedule.iterations; ++it) {
        if (it % 50 == 0) print_fifty(t);
        if (it == schedule.momentum_switch) momentum = schedule.final_momentum;
        if (it == schedule.exaggeration_end) method.end_exaggeration(schedule.exaggeration);

        // Every 50 iterations, and after the last when the count is not a
        // multiple of 50 (--iterations): the run always ends with its final
        // error. Where the run may stop early, every error line from
        // settle_from on may be the last, so the costs come with each.
        const bool show_error = it % 50 == 0 || it == schedule.iterations;
        const bool may_end = it == schedule.iterations ||
                             (settling && show_error && it >= schedule.settle_from);
        const double error = method.gradient(W, G, show_error, may_end ? costs : nullptr);
        if (show_error) print_error(it, error);
        const bool settled = settling && it % 50 == 0 && it >= schedule.settle_from &&
                             it > 50 && it < schedule.iterations &&
                             error <= last_error &&
                             last_error - error < schedule.settle_fraction * last_error;
        if (show_error) last_error = error;
        if (schedule.blocked_update)
            apply_gradient_blocked(it, momentum, schedule.learning_rate, G, U, A, W, n, d,
                                   column_sums, block_sums);
        else
            apply_gradient(it, momentum, schedule.learning_rate, G, U, A, Y, n, d, column_sums);
        if (g_observer != nullptr) {
            put_back();
            g_observer(it, Y, n, d, g_observer_ctx);
        }
        if (settled) {
            std::printf("The error fell by less than %g %% in 50 iterations: stopping after "
                        "iteration %d.\n",
                        schedule.settle_fraction * 100.0, it);
            std::fflush(stdout);
            break;
        }
    }
    put_back();
    if (own != nullptr) method.use_own_order(false);
    return status_ok();
}
