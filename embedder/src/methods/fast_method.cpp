// The fast method: sparse affinities over each point's nearest neighbours
// (or the random walks' sparse counts in landmark runs) and the sparse
// gradient with the interpolated repulsion, in the shared optimisation loop.
// The schedule is fast_schedule (optimise/schedule.cpp).
//
// Start. By default the embedded points start at their first principal
// components, scaled to a deviation of 1e-4 in the first one (pca_start.h);
// the random start (a Gaussian of deviation 1e-4 drawn from the seed) is
// taken when asked for, and when the data do not spread in as many
// directions as the output has.
#include <cstdint>
#include <cstdio>
#include <utility>

#include "affinities/landmarks.h"
#include "affinities/perplexity.h"
#include "affinities/sparse_affinities.h"
#include "affinities/sparse_rows.h"
#include "gradient/sparse_gradient.h"
#include "io/normalise.h"
#include "methods/methods.h"
#include "optimise/optimiser.h"
#include "optimise/pca_start.h"
#include "support/parallel.h"
#include "support/status.h"
#include "support/timing.h"
#include "support/vec_buffer.h"

emb_status embed_fast(double* data, int32_t* landmark_index, double* embedding,
                      double* landmark_cost, int32_t point_count, int32_t landmark_count,
                      int32_t input_dims, int32_t output_dims, int32_t walk_neighbours,
                      double perplexity, uint32_t seed, int32_t init, int32_t iterations,
                      const std::function<void()>& data_done) {
    const int32_t N = point_count;
    const int32_t n = landmark_count;
    const int32_t d = output_dims;
    if (d < 1 || d > 3) {
        return failure(emb_error::bad_input,
                       "Error: the fast method embeds in 1, 2 or 3 dimensions, not %d.\n", d);
    }
    normalise_input(data, N * input_dims);

    malloc_ptr<int32_t> slot;
    emb_status status = landmark_slots(N, landmark_index, n, slot);
    if (!status.ok()) return status;

    // The start is taken from the data before the affinities (which may
    // release the data); its lines are printed where they always were,
    // after the affinities' time.
    optimiser_schedule schedule = fast_schedule(n, iterations, d);
    enum class fallback { none, too_many_dims, too_few_directions } start_note = fallback::none;
    if (init != EMBEDDER_INIT_RANDOM) {
        // The embedded rows' principal components (the landmarks' rows in a
        // landmark run), from the data as normalised above.
        if (input_dims > kMaxPcaDims) {
            start_note = fallback::too_many_dims;
        } else {
            status = pca_start(data, input_dims, landmark_index, n, d, embedding,
                               &schedule.start_given);
            if (!status.ok()) return status;
            if (!schedule.start_given) start_note = fallback::too_few_directions;
        }
    }

    sparse_rows P;
    const double t0 = milliseconds_now();
    if (N > n) {
        std::fputs("Computing affinities using random walks...\n", stdout);
        std::fflush(stdout);
        status = sparse_walk_affinities(data, N, input_dims, landmark_index, n, slot.get(),
                                        walk_neighbours, P);
        if (status.ok() && data_done) data_done();
    } else {
        status = check_perplexity(perplexity, n);
        if (!status.ok()) return status;
        std::fputs("Computing Gaussian affinities of the nearest neighbours...\n", stdout);
        std::fflush(stdout);
        status = sparse_gaussian_affinities(data, input_dims, landmark_index, n, perplexity, P,
                                            nearest_method::automatic, data_done);
    }
    data = nullptr;  // not read from here on
    if (!status.ok()) return status;
    slot.reset();
    print_affinity_time(t0);

    sparse_gradient method(std::move(P), d);  // P's storage becomes the method's
    if (!method.allocate(thread_count())) return out_of_memory();

    if (init != EMBEDDER_INIT_RANDOM) {
        if (start_note == fallback::too_many_dims) {
            std::printf("The data have more than %d dimensions, too many for the principal "
                        "components: starting from random positions.\n",
                        kMaxPcaDims);
        } else if (start_note == fallback::too_few_directions) {
            std::fputs("The data spread in fewer directions than the output has: "
                       "starting from random positions.\n",
                       stdout);
        }
        std::fflush(stdout);
    }
    return optimise(method, schedule, embedding, n, d, landmark_cost, seed);
}
