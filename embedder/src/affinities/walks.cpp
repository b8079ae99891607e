// Random-walk affinities over all points (landmark runs).
//
// 1. Neighbour search: for every point, its k nearest other points in order
//    of increasing squared distance (ties ordered by a fixed quicksort).
// 2. Weights exp(-2 d^2) per neighbour, normalised per point, as running sums.
// 3. From each landmark, 50000 walks along weighted neighbour steps, each
//    ending at the first landmark it reaches; P(reached, start) counts them.
// 4. Diagonal cleared, rows normalised, P symmetrised and normalised.
//
// The neighbour search runs on all cores; every row is computed the same
// way whichever thread computes it, so the result does not depend on the
// thread count. The walks draw from the one shared 15-bit generator and run
// in order; the draws are made ahead into a buffer, each point's steps are a
// table of draw bounds (StepTable), and the long back-and-forth runs between
// two points that are each other's nearest neighbour are counted many draws
// at a time. P comes out exactly as from one step at a time.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "affinities/affinities.h"
#include "affinities/draws.h"
#include "neighbours/neighbours.h"
#include "support/parallel.h"
#include "support/status.h"
#include "support/vec_buffer.h"
#include "affinities/step_table.h"
#include "affinities/uniform15.h"

namespace {

constexpr int32_t kWalksPerLandmark = 50000;

}  // namespace

emb_status random_walk_counts(const double* data, int32_t point_count, int32_t input_dims,
                              const int32_t* landmark_index, int32_t landmark_count,
                              const int32_t* landmark_slot, int32_t walk_neighbours,
                              const walk_column_fn& column) {
    const int32_t N = point_count;
    const int32_t D = input_dims;
    const int32_t n = landmark_count;
    // With fewer than k points, every point's neighbours are all the others.
    // (With exactly k points the point itself ends its own list, at weight 0.)
    const int32_t k = std::max<int32_t>(0, N >= walk_neighbours ? walk_neighbours : N - 1);
    const int64_t table = static_cast<int64_t>(N) * k;
    if (table > INT32_MAX) {
        return failure(emb_error::too_large,
                       "Error: %d points with %d neighbours each are too many.\n", N, k);
    }

    malloc_ptr<int32_t> neighbours(
        static_cast<int32_t*>(std::malloc(sizeof(int32_t) * static_cast<size_t>(table + 1))));
    vec_buffer weights = k > 0 ? vec_buffer(static_cast<int32_t>(table)) : vec_buffer();
    if (!neighbours || (k > 0 && !weights)) return out_of_memory();

    if (k > 0) {
        const emb_status searched =
            neighbour_search(data, N, D, k, neighbours.get(), weights.get());
        if (!searched.ok()) return searched;
    }

    std::fputs("Computing Gaussian weights...\n", stdout);
    std::fflush(stdout);
    if (k > 0) {
        vec_div_const(-0.5, weights.get(), static_cast<int32_t>(table));
        vec_exp(weights.get(), static_cast<int32_t>(table));
        for (int32_t i = 0; i < N; ++i) {
            double* w = weights.get() + static_cast<size_t>(i) * k;
            double sum = 0.0;
            vec_sum(w, k, &sum);
            vec_div_const(sum, w, k);
            for (int32_t m = 1; m < k; ++m) w[m] = w[m - 1] + w[m];
        }
    }

    std::fputs("Performing random walks...\n", stdout);
    std::fflush(stdout);
    if (k == 0) return status_ok();
    StepTable step_table;
    const bool built = step_table.build(weights.get(), neighbours.get(), landmark_slot, N, k);
    // The table holds all the walks need: the search's blocks go now.
    neighbours.reset();
    weights.reset();
    std::vector<int32_t> reached;  // walks from one landmark ending at each slot
    std::vector<int32_t> touched;  // the slots reached, in order of first reach
    try {
        reached.assign(static_cast<size_t>(n), 0);
        touched.reserve(static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
    }
    // The shared generator's draws in order, handed back afterwards.
    draw_stream draws;
    if (!built || reached.size() != static_cast<size_t>(n) ||
        touched.capacity() < static_cast<size_t>(n) || !draws.start(uniform15_state())) {
        return out_of_memory();
    }
    for (int32_t c = 0; c < n; ++c) {
        for (int32_t walk = 0; walk < kWalksPerLandmark; ++walk) {
            int32_t used = 0;
            const int32_t slot = step_table.walk(landmark_index[c],
                                                  draws.ahead(StepTable::kMaxSteps + StepTable::kDrawSlack), used);
            draws.use(used);
            if (slot >= 0 && reached[static_cast<size_t>(slot)]++ == 0) touched.push_back(slot);
        }
        const bool kept = column(c, reached.data(), touched.data(),
                                 static_cast<int32_t>(touched.size()));
        for (const int32_t r : touched) reached[static_cast<size_t>(r)] = 0;
        touched.clear();
        if (!kept) {
            uniform15_seed(draws.state());
            return out_of_memory();
        }
    }
    uniform15_seed(draws.state());
    return status_ok();
}

emb_status walk_affinities(const double* data, int32_t point_count, int32_t input_dims,
                           const int32_t* landmark_index, int32_t landmark_count,
                           const int32_t* landmark_slot, double* P, int32_t walk_neighbours) {
    const int32_t n = landmark_count;
    const int32_t nn = n * n;
    // P is cleared only once the walks have passed their checks (a refused
    // call leaves it as it was). Each walk adds 1.0 to P(slot reached, c);
    // the counts are exact.
    bool cleared = false;
    const emb_status walked = random_walk_counts(
        data, point_count, input_dims, landmark_index, landmark_count, landmark_slot,
        walk_neighbours,
        [P, n, nn, &cleared](int32_t c, const int32_t* reached, const int32_t* touched, int32_t count) {
            if (!cleared) {
                vec_zero(P, nn);
                cleared = true;
            }
            for (int32_t m = 0; m < count; ++m) {
                const int32_t r = touched[m];
                P[static_cast<size_t>(r) * n + c] += reached[r];
            }
            return true;
        });
    if (!walked.ok()) return walked;
    if (!cleared) vec_zero(P, nn);  // no walk was taken

    for (int32_t c = 0; c < n; ++c) P[static_cast<size_t>(c) * n + c] = 0.0;
    for (int32_t r = 0; r < n; ++r) {
        double* row = P + static_cast<size_t>(r) * n;
        double sum = 0.0;
        vec_sum(row, n, &sum);
        vec_div_const(sum, row, n);
    }
    symmetrise_in_place(P, n);
    return status_ok();
}
