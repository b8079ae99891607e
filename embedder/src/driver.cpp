// The program: start-up, exchange files, landmarks, embedding, result.
// Each step returns its status; the first failure's one-line message is
// printed here, once, and the program ends with a non-zero status. Success
// prints "Wrote the ..." and ends with status 0.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "affinities.h"
#include "embedder.h"
#include "exchange.h"
#include "landmarks.h"
#include "optimiser.h"
#include "startup_banner.h"
#include "status.h"
#include "vec_buffer.h"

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

// Everything after reading the data file: landmarks, embedding, result.
emb_status embed_input(embedder_input& in, const char* result_path) {
    int32_t landmark_count = 0;
    emb_status status =
        select_landmarks(in.point_count, in.landmark_spec, &in.landmark_index, &landmark_count);
    if (!status.ok()) return status;
    const long long cells = static_cast<long long>(landmark_count) * in.output_dims;
    if (cells > INT32_MAX) return out_of_memory();
    vec_buffer embedding(static_cast<int32_t>(cells));
    vec_buffer landmark_cost(landmark_count);
    if (!embedding || !landmark_cost) return out_of_memory();
    status = embed_landmarks(in.data, in.landmark_index, embedding.get(), landmark_cost.get(),
                             in.point_count, landmark_count, in.input_dims, in.output_dims,
                             kWalkNeighbours, in.perplexity, kLearningRate,
                             static_cast<uint32_t>(std::time(nullptr)), false);
    if (!status.ok()) return status;
    return write_result(result_path, embedding.get(), in.landmark_index, landmark_cost.get(),
                        landmark_count, in.output_dims);
}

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
    loaded_input input;
    emb_status status = read_input(data_path, &input.in);
    if (status.ok()) status = embed_input(input.in, result_path);
    return report(status);
}
