// The exact method: the input normalised, the full n x n affinities
// (Gaussian over the landmarks, or random walks over all points in landmark
// runs), the exact pair gradient, and the shared optimisation loop.
#include <cstdint>
#include <cstdio>

#include "affinities/affinities.h"
#include "affinities/landmarks.h"
#include "affinities/perplexity.h"
#include "gradient/dense_gradient.h"
#include "io/normalise.h"
#include "methods/methods.h"
#include "optimise/optimiser.h"
#include "support/parallel.h"
#include "support/status.h"
#include "support/timing.h"
#include "support/vec_buffer.h"

namespace {

void print_line(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

}  // namespace

emb_status embed_exact(double* data, int32_t* landmark_index, double* embedding,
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

    const double t0 = milliseconds_now();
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

    const optimiser_schedule schedule = exact_schedule(learning_rate);
    if (!reference) return optimise(exact, schedule, embedding, n, d, landmark_cost, seed);
    reference_method step_by_step(P, n, d);
    if (!step_by_step.allocate()) return out_of_memory();
    return optimise(step_by_step, schedule, embedding, n, d, landmark_cost, seed);
}
