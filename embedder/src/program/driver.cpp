// The program: start-up, exchange files, landmarks, embedding, result.
// Each step returns its status; the first failure's one-line message is
// printed here, once, and the program ends with a non-zero status. Success
// prints "Wrote the ..." and ends with status 0.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <new>
#include <vector>

#include "program/driver.h"

#include "affinities/affinities.h"
#include "affinities/landmarks.h"
#include "embedder.h"
#include "io/exchange.h"
#include "methods/methods.h"
#include "methods/place_points.h"
#include "methods/serve_map.h"
#include "platform/console.h"
#include "platform/cpu.h"
#include "platform/startup_banner.h"
#include "program/options.h"
#include "support/parallel.h"
#include "support/status.h"
#include "support/thread_count_scope.h"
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

// The data rows listed in `index`, in that order, as one block.
emb_status gather_rows(const embedder_input& in, const int32_t* index, int32_t count,
                       std::vector<double>& rows) {
    try {
        rows.resize(static_cast<size_t>(count) * in.input_dims);
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    }
    for (int32_t s = 0; s < count; ++s) {
        const double* from = in.data + static_cast<size_t>(index[s]) * in.input_dims;
        std::copy(from, from + in.input_dims, rows.data() + static_cast<size_t>(s) * in.input_dims);
    }
    return status_ok();
}

emb_status every_point_needed(const char* option, int32_t landmark_count, int32_t point_count) {
    if (landmark_count == point_count) return status_ok();
    return failure(emb_error::bad_input,
                   "Error: %s needs every point embedded (landmark fraction 1), not %d of %d.\n",
                   option, landmark_count, point_count);
}

// --add-to: the data file's points placed on the map, their positions and
// costs written as the result.
emb_status place_input(embedder_input& in, const char* result_path,
                       const embedder_options& options) {
    // Every point, in data file order for a landmark fraction of 1 (no
    // permutation is drawn: rows 0..n-1), in the list's order for a list.
    int32_t count = 0;
    emb_status status;
    if (in.landmark_spec == 1.0) {
        in.landmark_index =
            static_cast<int32_t*>(std::malloc(sizeof(int32_t) * static_cast<size_t>(in.point_count)));
        if (in.landmark_index == nullptr) return out_of_memory();
        for (int32_t i = 0; i < in.point_count; ++i) in.landmark_index[i] = i;
        count = in.point_count;
    } else {
        status = select_landmarks(in.point_count, in.landmark_spec, &in.landmark_index, &count);
        if (!status.ok()) return status;
        status = every_point_needed("--add-to", count, in.point_count);
        if (!status.ok()) return status;
    }
    embedding_map map;
    status = load_map(options.add_to, map);
    if (!status.ok()) return status;
    if (in.input_dims != map.input_dims) {
        return failure(emb_error::bad_input,
                       "Error: data file has %d input dimensions; the map '%s' has %d.\n",
                       in.input_dims, options.add_to, map.input_dims);
    }
    if (in.output_dims != map.output_dims) {
        return failure(emb_error::bad_input,
                       "Error: data file asks for %d output dimensions; the map '%s' has %d.\n",
                       in.output_dims, options.add_to, map.output_dims);
    }
    std::vector<double> X;
    status = gather_rows(in, in.landmark_index, count, X);
    if (!status.ok()) return status;
    const long long cells = static_cast<long long>(count) * map.output_dims;
    if (cells > INT32_MAX) return out_of_memory();
    vec_buffer Y(static_cast<int32_t>(cells));
    vec_buffer cost(count);
    if (!Y || !cost) return out_of_memory();
    std::printf("Placing %d points on the map of %d points...\n", count, map.n);
    std::fflush(stdout);
    const thread_count_scope threads(options.threads);
    status = place_points(map, X.data(), count, Y.get(), cost.get());
    if (!status.ok()) return status;
    return write_result(result_path, Y.get(), in.landmark_index, cost.get(), count,
                        map.output_dims);
}

