// The program: start-up, exchange files, landmarks, embedding, result.
// Every failure prints its one-line message and ends with a non-zero status;
// success prints "Wrote the ..." and ends with status 0.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "embedder.h"
#include "exchange.h"
#include "startup_banner.h"

namespace {
constexpr int32_t kWalkNeighbours = 50;
constexpr double kLearningRate = 1000.0;
}  // namespace

extern "C" EMB_API int embedder_main(void) {
    // Line-buffered so that a host reading through a pipe sees progress as it comes.
#ifdef _WIN32
    // The Windows C runtime has no line buffering and refuses a size of 0
    // (its invalid-parameter handler may end the program): unbuffered.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
#else
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
#endif

    select_primitive_level(query_processor_code());
    // The banner's clock measurement overlaps the run; the banner line still
    // comes first in the output.
    startup_banner banner;
    banner.start();

    return embed_exchange_files(kDataFileName, kResultFileName);
}

// Everything after the start-up: read the data file, choose the landmarks,
// embed, write the result. Tests and the fuzzer call it with paths of their own.
int embed_exchange_files(const char* data_path, const char* result_path) {
    embedder_input in{};
    if (load_input_from(data_path, &in) != 0) return 1;
    double* data = in.data;
    const int32_t point_count = in.point_count;
    const int32_t input_dims = in.input_dims;
    const int32_t output_dims = in.output_dims;
    const double perplexity = in.perplexity;
    const double landmark_spec = in.landmark_spec;
    int32_t* landmark_index = in.landmark_index;

    int status = 1;
    int32_t landmark_count = 0;
    double* embedding = nullptr;
    double* landmark_cost = nullptr;
    if (choose_landmarks(point_count, landmark_spec, &landmark_index, &landmark_count) == 0) {
        const long long cells = static_cast<long long>(landmark_count) * output_dims;
        if (cells <= INT32_MAX) {
            embedding = vec_alloc(static_cast<int32_t>(cells));
            landmark_cost = vec_alloc(landmark_count);
        }
        if (embedding == nullptr || landmark_cost == nullptr) {
            std::puts("Error: out of memory.");
        } else if (run_embedding(data, landmark_index, embedding, landmark_cost, point_count,
                                 landmark_count, input_dims, output_dims, kWalkNeighbours,
                                 perplexity, kLearningRate) == 0 &&
                   save_result_to(result_path, embedding, landmark_index, landmark_cost,
                                  landmark_count, output_dims) == 0) {
            status = 0;
        }
    }

    vec_free(data);
    vec_free(embedding);
    vec_free(landmark_cost);
    std::free(landmark_index);
    return status;
}
