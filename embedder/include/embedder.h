/* Public interface of libembedder: the routines of the embedding program,
 * with C linkage so that tests and other languages can call them.
 * Counts are int32, arrays are pointers to double or int32, matrices are
 * row-major. Every double array handed between these routines comes from
 * vec_alloc (32-byte aligned). */
#ifndef EMBEDDER_H
#define EMBEDDER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define EMB_API __declspec(dllexport)
#else
#define EMB_API __attribute__((visibility("default")))
#endif

/* ---- Status codes of the vector primitives ---------------------------- */
enum {
    VEC_OK = 0,
    VEC_NULL_POINTER = -8,
    VEC_BAD_COUNT = -6,
    VEC_DIVIDE_BY_ZERO_CONST = -10,
    VEC_STRIDE_TOO_SHORT = -37,
    VEC_BAD_BYTE_STRIDE = -182,
    VEC_ZERO_DIVISOR = 6,
    VEC_LN_OF_ZERO = 7,
    VEC_LN_OF_NEGATIVE = 8
};

/* ---- Primitive level and dispatch -------------------------------------- */
/* Sets the primitive level (0..3) from a processor code; call once, first. */
EMB_API void select_primitive_level(int32_t processor_code);
/* The level in force (0 until select_primitive_level has run). */
EMB_API int32_t get_primitive_level(void);
/* The instruction-set level of the kernels (vector primitives at levels 1 to
 * 3, distances, walks, optimiser): 0 baseline (SSE2), 1 AVX2 with FMA, 2
 * AVX-512. The widest the machine runs unless forced lower. */
EMB_API int32_t get_kernel_level(void);
/* Makes every kernel run at `level` (for tests and benchmarks, between
 * runs); 0 on success, -1 (nothing changes) when the machine cannot run it. */
EMB_API int32_t force_kernel_level(int32_t level);

/* ---- Vector primitives ------------------------------------------------- */
EMB_API double* vec_alloc(int32_t n);
EMB_API void vec_free(double* block);
EMB_API int32_t vec_set(double value, double* dst, int32_t n);
EMB_API int32_t vec_zero(double* dst, int32_t n);
EMB_API int32_t vec_copy(const double* src, double* dst, int32_t n);
EMB_API int32_t vec_add_const(double value, double* x, int32_t n);
EMB_API int32_t vec_sub_const(double value, double* x, int32_t n);
EMB_API int32_t vec_scale(double value, double* x, int32_t n);
EMB_API int32_t vec_scale_to(const double* src, double value, double* dst, int32_t n);
EMB_API int32_t vec_div_const(double value, double* x, int32_t n);
EMB_API int32_t vec_add(const double* src, double* x, int32_t n);
EMB_API int32_t vec_sub(const double* src, double* x, int32_t n);
EMB_API int32_t vec_sub_to(const double* a, const double* b, double* dst, int32_t n);
EMB_API int32_t vec_mul(const double* src, double* x, int32_t n);
EMB_API int32_t vec_mul_to(const double* a, const double* b, double* dst, int32_t n);
EMB_API int32_t vec_div(const double* src, double* x, int32_t n);
EMB_API int32_t vec_div_to(const double* a, const double* b, double* dst, int32_t n);
EMB_API int32_t vec_exp(double* x, int32_t n);
EMB_API int32_t vec_ln(double* x, int32_t n);
EMB_API int32_t vec_sum(const double* src, int32_t n, double* result);
EMB_API int32_t vec_min(const double* src, int32_t n, double* result);
EMB_API int32_t vec_max(const double* src, int32_t n, double* result);
EMB_API int32_t vec_rand_gauss(double* dst, int32_t n, double mean, double deviation,
                               int32_t* seed);
EMB_API int32_t mat_column_sums(const double* src, int32_t stride, int32_t rows, double* dst,
                                int32_t cols);
EMB_API int32_t mat_row_sums(const double* src, int32_t cols, int32_t stride, double* dst,
                             int32_t rows);
EMB_API int32_t mat_transpose(const double* src, int32_t srcRowBytes, int32_t srcColBytes,
                              int32_t cols, int32_t rows, double* dst, int32_t dstRowBytes,
                              int32_t dstColBytes);

/* ---- 15-bit uniform generator (the original runtime's rand/srand) ------- */
/* Returns 0..32767; state = state * 214013 + 2531011, value = (state >> 16) & 0x7FFF. */
EMB_API int32_t uniform15_next(void);
/* Sets the generator state (the default state is 1). */
EMB_API void uniform15_seed(uint32_t seed);

/* ---- Processor identification ------------------------------------------ */
EMB_API int32_t query_processor_code(void);
EMB_API int32_t measure_clock_mhz(void);
EMB_API void print_processor_banner(void);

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

/* ---- Affinities and optimiser ------------------------------------------- */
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

/* The defaults: exact method, calendar-time seed, all hardware threads, no map. */
EMB_API void embedder_default_options(embedder_options* options);
/* Reads the program's arguments argv[1..argc-1] into *options (which starts
 * from the defaults): "--method exact|fast", "--seed N", "--threads N",
 * "--save-map FILE", "--add-to FILE", "--serve-map FILE", "--input-ring NAME",
 * "--output-ring NAME", each also as "--name=value" (FILE and NAME
 * point into argv). Returns 0 when they are sound, 1 after printing the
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

#endif /* EMBEDDER_H */
