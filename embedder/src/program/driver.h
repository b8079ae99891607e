// The program's run (driver.cpp): start-up, exchange files, the method the
// options choose.
#pragma once

#include <cstdint>
#include <functional>

#include "embedder.h"
#include "support/status.h"

// The whole program under `options` (null: the defaults): output buffering,
// primitive level, banner, then the exchange files in the working folder.
// Returns the exit status.
int run_program(const embedder_options* options);

// Either method under `options` (method, seed or the calendar time, thread
// count for the duration of the run), with the program's neighbour count and
// learning rate.
emb_status embed_with_options(double* data, int32_t* landmark_index, double* embedding,
                              double* landmark_cost, int32_t point_count, int32_t landmark_count,
                              int32_t input_dims, int32_t output_dims, double perplexity,
                              const embedder_options& options,
                              const std::function<void()>& data_done = {});
