/* libembedder's embedding calls: the embedding of the landmarks, the whole
 * program, and the options (method, seed, threads) both take. Matrices are
 * row-major; double arrays come from vec_alloc (embedder_primitives.h). */
#ifndef EMBEDDER_EMBEDDING_H
#define EMBEDDER_EMBEDDING_H

#include <stdint.h>

#include "embedder_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Embedding ---------------------------------------------------------- */
/* Embeds the landmarks: fills embedding (landmark_count x output_dims) and
 * landmark_cost (landmark_count). Returns 0 on success. */
EMB_API int32_t run_embedding(double* data, int32_t* landmark_index, double* embedding,
                              double* landmark_cost, int32_t point_count,
                              int32_t landmark_count, int32_t input_dims, int32_t output_dims,
                              int32_t walk_neighbours, double perplexity, double learning_rate);

/* The whole program: start-up, files, embedding. Returns the exit status. */
EMB_API int embedder_main(void);

/* ---- Options: method, seed and threads ---------------------------------- */
/* The exact method embeds with the full n x n affinities (the program's
 * behaviour without options); the fast method keeps each point's nearest
 * neighbours only and estimates the repulsion on a grid by FFT, for 2 or 3
 * output dimensions and up to millions of points. */
enum { EMBEDDER_METHOD_EXACT = 0, EMBEDDER_METHOD_FAST = 1 };

typedef struct embedder_options {
    int32_t method;     /* EMBEDDER_METHOD_EXACT (default) or EMBEDDER_METHOD_FAST */
    int32_t seed_given; /* non-zero: the optimiser starts from `seed`, not the calendar time */
    uint32_t seed;
    int32_t threads;    /* threads to use; 0 (default): one per hardware thread */
    int32_t init;       /* fast method's start: EMBEDDER_INIT_PCA (default) or _RANDOM */
    int32_t iterations; /* fast method's iteration count; 0 (default): its own (1000) */
    /* Maps (null: none). save_map: after a fast run over every point, write
     * its map to this file. add_to: place the data file's points on the map
     * in this file instead of embedding them. */
    const char* save_map;
    const char* add_to;
    /* Serving (Linux; null: none). serve_map: place the records of the ring
     * input_ring on the map in this file as they arrive and write their
     * positions to the ring output_ring, until stopped. */
    const char* serve_map;
    const char* input_ring;
    const char* output_ring;
} embedder_options;

/* The fast method's start: the data's first principal components scaled to
 * a deviation of 1e-4 (default), or a Gaussian of deviation 1e-4 drawn from
 * the seed (the exact method's start, which the exact method always takes). */
enum { EMBEDDER_INIT_PCA = 0, EMBEDDER_INIT_RANDOM = 1 };
/* The largest iteration count "--iterations" accepts. */
enum { EMBEDDER_MAX_ITERATIONS = 1000000 };

/* The defaults: exact method, calendar-time seed, all hardware threads, for
 * the fast method the principal-component start and 1000 iterations, no map. */
EMB_API void embedder_default_options(embedder_options* options);
/* Reads the program's arguments argv[1..argc-1] into *options (which starts
 * from the defaults): "--method exact|fast", "--seed N", "--threads N", and
 * for the fast method "--init pca|random" and "--iterations N", and
 * "--save-map FILE", "--add-to FILE", "--serve-map FILE", "--input-ring NAME",
 * "--output-ring NAME", each also as "--name=value" (FILE and NAME point into
 * argv). Returns 0 when they are sound, 1 after printing the
 * usage for "--help", and 2 after printing one line to stderr that names the
 * argument it refuses. */
EMB_API int32_t embedder_parse_options(int argc, char** argv, embedder_options* options);
/* The whole program under the given options (null: the defaults, which is
 * embedder_main). Returns the exit status. */
EMB_API int embedder_main_with_options(const embedder_options* options);
/* run_embedding under the given options (null: the defaults) with the
 * program's neighbour count and learning rate. Returns 0 on success; on
 * failure prints the one error line and returns non-zero. */
EMB_API int32_t run_embedding_with_options(double* data, int32_t* landmark_index,
                                           double* embedding, double* landmark_cost,
                                           int32_t point_count, int32_t landmark_count,
                                           int32_t input_dims, int32_t output_dims,
                                           double perplexity, const embedder_options* options);

#ifdef __cplusplus
}
#endif

#endif /* EMBEDDER_EMBEDDING_H */
