// Choice of the landmark points: a fraction draws a random permutation from
// the unseeded 15-bit generator (so a given file always yields the same
// landmarks); a count takes the list stored in the file.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "affinities/landmarks.h"
#include "affinities/uniform15.h"
#include "support/status.h"

void draw_permutation(int32_t* perm, int32_t m) {
    if (perm == nullptr || m <= 0) return;
    for (int32_t i = 0; i < m; ++i) perm[i] = i;
    for (int32_t c = m; c >= 2; --c) {
        const int32_t j = uniform15_draw() % c;
        const int32_t t = perm[j];
        perm[j] = perm[c - 1];
        perm[c - 1] = t;
    }
}

emb_status select_landmarks(int32_t point_count, double landmark_spec, int32_t** landmark_index,
                            int32_t* landmark_count) {
    if (landmark_spec > 1.0) {
        // A count: the list read from the file, in its own order.
        const int32_t count = static_cast<int32_t>(landmark_spec);
        const int32_t* list = *landmark_index;
        if (list == nullptr) {
            return failure(emb_error::bad_input, "Error: no landmark indices were read.\n");
        }
        for (int32_t r = 0; r < count; ++r) {
            if (list[r] < 0 || list[r] >= point_count) {
                return failure(emb_error::bad_input,
                               "Error: landmark index %d at position %d lies outside 0..%d.\n",
                               list[r], r, point_count - 1);
            }
        }
        *landmark_count = count;
        return status_ok();
    }

    // A fraction: round half up, then the first entries of a permutation.
    const double wanted = std::floor(static_cast<double>(point_count) * landmark_spec + 0.5);
    if (!(wanted >= 1.0)) {
        return failure(emb_error::bad_input,
                       "Error: landmark fraction %g of %d points selects no landmarks.\n",
                       landmark_spec, point_count);
    }
    const int32_t count = static_cast<int32_t>(wanted);
    int32_t* perm = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * point_count));
    if (perm == nullptr) return out_of_memory();
    draw_permutation(perm, point_count);
    // The permutation's first entries are the landmarks; shrink the block.
    int32_t* kept = static_cast<int32_t*>(std::realloc(perm, sizeof(int32_t) * count));
    *landmark_index = kept != nullptr ? kept : perm;
    *landmark_count = count;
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
