/* libembedder's exchange files: reading "data.dat", choosing the landmarks
 * and writing "result.dat", in the working directory. */
#ifndef EMBEDDER_EXCHANGE_H
#define EMBEDDER_EXCHANGE_H

#include <stdint.h>

#include "embedder_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Exchange files and landmarks -------------------------------------- */
/* Reads "data.dat" from the working directory. Returns 0 on success; on
 * failure prints one line naming the problem and returns non-zero, with
 * nothing allocated. *data is a vec_alloc block of N x D doubles;
 * *landmark_index is malloc'ed (null unless landmark_spec > 1.0). */
EMB_API int32_t load_input(double** data, int32_t* point_count, int32_t* input_dims,
                           int32_t* output_dims, double* perplexity, double* landmark_spec,
                           int32_t** landmark_index);
/* Fixes landmark_count and landmark_index from landmark_spec. For a fraction,
 * *landmark_index is allocated here (malloc); for a count the list read from
 * the file is kept. Returns 0 on success, non-zero (with a message) when the
 * spec yields no landmarks or an index lies outside 0..N-1. */
EMB_API int32_t choose_landmarks(int32_t point_count, double landmark_spec,
                                 int32_t** landmark_index, int32_t* landmark_count);
/* Fills perm with a random permutation of 0..m-1 drawn from uniform15_next. */
EMB_API void random_permutation(int32_t* perm, int32_t m);
/* Writes "result.dat". Returns 0 on success, non-zero (with the message) otherwise. */
EMB_API int32_t save_result(const double* embedding, const int32_t* landmark_index,
                            const double* landmark_cost, int32_t landmark_count,
                            int32_t output_dims);

#ifdef __cplusplus
}
#endif

#endif /* EMBEDDER_EXCHANGE_H */
