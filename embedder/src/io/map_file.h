// Map files: a finished fast run kept for placing new points on it (see
// methods/place_points.h), in a little-endian binary format with a magic
// number, a version and a checksum (docs/embedder.md, "Maps").
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "support/large_blocks.h"
#include "support/status.h"

// The version written; version 1 (maps without a neighbour index) is still read.
inline constexpr uint32_t kMapVersion = 2;
inline constexpr int64_t kMapHeaderBytes = 120;

// How new points are optimised against the fixed map (stored in the map).
struct placement_settings {
    int32_t iterations = 250;
    int32_t momentum_switch = 100;  // final momentum from this iteration on
    double initial_momentum = 0.5;
    double final_momentum = 0.8;
    double exaggeration = 1.0;      // factor on the attraction (> 0)
    double learning_rate = 50.0;    // the run's own step (set from n when the map is made)
};

// The neighbour index kept with a map (version 2): the reference points
// projected on their first principal axes, which steer a walk over a graph
// of those projections (neighbours/nn_descent.h); the walk's candidates are
// then ranked by their distances in the input space. Empty (dims 0) in a
// map without one, whose new points are searched exactly.
struct map_index {
    int32_t dims = 0;                  // p, principal axes (0: no index)
    int32_t candidates = 0;            // points a walk keeps, k <= candidates <= n
    std::vector<double> mean;          // D: the centre of the projection
    std::vector<double> axes;          // p x D, row-major
    std::vector<double> projected;     // n x p: the reference points on the axes
    std::vector<unsigned char> graph;  // knn_index::serialise over `projected`
};

using reference_values = std::vector<double, uninitialised_allocator<double>>;

struct embedding_map {
    int32_t n = 0;            // reference points
    int32_t input_dims = 0;   // D
    int32_t output_dims = 0;  // d: 2 or 3
    int32_t k = 0;            // neighbours per point, 1 <= k <= n
    double perplexity = 0.0;
    // The run mapped its whole input into [0, 1] from these two values (its
    // minimum and maximum); new points go through the same mapping.
    double input_lowest = 0.0;
    double input_highest = 0.0;
    // Sum over pairs i != j of 1 / (1 + |y_i - y_j|^2) in the map.
    double z = 0.0;
    placement_settings settings;
    reference_values reference;     // n x D, row-major, normalised
    std::vector<double> embedding;  // n x d, row-major
    map_index index;
};

// Reads and checks the map file at `path`: the magic number, the version,
// every header value, the size the header announces, the checksum and every
// value, and (version 2) the neighbour index's every count and point. On
// failure `map` is empty and the status's one line names the file and what
// is wrong with it.
emb_status load_map(const char* path, embedding_map& map);

// Reads the graph of a map's neighbour index as the search will (every
// count and point checked against n and the projections): ok, or bad_input
// whose text is the short reason ("a link out of range"), or out_of_memory.
// Defined beside the search that walks the graph (methods/place_points.cpp;
// the Windows build, which cannot place, leaves the graph unread).
emb_status check_index_graph(const map_index& index, int32_t n);

// Writes the map file whole (a new file beside `path`, renamed over it), or
// leaves `path` as it was.
emb_status save_map(const char* path, const embedding_map& map);

// The file's checksum: 64-bit FNV-1a over the file's 8-byte little-endian
// words (h = (h ^ word) * 0x100000001b3 from h = 0xcbf29ce484222325), for
// `bytes` (a multiple of 8) continuing from `h`.
uint64_t map_checksum(const void* data, size_t bytes, uint64_t h = 0xcbf29ce484222325ULL);
