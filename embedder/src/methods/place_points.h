// Maps: a finished fast run kept as a file, and new points placed on it.
//
// A map holds the reference points (the run's input after its normalisation,
// in float64), their embedding, the
// perplexity and neighbour count of the run, the normalisation, the
// embedding's Z and the schedule that places new points (embedding_map, read
// and written by load_map and save_map in io/map_file.h; the file format is
// described in docs/embedder.md, "Maps").
//
// Placing leaves the map as it is. Each new point is placed on its own:
// its k nearest reference points, its affinities calibrated to the map's
// perplexity over them, a start at the median of their positions, then a
// short optimisation of that point alone (attraction to its neighbours,
// repulsion from every reference point through a grid of the reference's
// field, normalised by the map's Z). New points do not interact, so a point's
// position and cost depend on its own coordinates and the map only: placing
// points one by one, in batches or all at once gives the same bytes, on any
// thread count.
//
// Use from a long-running process: load the map once, prepare one
// map_placer (neighbour search and repulsion grid, built once), then call
// place() for each batch as it arrives (place() only reads the placer and
// the map; it shares its points over the library's threads).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "io/map_file.h"
#include "support/status.h"

// The fast method's normalisation of its input (normalise_input: the whole
// matrix mapped into [0, 1]) with a given minimum and maximum instead of the
// block's own: with the block's own it gives normalise_input's values
// exactly, with a map's it maps new points as that map's run mapped its input.
void normalise_with(double lowest, double highest, double* x, int32_t count);

// The map of a finished fast run over every point: `normalised` is the run's
// input after its normalisation (rows in the order of `embedding`), lowest
// and highest the raw input's minimum and maximum. Computes Z and the
// settings; copies the arrays.
emb_status make_map(const double* normalised, const double* embedding, int32_t n,
                    int32_t input_dims, int32_t output_dims, double perplexity, double lowest,
                    double highest, embedding_map& map);

// Whether make_map gives a map of n reference points in D dimensions a
// neighbour index (where placing through it was measured cheaper than the
// exact search, and the principal axes can be had).
bool map_wants_index(int32_t n, int32_t D);

// The neighbour index's settings; 0: the measured defaults.
struct map_index_settings {
    int32_t dims = 0;        // principal axes of the walk (at most D)
    int32_t degree = 0;      // neighbours per point in the graph
    int32_t candidates = 0;  // points a walk keeps (at least the map's k)
};

// Gives the map a neighbour index (map_index in io/map_file.h): the first
// principal axes of (a sample of) its reference points, every point
// projected on them, and a neighbour-descent graph of the projections.
// Replaces any index the map had.
emb_status index_map(embedding_map& map, const map_index_settings& settings = {});

// The k nearest reference points of query points: an exact search, or the
// map's neighbour index when it has one (make_reference_search chooses).
class reference_search {
public:
    virtual ~reference_search() = default;
    // For each of the m query rows queries[i] (D coordinates each, already
    // normalised), its k nearest reference points: neighbours[i * k + m]
    // (reference row) and squared distances distances[i * k + m], by
    // increasing distance, equal distances by increasing row. Each row's
    // answer depends on that row alone.
    virtual emb_status nearest(const double* const* queries, int32_t m, int32_t k,
                               int32_t* neighbours, double* distances) const = 0;
};

// The search over the map's reference points (the map must outlive it):
// through the map's index when it has one (a walk over the graph of the
// projections, its candidates then ranked by their single-precision
// distances in the input space: the k it answers are those of the exact
// search wherever the walk found them), else the exact search.
emb_status make_reference_search(const embedding_map& map,
                                 std::unique_ptr<reference_search>& search);

class reference_field;  // gradient/reference_field.h

// Everything that placing needs beyond the map, built once per map.
class map_placer {
public:
    map_placer();
    ~map_placer();
    map_placer(const map_placer&) = delete;
    map_placer& operator=(const map_placer&) = delete;

    // Builds the neighbour search and the repulsion grid for `map`, which
    // must outlive the placer.
    emb_status prepare(const embedding_map& map);

    // Whether place() reads the map's float64 reference points: not through
    // an index, whose search keeps its own single-precision copy; then the
    // owner may release map.reference after prepare() (and must not
    // prepare again from that map).
    bool reads_reference() const;

    // Places the m points X (m x D raw input coordinates, as in data.dat):
    // Y (m x d) receives their positions, cost (m, may be null) each point's
    // share of the divergence, sum_j p_ij ln(p_ij Z / k_ij) over its
    // neighbours with p_ij = p_(j|i) / n. Refuses a value that is not finite.
    emb_status place(const double* X, int32_t m, double* Y, double* cost) const;

private:
    const embedding_map* map_ = nullptr;
    std::unique_ptr<reference_search> search_;
    std::unique_ptr<reference_field> field_;
};

// prepare and place in one call.
emb_status place_points(const embedding_map& map, const double* X, int32_t m, double* Y,
                        double* cost);
