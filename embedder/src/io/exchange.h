// Exchange files with explicit paths (the exported routines use the fixed
// names in the working directory).
#pragma once

#include <cstdint>

#include "embedder.h"
#include "support/status.h"

inline constexpr const char* kDataFileName = "data.dat";
inline constexpr const char* kResultFileName = "result.dat";

struct embedder_input {
    double* data;             // vec_alloc block, N x D
    int32_t point_count;      // N
    int32_t input_dims;       // D
    int32_t output_dims;
    double perplexity;
    double landmark_spec;
    int32_t* landmark_index;  // malloc'ed; only when landmark_spec > 1.0
};

// Reads and checks the data file at `path` (printing the "Read ..." line on
// success); on failure *in is left empty and nothing is allocated.
emb_status read_input(const char* path, embedder_input* in);
// Writes the result file at `path` whole, or leaves it as it was (printing
// the "Wrote ..." line on success).
emb_status write_result(const char* path, const double* embedding, const int32_t* landmark_index,
                        const double* landmark_cost, int32_t landmark_count, int32_t output_dims);

// Checks, before a run, that a result could be written at `path`: a file
// can be made beside it and what is at the name is no directory (which a
// finished result could not replace). Leaves nothing behind; the failure is
// the open error of write_result.
emb_status check_result_path(const char* path);

// The same, printing the error line: 0 on success, 1 on failure.
int32_t load_input_from(const char* path, embedder_input* in);
int32_t save_result_to(const char* path, const double* embedding, const int32_t* landmark_index,
                       const double* landmark_cost, int32_t landmark_count, int32_t output_dims);

// The program's work after start-up, on the given files: load, choose the
// landmarks, embed, save. Prints its progress and at most one error line;
// 0 on success, 1 on any failure (then nothing is written at result_path).
// `options` null: the defaults (the program without arguments).
int embed_exchange_files(const char* data_path, const char* result_path,
                         const embedder_options* options = nullptr);
