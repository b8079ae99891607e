// An approximate k-nearest-neighbour graph over a set of points, built on
// every thread with a result that depends on the input and the parameters
// only, and searchable for new points.
//
// Build: random-projection trees (each from its own fixed seed) give every
// point a first list of near points; rounds of neighbour descent then
// improve the lists (a neighbour of a neighbour is likely a neighbour).
// Every choice that would elsewhere be random comes from a hash of the
// seed, the round and the point indices, the points are processed in fixed
// chunks, and each list's update is the best k of the list and all the
// proposals for it, ordered by (distance, index): a set, not an order of
// arrival. So the graph is the same on 1, 2 or 64 threads.
//
// The graph compares points by squared Euclidean distance in single
// precision, and the lists it hands out (neighbours()) keep those
// distances; the answers to new points (query()) are ranked by the
// distance kernel's double-precision distances, as the exact search's are.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "support/status.h"

struct knn_index_params {
    // Random-projection trees; 0: 8.
    int32_t trees = 0;
    // Most points in a tree's leaf; 0: two thirds of the list length, at
    // least 32.
    int32_t leaf_size = 0;
    // New (and old) list entries joined per point and round. On the first
    // 20000 Fashion-MNIST images at k = 90, 12 recalled 0.991 of the exact
    // neighbours, 20 0.998 for 30 % more time.
    int32_t max_candidates = 15;
    // Rounds of descent at most; it stops earlier when a round changes
    // fewer than stop_fraction of all list entries.
    int32_t max_rounds = 12;
    double stop_fraction = 0.001;
    // Entries kept per point beyond the k asked for (neighbours() hands out
    // the k nearest of them: a longer list steers the descent with more
    // points).
    int32_t extra = 0;
    uint64_t seed = 0x5eed0f6e16b0175ULL;
    // Work on the points in the leaf order of the first tree (stored and
    // visited so that near points lie near in memory; on a 3 x 10^5-point
    // mixture this halved the build's time). The lists handed out are the
    // same kind either way, but the graph is another one (the choices that
    // follow the points' numbers change). An index built so cannot be kept
    // (serialise refuses it): one to keep is built without.
    bool renumber = true;
};

class knn_index {
  public:
    knn_index();
    ~knn_index();
    knn_index(const knn_index&) = delete;
    knn_index& operator=(const knn_index&) = delete;

    // Builds the graph of the n points rows[0 .. n-1] (D coordinates each),
    // each point's k nearest others (0 < k < n). The index keeps the row
    // pointers (query() ranks its answers by their double-precision
    // distances): the rows must outlive it. Prints a progress line per round. Returns bad_input for
    // sizes outside 0 < k < n, out_of_memory when storage cannot be had.
    emb_status build(const double* const* rows, int32_t n, int32_t D, int32_t k,
                     const knn_index_params& params = {});

    int32_t size() const;
    int32_t dims() const;
    // Entries per point in the graph (k + extra of the build, at most n - 1).
    int32_t degree() const;

    // Every indexed point's k nearest other indexed points (k <= degree()):
    // neighbours[i * k + m] and their squared distances distances[i * k + m]
    // as the descent computed them (in single precision, the same on every
    // kernel level), in order of increasing distance, equal distances by
    // increasing index.
    emb_status neighbours(int32_t k, int32_t* neighbours, double* distances) const;

    // For each of the m query points queries[0 .. m-1] (D coordinates each;
    // they need not be indexed), its k nearest indexed points (0 < k <= n),
    // found by a best-first walk of the graph from the trees' leaves that
    // keeps `candidates` points (at least k; 0: max(2k, 64)). Same layout
    // and order as neighbours(). The answer depends on the query and the
    // index only (not on the threads, nor on the other queries). The first
    // call lays out the walk's links (reverse edges added): not to be called
    // from two threads at once.
    emb_status query(const double* const* queries, int32_t m, int32_t k, int32_t* neighbours,
                     double* distances, int32_t candidates = 0);
    // The walk of query() alone, for a caller that ranks the candidates
    // itself, started from the query's leaves in the first `trees` trees
    // (all of them when there are fewer): found[i * candidates + m]
    // receives the `candidates` points the walk keeps for query i, nearest
    // first by the walk's single-precision distances (equal ones by index),
    // -1 after the last when it reaches fewer. The links must be laid out
    // (a loaded index, or one that has answered a query); then it writes
    // nothing in the index, so it may be called from several threads.
    emb_status walk(const double* const* queries, int32_t m, int32_t candidates, int32_t trees,
                    int32_t* found) const;

    // The index as bytes to keep in a file: the trees and the walk's links,
    // what query() needs beside the rows (lays out the links first when no
    // query has yet). Little-endian int32 words, padded to a multiple of 8
    // bytes: n, D, trees; per tree its node count, each node's split points,
    // children and range (6 words) and the n points in leaf order; then each
    // point's link count (n words) and the links.
    emb_status serialise(std::vector<unsigned char>& out);
    // The index that serialise() wrote, over the same n rows of D
    // coordinates (which must outlive it): query() gives the saved index's
    // answers. Every count and point in the bytes is checked against n and
    // the byte count, and the trees must lead from the root to leaves; a
    // fault returns bad_input with a short reason ("a link out of range")
    // and leaves the index empty. A loaded index answers query() only (its
    // build lists are not kept: neighbours() refuses), and query() then
    // writes nothing in it, so it may be called from several threads.
    emb_status load(const double* const* rows, int32_t n, int32_t D, const unsigned char* bytes,
                    size_t size);

    struct state;

  private:
    std::unique_ptr<state> s_;
};
