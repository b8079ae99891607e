// The library's named routines with C linkage (embedder.h), in one place:
// each checks nothing itself and forwards to the C++ routine that does the
// work, turning its status into the routine's result (and printing the one
// error line, as the program would). The vector primitives forward to the
// implementation of the current primitive level (vec/vec_dispatch.cpp), the
// option routines to the parser (program/options.cpp).
#include <cstdint>
#include <ctime>

#include "affinities/affinities.h"
#include "affinities/landmarks.h"
#include "affinities/uniform15.h"
#include "embedder.h"
#include "io/exchange.h"
#include "methods/methods.h"
#include "platform/cpu.h"
#include "platform/kernel_level.h"
#include "program/driver.h"
#include "program/exports.h"
#include "program/options.h"
#include "support/status.h"
#include "vec/vec_dispatch.h"

extern "C" {

// ---- Kernel level ----------------------------------------------------------

EMB_API int32_t get_kernel_level(void) {
    return static_cast<int32_t>(kernel_level_active());
}

EMB_API int32_t force_kernel_level(int32_t level) {
    return set_kernel_level(static_cast<kernel_level>(level)) ? 0 : -1;
}

// ---- Vector primitives -----------------------------------------------------

EMB_API void select_primitive_level(int32_t processor_code) {
    set_primitive_level_for(processor_code);
}

EMB_API int32_t get_primitive_level(void) {
    return current_primitive_level();
}

EMB_API double* vec_alloc(int32_t n) {
    return vec_current_impl().alloc(n);
}
EMB_API void vec_free(double* block) {
    vec_current_impl().free_block(block);
}
EMB_API int32_t vec_set(double value, double* dst, int32_t n) {
    return vec_current_impl().set(value, dst, n);
}
EMB_API int32_t vec_zero(double* dst, int32_t n) {
    return vec_current_impl().zero(dst, n);
}
EMB_API int32_t vec_copy(const double* src, double* dst, int32_t n) {
    return vec_current_impl().copy(src, dst, n);
}
EMB_API int32_t vec_add_const(double value, double* x, int32_t n) {
    return vec_current_impl().add_const(value, x, n);
}
EMB_API int32_t vec_sub_const(double value, double* x, int32_t n) {
    return vec_current_impl().sub_const(value, x, n);
}
EMB_API int32_t vec_scale(double value, double* x, int32_t n) {
    return vec_current_impl().scale(value, x, n);
}
EMB_API int32_t vec_scale_to(const double* src, double value, double* dst, int32_t n) {
    return vec_current_impl().scale_to(src, value, dst, n);
}
EMB_API int32_t vec_div_const(double value, double* x, int32_t n) {
    return vec_current_impl().div_const(value, x, n);
}
EMB_API int32_t vec_add(const double* src, double* x, int32_t n) {
    return vec_current_impl().add(src, x, n);
}
EMB_API int32_t vec_sub(const double* src, double* x, int32_t n) {
    return vec_current_impl().sub(src, x, n);
}
EMB_API int32_t vec_sub_to(const double* a, const double* b, double* dst, int32_t n) {
    return vec_current_impl().sub_to(a, b, dst, n);
}
EMB_API int32_t vec_mul(const double* src, double* x, int32_t n) {
    return vec_current_impl().mul(src, x, n);
}
EMB_API int32_t vec_mul_to(const double* a, const double* b, double* dst, int32_t n) {
    return vec_current_impl().mul_to(a, b, dst, n);
}
EMB_API int32_t vec_div(const double* src, double* x, int32_t n) {
    return vec_current_impl().div(src, x, n);
}
EMB_API int32_t vec_div_to(const double* a, const double* b, double* dst, int32_t n) {
    return vec_current_impl().div_to(a, b, dst, n);
}
EMB_API int32_t vec_exp(double* x, int32_t n) {
    return vec_current_impl().exp(x, n);
}
EMB_API int32_t vec_ln(double* x, int32_t n) {
    return vec_current_impl().ln(x, n);
}
EMB_API int32_t vec_sum(const double* src, int32_t n, double* result) {
    return vec_current_impl().sum(src, n, result);
}
EMB_API int32_t vec_min(const double* src, int32_t n, double* result) {
    return vec_current_impl().min(src, n, result);
}
EMB_API int32_t vec_max(const double* src, int32_t n, double* result) {
    return vec_current_impl().max(src, n, result);
}
EMB_API int32_t vec_rand_gauss(double* dst, int32_t n, double mean, double deviation, int32_t* seed) {
    return vec_current_impl().rand_gauss(dst, n, mean, deviation, seed);
}
EMB_API int32_t mat_column_sums(const double* src, int32_t stride, int32_t rows, double* dst,
                        int32_t cols) {
    return vec_current_impl().column_sums(src, stride, rows, dst, cols);
}
EMB_API int32_t mat_row_sums(const double* src, int32_t cols, int32_t stride, double* dst, int32_t rows) {
    return vec_current_impl().row_sums(src, cols, stride, dst, rows);
}
EMB_API int32_t mat_transpose(const double* src, int32_t srcRowBytes, int32_t srcColBytes, int32_t cols,
                      int32_t rows, double* dst, int32_t dstRowBytes, int32_t dstColBytes) {
    return vec_current_impl().transpose(src, srcRowBytes, srcColBytes, cols, rows, dst, dstRowBytes,
                            dstColBytes);
}

// ---- Generator -------------------------------------------------------------

EMB_API int32_t uniform15_next(void) {
    return uniform15_draw();
}

EMB_API void uniform15_seed(uint32_t seed) {
    uniform15_set_state(seed);
}

// ---- Processor identification ---------------------------------------------

EMB_API int32_t query_processor_code(void) {
    return processor_code();
}

EMB_API int32_t measure_clock_mhz(void) {
    return measure_clock_mhz_with(machine_clocks());
}

EMB_API void print_processor_banner(void) {
    write_processor_banner();
}

// ---- Exchange files and landmarks -----------------------------------------

EMB_API int32_t load_input(double** data, int32_t* point_count, int32_t* input_dims,
                           int32_t* output_dims, double* perplexity, double* landmark_spec,
                           int32_t** landmark_index) {
    embedder_input in{};
    const int32_t status = load_input_from(kDataFileName, &in);
    if (status != 0) return status;
    *data = in.data;
    *point_count = in.point_count;
    *input_dims = in.input_dims;
    *output_dims = in.output_dims;
    *perplexity = in.perplexity;
    *landmark_spec = in.landmark_spec;
    *landmark_index = in.landmark_index;
    return 0;
}

EMB_API int32_t save_result(const double* embedding, const int32_t* landmark_index,
                            const double* landmark_cost, int32_t landmark_count,
                            int32_t output_dims) {
    return save_result_to(kResultFileName, embedding, landmark_index, landmark_cost,
                          landmark_count, output_dims);
}

EMB_API void random_permutation(int32_t* perm, int32_t m) {
    draw_permutation(perm, m);
}

EMB_API int32_t choose_landmarks(int32_t point_count, double landmark_spec,
                                 int32_t** landmark_index, int32_t* landmark_count) {
    return report(select_landmarks(point_count, landmark_spec, landmark_index, landmark_count));
}

// ---- Affinities ------------------------------------------------------------

EMB_API int32_t compute_gaussian_affinities(const double* data, int32_t input_dims,
                                            const int32_t* landmark_index, int32_t landmark_count,
                                            double* P, double perplexity) {
    const emb_status status =
        gaussian_affinities(data, input_dims, landmark_index, landmark_count, P, perplexity);
    report(status);
    return static_cast<int32_t>(status.code);
}

EMB_API int32_t compute_walk_affinities(const double* data, int32_t point_count,
                                        int32_t input_dims, const int32_t* landmark_index,
                                        int32_t landmark_count, const int32_t* landmark_slot,
                                        double* P, int32_t walk_neighbours) {
    const emb_status status = walk_affinities(data, point_count, input_dims, landmark_index,
                                              landmark_count, landmark_slot, P, walk_neighbours);
    report(status);
    return static_cast<int32_t>(status.code);
}

// ---- Embedding -------------------------------------------------------------

EMB_API int32_t run_embedding_with_seed(double* data, int32_t* landmark_index, double* embedding,
                                        double* landmark_cost, int32_t point_count,
                                        int32_t landmark_count, int32_t input_dims,
                                        int32_t output_dims, int32_t walk_neighbours,
                                        double perplexity, double learning_rate, uint32_t seed) {
    return report(embed_exact(data, landmark_index, embedding, landmark_cost, point_count,
                              landmark_count, input_dims, output_dims, walk_neighbours,
                              perplexity, learning_rate, seed, false));
}

EMB_API int32_t run_embedding_reference_with_seed(
    double* data, int32_t* landmark_index, double* embedding, double* landmark_cost,
    int32_t point_count, int32_t landmark_count, int32_t input_dims, int32_t output_dims,
    int32_t walk_neighbours, double perplexity, double learning_rate, uint32_t seed) {
    return report(embed_exact(data, landmark_index, embedding, landmark_cost, point_count,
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

EMB_API int32_t run_embedding_with_options(double* data, int32_t* landmark_index,
                                           double* embedding, double* landmark_cost,
                                           int32_t point_count, int32_t landmark_count,
                                           int32_t input_dims, int32_t output_dims,
                                           double perplexity, const embedder_options* options) {
    embedder_options chosen;
    default_options(&chosen);
    if (options != nullptr) chosen = *options;
    return report(embed_with_options(data, landmark_index, embedding, landmark_cost, point_count,
                                     landmark_count, input_dims, output_dims, perplexity,
                                     chosen));
}

// ---- Options ---------------------------------------------------------------

EMB_API void embedder_default_options(embedder_options* options) {
    default_options(options);
}

EMB_API int32_t embedder_parse_options(int argc, char** argv, embedder_options* options) {
    return parse_options(argc, argv, options);
}

// ---- The program -----------------------------------------------------------

EMB_API int embedder_main(void) {
    return run_program(nullptr);
}

EMB_API int embedder_main_with_options(const embedder_options* options) {
    return run_program(options);
}

}  // extern "C"