// Everything after reading the data file: landmarks, embedding, result.
emb_status embed_input(embedder_input& in, const char* result_path,
                       const embedder_options& options) {
    int32_t landmark_count = 0;
    emb_status status =
        select_landmarks(in.point_count, in.landmark_spec, &in.landmark_index, &landmark_count);
    if (!status.ok()) return status;
    // --save-map: the reference points are the input rows in embedding
    // order, normalised as the run normalises the whole input.
    std::vector<double> reference;
    double lowest = 0.0, highest = 0.0;
    if (options.save_map != nullptr) {
        status = every_point_needed("--save-map", landmark_count, in.point_count);
        if (!status.ok()) return status;
        const int32_t values = in.point_count * in.input_dims;  // read_input bounds it
        vec_min(in.data, values, &lowest);
        vec_max(in.data, values, &highest);
        status = gather_rows(in, in.landmark_index, landmark_count, reference);
        if (!status.ok()) return status;
        normalise_with(lowest, highest, reference.data(),
                       static_cast<int32_t>(reference.size()));
    }
    const long long cells = static_cast<long long>(landmark_count) * in.output_dims;
    if (cells > INT32_MAX) return out_of_memory();
    vec_buffer embedding(static_cast<int32_t>(cells));
    vec_buffer landmark_cost(landmark_count);
    if (!embedding || !landmark_cost) return out_of_memory();
    // The fast method hands the data matrix back once it has found the
    // neighbours: the rest of the run needs only the embedding (and the
    // reference copy above), so the matrix is released for the iterations.
    status = embed_with_options(in.data, in.landmark_index, embedding.get(), landmark_cost.get(),
                                in.point_count, landmark_count, in.input_dims, in.output_dims,
                                in.perplexity, options, [&in] {
                                    vec_free(in.data);
                                    in.data = nullptr;
                                });
    if (!status.ok()) return status;
    if (options.save_map != nullptr) {
        embedding_map map;
        const thread_count_scope threads(options.threads);
        status = make_map(reference.data(), embedding.get(), landmark_count, in.input_dims,
                          in.output_dims, in.perplexity, lowest, highest, map);
        if (status.ok()) status = save_map(options.save_map, map);
        if (!status.ok()) return status;
    }
    return write_result(result_path, embedding.get(), in.landmark_index, landmark_cost.get(),
                        landmark_count, in.output_dims);
}

}  // namespace

emb_status embed_with_options(double* data, int32_t* landmark_index, double* embedding,
                              double* landmark_cost, int32_t point_count, int32_t landmark_count,
                              int32_t input_dims, int32_t output_dims, double perplexity,
                              const embedder_options& options,
                              const std::function<void()>& data_done) {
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
                          seed, options.init, options.iterations, data_done);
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
    // Serving runs until stopped and reads no data file: no banner.
    if (options != nullptr && options->serve_map != nullptr) return report(serve_map(*options));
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
    default_options(&chosen);
    if (options != nullptr) chosen = *options;
    // Map options that cannot work are refused before anything is read.
    if (chosen.save_map != nullptr && chosen.add_to != nullptr) {
        return report(failure(emb_error::bad_input,
                              "Error: --save-map and --add-to cannot be used together.\n"));
    }
    if (chosen.save_map != nullptr && chosen.method != EMBEDDER_METHOD_FAST) {
        return report(failure(emb_error::bad_input,
                              "Error: --save-map needs --method fast (the exact method makes no "
                              "map).\n"));
    }
    loaded_input input;
    emb_status status = read_input(data_path, &input.in);
    // A result that could not replace what is at its name is found now,
    // not after the whole run.
    if (status.ok()) status = check_result_path(result_path);
    if (status.ok()) {
        status = chosen.add_to != nullptr ? place_input(input.in, result_path, chosen)
                                          : embed_input(input.in, result_path, chosen);
    }
    return report(status);
}
