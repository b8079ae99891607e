// The program: start-up, exchange files, landmarks, embedding, result.
// Each step returns its status; the first failure's one-line message is
// printed here, once, and the program ends with a non-zero status. Success
// prints "Wrote the ..." and ends with status 0.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "program/driver.h"

#include "affinities/affinities.h"
#include "affinities/landmarks.h"
#include "embedder.h"
#include "io/exchange.h"
#include "methods/methods.h"
#include "platform/console.h"
#include "platform/cpu.h"
#include "platform/startup_banner.h"
#include "support/parallel.h"
#include "support/status.h"
#include "support/vec_buffer.h"

namespace {

constexpr double kLearningRate = 1000.0;

// Blocks of the data file (the matrix from vec_alloc, the landmark list
// from malloc), freed when the run ends whichever way.
struct loaded_input {
    embedder_input in{};
    ~loaded_input() {
        vec_free(in.data);
        std::free(in.landmark_index);
    }
};

// The thread count for one run, restored afterwards.
class thread_count_scope {
public:
    explicit thread_count_scope(int32_t threads) : saved_(thread_count_setting()) {
        set_thread_count(threads);
    }
    ~thread_count_scope() { set_thread_count(saved_); }
    thread_count_scope(const thread_count_scope&) = delete;
    thread_count_scope& operator=(const thread_count_scope&) = delete;

private:
    int32_t saved_;
};

// Everything after reading the data file: landmarks, embedding, result.
emb_status embed_input(embedder_input& in, const char* result_path,
                       const embedder_options& options) {
    int32_t landmark_count = 0;
    emb_status status =
        select_landmarks(in.point_count, in.landmark_spec, &in.landmark_index, &landmark_count);
    if (!status.ok()) return status;
    const long long cells = static_cast<long long>(landmark_count) * in.output_dims;
    if (cells > INT32_MAX) return out_of_memory();
    vec_buffer embedding(static_cast<int32_t>(cells));
    vec_buffer landmark_cost(landmark_count);
    if (!embedding || !landmark_cost) return out_of_memory();
    status = embed_with_options(in.data, in.landmark_index, embedding.get(), landmark_cost.get(),
                                in.point_count, landmark_count, in.input_dims, in.output_dims,
                                in.perplexity, options);
    if (!status.ok()) return status;
    return write_result(result_path, embedding.get(), in.landmark_index, landmark_cost.get(),
                        landmark_count, in.output_dims);
}

}  // namespace

emb_status embed_with_options(double* data, int32_t* landmark_index, double* embedding,
                              double* landmark_cost, int32_t point_count, int32_t landmark_count,
                              int32_t input_dims, int32_t output_dims, double perplexity,
                              const embedder_options& options) {
    const thread_count_scope threads(options.threads);
    // The workers are made before the work starts: a process that cannot
    // have them ends here with one line, having computed and written nothing.
    emb_status started = start_workers(thread_count());
    if (!started.ok()) return started;
    const uint32_t seed =
        options.seed_given != 0 ? options.seed : static_cast<uint32_t>(std::time(nullptr));
    if (options.method == EMBEDDER_METHOD_FAST) {
        if ((options.init != EMBEDDER_INIT_PCA && options.init != EMBEDDER_INIT_RANDOM) ||
            options.iterations < 0 || options.iterations > EMBEDDER_MAX_ITERATIONS) {
            return failure(emb_error::bad_input,
                           "Error: unknown start %d or iteration count %d out of range.\n",
                           options.init, options.iterations);
        }
        return embed_fast(data, landmark_index, embedding, landmark_cost, point_count,
                          landmark_count, input_dims, output_dims, kWalkNeighbours, perplexity,
                          seed, options.init, options.iterations);
    }
    if (options.method != EMBEDDER_METHOD_EXACT) {
        return failure(emb_error::bad_input, "Error: unknown method %d.\n", options.method);
    }
    // The exact method's schedule is fixed; it always takes the random start.
    if (options.iterations != 0) {
        return failure(emb_error::bad_input,
                       "Error: the iteration count applies to the fast method only.\n");
    }
    return embed_exact(data, landmark_index, embedding, landmark_cost, point_count, landmark_count,
                       input_dims, output_dims, kWalkNeighbours, perplexity, kLearningRate, seed,
                       false);
}

int run_program(const embedder_options* options) {
    set_progress_output_buffering();
    select_primitive_level(processor_code());
    // The banner's clock measurement overlaps the run; the banner line still
    // comes first in the output.
    startup_banner banner;
    banner.start();

    return embed_exchange_files(kDataFileName, kResultFileName, options);
}

// Everything after the start-up: read the data file, choose the landmarks,
// embed, write the result. Tests and the fuzzer call it with paths of their own.
int embed_exchange_files(const char* data_path, const char* result_path,
                         const embedder_options* options) {
    embedder_options chosen;
    embedder_default_options(&chosen);
    if (options != nullptr) chosen = *options;
    loaded_input input;
    emb_status status = read_input(data_path, &input.in);
    // A result that could not replace what is at its name is found now,
    // not after the whole run.
    if (status.ok()) status = check_result_path(result_path);
    if (status.ok()) status = embed_input(input.in, result_path, chosen);
    return report(status);
}
