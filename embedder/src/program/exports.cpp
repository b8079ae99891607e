// The library's named routines with C linkage (embedder.h and
// program/exports.h): each checks nothing itself and forwards to the C++
// routine that does the work, turning its status into the routine's result
// (and printing the one error line, as the program would); the option
// routines forward to the parser (program/options.cpp). The vector
// primitives are the one exception: they are also the arithmetic of the
// other stages, so their entry points stay with their dispatch
// (vec/vec_dispatch.cpp), below every stage that calls them.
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

extern "C" {

// ---- Kernel level ----------------------------------------------------------

EMB_API int32_t get_kernel_level(void) {
    // The enum value goes out as a plain int32_t, so a C caller sees the same numbering that
    // force_kernel_level takes back in.
    return static_cast<int32_t>(kernel_level_active());
}

EMB_API int32_t force_kernel_level(int32_t level) {
    // The number is cast without a range check here, so set_kernel_level alone decides whether the
    // level is taken. Its bool becomes the C convention of 0 for accepted and -1 for refused.
    return set_kernel_level(static_cast<kernel_level>(level)) ? 0 : -1;
}

// ---- Generator -------------------------------------------------------------

EMB_API int32_t uniform15_next(void) {
    return uniform15_draw();
}

EMB_API void uniform15_seed(uint32_t seed) {
    // Replaces the generator's state outright, so the draws that follow from uniform15_next depend
    // on this seed and not on earlier draws.
    uniform15_set_state(seed);
}

// ---- Processor identification ---------------------------------------------

EMB_API int32_t query_processor_code(void) {
    return processor_code();
}

EMB_API int32_t measure_clock_mhz(void) {
    // The machine's own clocks are supplied here; measure_clock_mhz_with takes its clocks as an
    // argument and so can be run on others.
    return measure_clock_mhz_with(machine_clocks());
}

EMB_API void print_processor_banner(void) {
    // Writes the same banner that startup_banner::start prints on Windows, but on demand and
    // outside a run.
    write_processor_banner();
}

// ---- Exchange files and landmarks -----------------------------------------

EMB_API int32_t load_input(double** data, int32_t* point_count, int32_t* input_dims,
                           int32_t* output_dims, double* perplexity, double* landmark_spec,
                           int32_t** landmark_index) {
    // A bare embedder_input, not the driver's loaded_input, whose destructor would free the blocks
    // on return. The pointers copied out below must outlive this call, so the caller takes them
    // over: the driver releases the matrix with vec_free and the landmark list with std::free.
    embedder_input in{};
    const int32_t status = load_input_from(kDataFileName, &in);
    // On failure the outputs are left as the caller had them, so they may be read only after a
    // return of 0.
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
    // The target is the fixed result name that run_program also uses. The driver's early
    // check_result_path is not part of this call, so a caller that computes for long learns of an
    // unusable target only here.
    return save_result_to(kResultFileName, embedding, landmark_index, landmark_cost,
                          landmark_count, output_dims);
}

EMB_API void random_permutation(int32_t* perm, int32_t m) {
    draw_permutation(perm, m);
}

EMB_API int32_t choose_landmarks(int32_t point_count, double landmark_spec,
                                 int32_t** landmark_index, int32_t* landmark_count) {
    // landmark_index is passed on by address because select_landmarks may store a list there; the
    // driver hands it the field that came with the data file and later frees it with std::free.
    return report(select_landmarks(point_count, landmark_spec, landmark_index, landmark_count));
}

// ---- Affinities ------------------------------------------------------------

EMB_API int32_t compute_gaussian_affinities(const double* data, int32_t input_dims,
                                            const int32_t* landmark_index, int32_t landmark_count,
                                            double* P, double perplexity) {
    const emb_status status =
        gaussian_affinities(data, input_dims, landmark_index, landmark_count, P, perplexity);
    // report is called for its output alone. Its return value is dropped because this routine
    // promises the emb_error value itself, which tells the caller why P was not filled, where the
    // embedding routines return report's status.
    report(status);
    return static_cast<int32_t>(status.code);
}

EMB_API int32_t compute_walk_affinities(const double* data, int32_t point_count,
                                        int32_t input_dims, const int32_t* landmark_index,
                                        int32_t landmark_count, const int32_t* landmark_slot,
                                        double* P, int32_t walk_neighbours) {
    const emb_status status = walk_affinities(data, point_count, input_dims, landmark_index,
                                              landmark_count, landmark_slot, P, walk_neighbours);
    // As in compute_gaussian_affinities, the line is printed through report and the error code is
    // returned separately.
    report(status);
    return static_cast<int32_t>(status.code);
}

// ---- Embedding -------------------------------------------------------------

EMB_API int32_t run_embedding_with_seed(double* data, int32_t* landmark_index, double* embedding,
                                        double* landmark_cost, int32_t point_count,
                                        int32_t landmark_count, int32_t input_dims,
                                        int32_t output_dims, int32_t walk_neighbours,
                                        double perplexity, double learning_rate, uint32_t seed) {
    // Goes straight to embed_exact, so the thread_count_scope and start_workers steps of
    // embed_with_options are not taken here. The neighbour count and learning rate come from the
    // caller, where the program uses kWalkNeighbours and kLearningRate. The closing false selects
    // the ordinary path, the one the program takes.
    return report(embed_exact(data, landmark_index, embedding, landmark_cost, point_count,
                              landmark_count, input_dims, output_dims, walk_neighbours,
                              perplexity, learning_rate, seed, false));
}

EMB_API int32_t run_embedding_reference_with_seed(
    double* data, int32_t* landmark_index, double* embedding, double* landmark_cost,
    int32_t point_count, int32_t landmark_count, int32_t input_dims, int32_t output_dims,
    int32_t walk_neighbours, double perplexity, double learning_rate, uint32_t seed) {
    // Differs from run_embedding_with_seed only in the closing true, which selects the reference
    // path. Keep the other arguments of the two calls identical, or comparing their results no
    // longer compares the paths alone.
    return report(embed_exact(data, landmark_index, embedding, landmark_cost, point_count,
                              landmark_count, input_dims, output_dims, walk_neighbours,
                              perplexity, learning_rate, seed, true));
}

EMB_API int32_t run_embedding(double* data, int32_t* landmark_index, double* embedding,
                              double* landmark_cost, int32_t point_count,
                              int32_t landmark_count, int32_t input_dims, int32_t output_dims,
                              int32_t walk_neighbours, double perplexity, double learning_rate) {
    // The cast keeps the low 32 bits of the time. Where the clock counts whole seconds, two calls
    // within the same second start from the same seed.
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
    // A given struct replaces the defaults as a whole; fields are not merged one by one. A caller
    // should therefore fill it with embedder_default_options first and then change what it needs.
    // Null gives the exact method seeded from the time.
    if (options != nullptr) chosen = *options;
    // embed_with_options reads the method, seed, threads, start and iteration fields. The map and
    // ring names have no effect through this entry, since the driver acts on them outside that
    // routine.
    return report(embed_with_options(data, landmark_index, embedding, landmark_cost, point_count,
                                     landmark_count, input_dims, output_dims, perplexity,
                                     chosen));
}

// ---- Options ---------------------------------------------------------------

EMB_API void embedder_default_options(embedder_options* options) {
    default_options(options);
}

EMB_API int32_t embedder_parse_options(int argc, char** argv, embedder_options* options) {
    // The result is 0 for parsed, 1 for help printed and 2 for refused; options is written only
    // for 0.
    return parse_options(argc, argv, options);
}

// ---- The program -----------------------------------------------------------

EMB_API int embedder_main(void) {
    // Null travels through run_program, which then skips the serving test, to
    // embed_exchange_files, which puts the defaults in its place.
    return run_program(nullptr);
}

EMB_API int embedder_main_with_options(const embedder_options* options) {
    // With serve_map set, run_program serves the map and returns without a banner or a data file;
    // otherwise it runs the exchange files under these options.
    return run_program(options);
}

}  // extern "C"
