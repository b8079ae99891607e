// Maps: a fast run saved with --save-map, points placed with --add-to and
// through the library; the placement's quality and its independence of the
// batch, and every refusal of a map file or of the map options.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "embedder.h"
#include "io/exchange.h"
#include "io/map_file.h"
#include "kernel_levels.h"
#include "methods/place_points.h"
#include "neighbours/distances.h"
#include "support/parallel.h"
#include "test_support.h"
#include "vec/vec_dispatch.h"

namespace {

using namespace embtest;

// With points dealt out as i % 5, the suite's 600 points give 120 to a cluster, so the ten nearest
// neighbours the tests look at can all come from one cluster.
constexpr int32_t kClusters = 5;
constexpr int32_t kDims = 8;

// Points of a Gaussian mixture (kClusters well separated centres, unit
// spread), deterministic; cluster i % kClusters for point i.
std::vector<double> mixture(int32_t n, uint32_t seed) {
    // The centres are drawn from this fixed state and the spread from `seed`, set further down.
    // Two calls with different seeds therefore give different points around the same centres,
    // which lets a test place new points in a map and still know their cluster.
    uint32_t s = 12345;
    auto uniform = [&s]() {
        s = s * 1664525u + 1013904223u;
        // The upper 24 bits plus a half, divided by 2^24, lie strictly between 0 and 1. The
        // smallest value is 0.5 / 16777216, so the logarithm taken below never sees 0.
        return ((s >> 8) + 0.5) * (1.0 / 16777216.0);
    };
    std::vector<double> centre(static_cast<size_t>(kClusters) * kDims);
    for (double& c : centre) c = 12.0 * uniform();
    s = seed;
    std::vector<double> m(static_cast<size_t>(n) * kDims);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t c = 0; c < kDims; ++c) {
            // Box-Muller: two uniform draws make one normal value with mean 0 and spread 1, which
            // is then added to the coordinate of the point's centre.
            const double g = std::sqrt(-2.0 * std::log(uniform())) * std::cos(6.283185307179586 * uniform());
            m[static_cast<size_t>(i) * kDims + c] = centre[static_cast<size_t>(i % kClusters) * kDims + c] + g;
        }
    return m;
}

// T decides how many bytes are overwritten, so callers name it for integer fields
// (`poke<int32_t>`) and let a double literal stand for an 8-byte field. The copy goes through
// memcpy because an offset in a string need not be aligned for T. There is no bounds check: at +
// sizeof v must lie within the string.
template <class T>
void poke(std::string& b, size_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}
// The counterpart of poke, with the same precondition on the offset. T cannot be deduced here and
// must match the width of the stored field.
template <class T>
T peek(const std::string& b, size_t at) {
    T v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// Writes the checksum of the map bytes anew, so that a change reaches the
// checks after it.
void reseal(std::string& b) {
    // The last 8 bytes hold the checksum of everything before them, so they are left out of the
    // sum. Call this after the last change to the bytes; any later poke makes the sum stale again.
    const uint64_t sum = map_checksum(b.data(), b.size() - 8);
    poke(b, b.size() - 8, sum);
}

// Offsets in a map with an index: its projections and its graph, and in
// the graph the first link count and the first link.
struct index_offsets {
    // Byte offsets from the start of the map, not from the start of the graph.
    size_t projected, graph, counts, links;
};
// Walks an undamaged map with an index. The counts are read from the bytes themselves, so take the
// offsets before damaging any of them: a changed point count or tree count would move every later
// offset.
index_offsets offsets_of(const std::string& b) {
    // The header keeps the point count at 12, the input dimensions at 16 and the output dimensions
    // at 20. They are widened to size_t so that the products below are not computed in 32 bits.
    const size_t n = peek<int32_t>(b, 12), D = peek<int32_t>(b, 16), d = peek<int32_t>(b, 20);
    const size_t p = peek<int32_t>(b, 104);
    index_offsets o;
    // After the 120 header bytes come blocks of doubles: the n * D reference, the n * d embedding,
    // then D and p * D values. With n 600, D 8, d 2 and p 4 that is 4800 + 1200 + 8 + 32 = 6040
    // doubles, so the projections start at 120 + 48320 = 48440.
    o.projected = 120 + 8 * (n * D + n * d + D + p * D);
    // One projected value per point and axis: for 600 points and 4 axes 19200 bytes, which puts
    // the graph at 67640.
    o.graph = o.projected + 8 * n * p;
    const int32_t trees = peek<int32_t>(b, o.graph + 8);
    size_t at = o.graph + 12;
    // The trees vary in length and must be stepped over one at a time. Each has its node count,
    // six 4-byte fields per node and one 4-byte entry per point: a tree of 3 nodes over 600 points
    // takes 4 * (1 + 18 + 600) = 2476 bytes.
    for (int32_t t = 0; t < trees; ++t) at += 4 * (1 + 6 * static_cast<size_t>(peek<int32_t>(b, at)) + n);
    o.counts = at;
    // The n link counts come together, before any link, so the first link follows 4 * n bytes
    // later.
    o.links = at + 4 * n;
    return o;
}

// A result file in memory. Row s of Y, index[s] and cost[s] belong to the same point, and index[s]
// is that point's row in the data file.
struct Result {
    int32_t n = 0, d = 0;
    std::vector<double> Y, cost;
    std::vector<int32_t> index;
};

// Any file that cannot be read as a whole result gives n = 0, with empty vectors, rather than a
// partial one. Tests check n before they index into the vectors.
Result read_result(const std::string& path) {
    const std::string b = read_file(path);
    Result r;
    if (b.size() < 8) return r;
    std::memcpy(&r.n, b.data(), 4);
    std::memcpy(&r.d, b.data() + 4, 4);
    const size_t cells = static_cast<size_t>(r.n) * r.d;
    // The size must match exactly: 8 bytes of counts, 8 per coordinate, and 4 + 8 per point for
    // the index and the cost. For 600 points in 2 dimensions this is 8 + 9600 + 7200 = 16808
    // bytes.
    if (b.size() != 8 + cells * 8 + r.n * 12ULL) return Result{};
    r.Y.resize(cells);
    r.index.resize(static_cast<size_t>(r.n));
    r.cost.resize(static_cast<size_t>(r.n));
    std::memcpy(r.Y.data(), b.data() + 8, cells * 8);
    // The data is packed: the 4-byte indices come straight after the coordinates, and the costs
    // straight after the indices, without padding. Hence the byte copies into vectors instead of a
    // cast of the buffer.
    std::memcpy(r.index.data(), b.data() + 8 + cells * 8, r.n * 4ULL);
    std::memcpy(r.cost.data(), b.data() + 8 + cells * 8 + r.n * 4ULL, r.n * 8ULL);
    return r;
}

// The 10 nearest rows of Y to point p (excluding row `skip`).
std::vector<int32_t> nearest10(const std::vector<double>& Y, int32_t d, const double* p, int32_t skip) {
    const int32_t n = static_cast<int32_t>(Y.size() / d);
    std::vector<std::pair<double, int32_t>> all;
    for (int32_t j = 0; j < n; ++j) {
        if (j == skip) continue;
        double r2 = 0.0;
        for (int32_t c = 0; c < d; ++c) r2 += (Y[j * d + c] - p[c]) * (Y[j * d + c] - p[c]);
        all.push_back({r2, j});
    }
    // Pairs compare by squared distance and then by row, so ties have one fixed outcome. At least
    // ten rows must remain after the skip, or the middle iterator would lie beyond the end.
    std::partial_sort(all.begin(), all.begin() + 10, all.end());
    std::vector<int32_t> out;
    for (int e = 0; e < 10; ++e) out.push_back(all[e].second);
    // Put in row order, no longer by distance, because std::set_intersection needs both its inputs
    // sorted.
    std::sort(out.begin(), out.end());
    return out;
}

// One map for the whole suite: 600 mixture points embedded by the program.
class Maps : public ::testing::Test {
protected:
    // Runs the program once on the data, then derives the indexed map from the map it saved. Maps,
    // EitherSearch and MapRefusals are separate suites to the test framework, so this runs for
    // each of them and fills the shared pointers anew.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        DataFile f;
        f.n = 600;
        f.d = kDims;
        f.perplexity = 20.0;
        f.matrix = mixture(f.n, 1);
        f.write(dir_->file("data.dat"));
        const RunResult run =
            run_program(dir_->path(), "", "--method fast --seed 3 --threads 2 --save-map map.bin");
        ASSERT_EQ(run.status, 0) << run.output;
        map_bytes_ = new std::string(read_file(dir_->file("map.bin")));
        embedded_ = new Result(read_result(dir_->file("result.dat")));
        // The same map with a neighbour index (a map this small gets none
        // of its own): 4 axes, a graph of degree 10, 80 candidates (k 60).
        embedding_map map;
        ASSERT_TRUE(load_map(dir_->file("map.bin").c_str(), map).ok());
        // Confirms that the plain map really has no index. Otherwise the tests that use it for the
        // exact search would be running through an index without notice.
        ASSERT_EQ(map.index.dims, 0);
        ASSERT_EQ(map.k, 60);
        // The capture is ended before the two statuses are asserted. A failing assertion returns
        // from this function, and a capture left open would make the next CaptureStdout abort the
        // test program.
        testing::internal::CaptureStdout();
        // The candidate count, 80, has to be at least the map's k of 60; the case
        // IndexCandidatesBelowK shows that 59 is refused.
        const emb_status indexed = index_map(map, {4, 10, 80});
        const emb_status saved = save_map(dir_->file("indexed.bin").c_str(), map);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(indexed.ok()) << indexed.text();
        ASSERT_TRUE(saved.ok()) << saved.text();
        indexed_bytes_ = new std::string(read_file(dir_->file("indexed.bin")));
    }
    // Every test places points with the primitive level the program selects
    // at start (as placing runs in the program and in a server), whatever an
    // earlier test left; the level before is restored afterwards.
    void SetUp() override {
        // Read before the selection changes it, so that TearDown can put back the level that was
        // in force before the test.
        saved_primitive_level_ = get_primitive_level();
        select_primitive_level(query_processor_code());
    }
    void TearDown() override { vec_set_level(saved_primitive_level_); }
    static void TearDownTestSuite() {
        delete dir_;
        delete map_bytes_;
        delete embedded_;
        delete indexed_bytes_;
    }
    // The suite's map bytes: with a neighbour index or without.
    static const std::string& bytes_of(bool indexed) { return indexed ? *indexed_bytes_ : *map_bytes_; }
    // The program's work after start-up with --add-to on `data` against map
    // bytes `map` in a fresh folder, in this process: status and output.
    static RunResult add_to(const DataFile& data, const std::string& map, TempDir& where,
                            const char* map_name = "map.bin") {
        data.write(where.file("data.dat"));
        DataFile::write_bytes(where.file("map.bin"), map);
        // The bytes are written to map.bin whatever `map_name` says; another name makes the run
        // look for a file that is not there. The string is kept in a variable because
        // options.add_to holds only a pointer into it, which must stay valid until the call
        // returns.
        const std::string map_path = where.file(map_name);
        embedder_options options;
        embedder_default_options(&options);
        options.add_to = map_path.c_str();
        RunResult r;
        testing::internal::CaptureStdout();
        r.status = embed_exchange_files(where.file("data.dat").c_str(),
                                        where.file("result.dat").c_str(), &options);
        r.output = testing::internal::GetCapturedStdout();
        return r;
    }

    static TempDir* dir_;
    static std::string* map_bytes_;
    // The program's own result for the map's points, in the same row order as the map's embedding;
    // its index links a map row to its data row and so to its cluster.
    static Result* embedded_;
    static std::string* indexed_bytes_;

private:
    int32_t saved_primitive_level_ = 0;
};
TempDir* Maps::dir_ = nullptr;
std::string* Maps::map_bytes_ = nullptr;
Result* Maps::embedded_ = nullptr;
std::string* Maps::indexed_bytes_ = nullptr;

// The tests that hold for both searches: the exact one and the index.
class EitherSearch : public Maps, public ::testing::WithParamInterface<bool> {};

// Places the map's own points again as if they were new and compares each placed position with the
// position the point already has. Close agreement is expected, not equal coordinates.
TEST_P(EitherSearch, PointsOfTheMapLandNextToThemselves) {
    ASSERT_EQ(embedded_->n, 600);
    DataFile f;
    f.n = 600;
    f.d = kDims;
    f.matrix = mixture(600, 1);
    TempDir where;  // through the program, end to end
    f.write(where.file("data.dat"));
    DataFile::write_bytes(where.file("map.bin"), bytes_of(GetParam()));
    const RunResult run = run_program(where.path(), "", "--add-to map.bin");
    ASSERT_EQ(run.status, 0) << run.output;
    const Result placed = read_result(where.file("result.dat"));
    ASSERT_EQ(placed.n, 600);
    ASSERT_EQ(placed.d, 2);
    // slot of each data row in the map
    std::vector<int32_t> slot(600);
    // Inverts the result's index: index[s] is the data row in slot s, so slot[row] gives back s.
    // As every point was embedded, each of the 600 rows gets its slot.
    for (int32_t s = 0; s < 600; ++s) slot[embedded_->index[s]] = s;
    double shared = 0.0;
    int32_t same_cluster = 0;
    for (int32_t i = 0; i < 600; ++i) {
        const int32_t row = placed.index[i];
        ASSERT_EQ(row, i);  // a fraction of 1: the data file's order
        const int32_t own = slot[row];
        // Both neighbour lists are taken among the map's rows, one around the placed position and
        // one around the embedded position. The point's own slot is left out of both, since it
        // would be a trivial member.
        const std::vector<int32_t> a = nearest10(embedded_->Y, 2, &placed.Y[i * 2], own);
        const std::vector<int32_t> b = nearest10(embedded_->Y, 2, &embedded_->Y[own * 2], own);
        std::vector<int32_t> both;
        std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
        // The share of common neighbours: 7 rows found in both lists of ten add 0.7. The average
        // over the 600 points must reach 0.8.
        shared += both.size() / 10.0;
        int32_t votes = 0;
        for (const int32_t j : a) votes += embedded_->index[j] % kClusters == row % kClusters;
        // A point counts when at least 6 of its 10 neighbours, a clear majority, come from its own
        // cluster.
        same_cluster += votes >= 6;
        EXPECT_TRUE(std::isfinite(placed.cost[i])) << i;
    }
    EXPECT_GE(shared / 600, 0.8);
    EXPECT_GE(same_cluster, 594);  // 99 %
}

// Uses points the map has never seen. Seed 99 draws them around the same centres as the map's
// points, so i % kClusters is the right cluster for both.
TEST_F(Maps, NewPointsJoinTheirClusters) {
    embedding_map map;
    TempDir where;
    DataFile::write_bytes(where.file("map.bin"), *map_bytes_);
    ASSERT_TRUE(load_map(where.file("map.bin").c_str(), map).ok());
    const int32_t m = 200;
    const std::vector<double> X = mixture(m, 99);
    std::vector<double> Y(m * 2), cost(m);
    ASSERT_TRUE(place_points(map, X.data(), m, Y.data(), cost.data()).ok());
    int32_t right = 0;
    for (int32_t i = 0; i < m; ++i) {
        const std::vector<int32_t> a = nearest10(map.embedding, 2, &Y[i * 2], -1);
        int32_t votes = 0;
        // Row j of the map's embedding is row j of the program's result, so its index gives the
        // data row, and that row modulo kClusters gives the cluster.
        for (const int32_t j : a) votes += embedded_->index[j] % kClusters == i % kClusters;
        right += votes >= 6;
    }
    EXPECT_GE(right, 196);  // 98 %
}

// A point's position must depend on the map and the point alone, not on its neighbours in the
// call, the number of threads or earlier calls to the same placer.
TEST_P(EitherSearch, OneByOneInBatchesAndAllAtOnceGiveTheSameBytes) {
    embedding_map map;
    TempDir where;
    DataFile::write_bytes(where.file("map.bin"), bytes_of(GetParam()));
    ASSERT_TRUE(load_map(where.file("map.bin").c_str(), map).ok());
    ASSERT_EQ(map.index.dims, GetParam() ? 4 : 0);
    map_placer placer;
    // The placer is prepared once and then serves all the calls below; any state that one call
    // left behind for the next would show up as different bytes.
    ASSERT_TRUE(placer.prepare(map).ok());
    const int32_t m = 60;
    const std::vector<double> X = mixture(m, 5);
    const int32_t saved = thread_count_setting();
    set_thread_count(2);
    std::vector<double> all_y(m * 2), all_c(m);
    ASSERT_TRUE(placer.place(X.data(), m, all_y.data(), all_c.data()).ok());
    set_thread_count(1);
    std::vector<double> one_y(m * 2), one_c(m), batch_y(m * 2), batch_c(m);
    for (int32_t i = 0; i < m; ++i)
        ASSERT_TRUE(placer.place(&X[i * kDims], 1, &one_y[i * 2], &one_c[i]).ok());
    set_thread_count(2);
    // Batches of 7 do not divide 60: eight full batches cover 56 points and the last one holds 4,
    // so a short final batch is tested too.
    for (int32_t i = 0; i < m; i += 7) {
        const int32_t count = std::min(7, m - i);
        ASSERT_TRUE(placer.place(&X[i * kDims], count, &batch_y[i * 2], &batch_c[i]).ok());
    }
    set_thread_count(saved);
    // A second placer of the same map (the grid built again) agrees too.
    std::vector<double> again_y(m * 2), again_c(m);
    ASSERT_TRUE(place_points(map, X.data(), m, again_y.data(), again_c.data()).ok());
    const size_t yb = sizeof(double) * m * 2, cb = sizeof(double) * m;
    // The comparison is on bytes, not within a tolerance, so a difference in the last bit of a
    // single coordinate or cost fails.
    EXPECT_EQ(std::memcmp(all_y.data(), one_y.data(), yb), 0);
    EXPECT_EQ(std::memcmp(all_c.data(), one_c.data(), cb), 0);
    EXPECT_EQ(std::memcmp(all_y.data(), batch_y.data(), yb), 0);
    EXPECT_EQ(std::memcmp(all_c.data(), batch_c.data(), cb), 0);
    EXPECT_EQ(std::memcmp(all_y.data(), again_y.data(), yb), 0);
    EXPECT_EQ(std::memcmp(all_c.data(), again_c.data(), cb), 0);
}

// Through the index every step of placing (the walk's and the ranking's
// single-precision sums, the calibration, the point's optimisation in eight
// lanes) does the same operations on every kernel level and every primitive
// level: the same bytes on any processor. First the program's primitive
// level (the fixture's) on every kernel level, then every other primitive
// level likewise.
TEST_F(Maps, PlacingThroughTheIndexGivesTheSameBytesOnEveryKernelLevel) {
    embedding_map map;
    TempDir where;
    DataFile::write_bytes(where.file("map.bin"), *indexed_bytes_);
    ASSERT_TRUE(load_map(where.file("map.bin").c_str(), map).ok());
    ASSERT_GT(map.index.dims, 0);
    const int32_t m = 40;
    const std::vector<double> X = mixture(m, 11);
    const int32_t program_level = get_primitive_level();
    // The program's level comes first because the first combination run supplies the bytes that
    // all later ones are compared with. The loop leaves the last level set; the fixture's TearDown
    // restores the earlier one.
    std::vector<int32_t> primitive_levels{program_level};
    for (int32_t l = 0; l <= 3; ++l)
        if (l != program_level) primitive_levels.push_back(l);
    std::vector<double> first_y, first_c;
    for (const int32_t primitive : primitive_levels) {
        vec_set_level(primitive);
        for (const kernel_level level : kernel_levels_supported()) {
            const kernel_level_scope forced(level);
            ASSERT_TRUE(forced.ok());
            std::vector<double> y(m * 2), c(m);
            ASSERT_TRUE(place_points(map, X.data(), m, y.data(), c.data()).ok());
            // An empty first_y marks the first combination, which is stored and has nothing to be
            // compared with yet.
            if (first_y.empty()) {
                first_y = y;
                first_c = c;
                continue;
            }
            EXPECT_EQ(std::memcmp(first_y.data(), y.data(), sizeof(double) * y.size()), 0)
                << "primitive level " << primitive << ", kernel level "
                << kernel_level_name(level);
            EXPECT_EQ(std::memcmp(first_c.data(), c.data(), sizeof(double) * c.size()), 0)
                << "primitive level " << primitive << ", kernel level "
                << kernel_level_name(level);
        }
    }
}

// Bool() yields false and true, which the tests pass to bytes_of. The names make a failure read as
// Exact or Index instead of 0 or 1.
INSTANTIATE_TEST_SUITE_P(Maps, EitherSearch, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Index" : "Exact"; });

// The index's k are the exact search's wherever the walk found them: every
// row it answers carries the exact search's distance (to single precision),
// in order, a map point finds itself at distance 0, and most neighbours are
// found.
TEST_F(Maps, TheIndexAnswersTheExactSearchsNeighboursAndDistances) {
    TempDir where;
    DataFile::write_bytes(where.file("map.bin"), *indexed_bytes_);
    embedding_map map;
    ASSERT_TRUE(load_map(where.file("map.bin").c_str(), map).ok());
    std::unique_ptr<reference_search> indexed;
    ASSERT_TRUE(make_reference_search(map, indexed).ok());
    embedding_map plain = map;
    // The same map with an emptied index, so make_reference_search falls back to the exact search
    // and both searches work on identical reference rows.
    plain.index = map_index{};
    std::unique_ptr<reference_search> exact;
    ASSERT_TRUE(make_reference_search(plain, exact).ok());
    // New points, and map points (each must find itself first).
    const int32_t m = 200, k = map.k;
    std::vector<double> X = mixture(m, 7);
    // The reference rows are stored normalised, so the new points must be brought to the same
    // scale before their distances mean anything.
    normalise_with(map.input_lowest, map.input_highest, X.data(), m * kDims);
    // Replaces the first 20 points by map rows. This must come after the normalisation, because
    // these rows are already normalised and would otherwise be scaled twice and no longer match
    // themselves.
    std::copy_n(map.reference.begin(), 20 * kDims, X.begin());
    std::vector<const double*> rows;
    for (int32_t i = 0; i < m; ++i) rows.push_back(X.data() + i * kDims);
    // Point i's answers occupy entries i * k to (i + 1) * k - 1, in both the row and the distance
    // arrays.
    std::vector<int32_t> a(m * k), b(m * k);
    std::vector<double> ad(m * k), bd(m * k);
    ASSERT_TRUE(indexed->nearest(rows.data(), m, k, a.data(), ad.data()).ok());
    ASSERT_TRUE(exact->nearest(rows.data(), m, k, b.data(), bd.data()).ok());
    int64_t found = 0;
    for (int32_t i = 0; i < m; ++i) {
        if (i < 20) {
            EXPECT_EQ(ad[i * k], 0.0) << i;
            EXPECT_EQ(bd[i * k], 0.0) << i;
        }
        for (int32_t e = 0; e < k; ++e) {
            const int32_t j = a[i * k + e];
            // The index ranks by single-precision distances.
            const double full = pair_distance(rows[i], map.reference.data() + j * kDims, kDims);
            // The tolerance is relative, so it shrinks to 0 where the full distance is 0: a point
            // must then be reported at exactly 0.
            ASSERT_NEAR(ad[i * k + e], full, 1e-5 * full) << i << " " << e;
            if (e > 0) {
                ASSERT_LE(ad[i * k + e - 1], ad[i * k + e]);
            }
            // Adds 1 when the exact answer for the same point also holds row j. Over 200 points
            // and 60 neighbours there are 12000 answers, and 0.85 of them is 10200.
            found += std::count(b.begin() + i * k, b.begin() + (i + 1) * k, j);
        }
    }
    // 4 axes of 8 dimensions and 80 candidates for 60: 0.91 found.
    EXPECT_GE(static_cast<double>(found) / (m * k), 0.85);
}

// A map of the first format version (no index) still loads and places as
// the same map in the current version.
TEST_F(Maps, AVersionOneMapStillPlaces) {
    std::string v1 = *map_bytes_;
    // Only the version field changes. The other header bytes can stay because a map without an
    // index has zeros where version 1 has reserved bytes. The version is covered by the checksum,
    // hence the reseal.
    poke<uint32_t>(v1, 8, 1);
    reseal(v1);
    DataFile data;
    data.n = 50;
    data.d = kDims;
    data.matrix = mixture(50, 6);
    TempDir old_map, new_map;
    const RunResult a = add_to(data, v1, old_map);
    const RunResult b = add_to(data, *map_bytes_, new_map);
    ASSERT_EQ(a.status, 0) << a.output;
    ASSERT_EQ(b.status, 0) << b.output;
    EXPECT_EQ(read_file(old_map.file("result.dat")), read_file(new_map.file("result.dat")));
}

// Covers input that is bad from the start (NaN, infinity) and input that only becomes infinite on
// the way: 1.7e308 is finite, but scaled by a range of 0.5 it doubles to 3.4e308, past the largest
// double of about 1.8e308.
TEST_F(Maps, RefusesAPointThatIsNotFiniteOrOverflows) {
    embedding_map map;
    TempDir where;
    DataFile::write_bytes(where.file("map.bin"), *map_bytes_);
    ASSERT_TRUE(load_map(where.file("map.bin").c_str(), map).ok());
    // A map of a narrow input range: finite values far outside it overflow
    // once normalised.
    map.input_highest = map.input_lowest + 0.5;
    for (const double bad : {std::nan(""), HUGE_VAL, 1.7e308}) {
        std::vector<double> X = mixture(3, 5);
        X[kDims + 2] = bad;  // point 1
        std::vector<double> Y(6, -1.0), cost(3);
        const emb_status s = place_points(map, X.data(), 3, Y.data(), cost.data());
        EXPECT_FALSE(s.ok()) << bad;
        // Points are counted from 0, so the bad value in the second row is reported as point 1.
        // The space after the number keeps point 10 or 12 from matching.
        EXPECT_NE(std::string(s.text()).find("point 1 "), std::string::npos) << s.text();
    }
}

TEST(ReferenceSearch, FindsTheKNearestByDistanceThenRowEvenAmongTies) {
    // 300 reference points on a coarse lattice (many equal distances), 70
    // queries: the answer is the first k of all rows ordered by (distance,
    // row), the distances those of the distance kernel.
    embedding_map map;
    map.n = 300;
    map.input_dims = 3;
    // Each coordinate repeats with period 5 in j, so the 300 rows are 5 distinct points, 60 times
    // each: rows 1 and 6 are both (2, 3, 4). With k = 17 all of a query's answers lie at one
    // distance, and the row number alone decides which rows are returned.
    for (int32_t j = 0; j < map.n; ++j)
        for (int32_t c = 0; c < 3; ++c) map.reference.push_back(double((j * (c + 2)) % 5));
    std::unique_ptr<reference_search> search;
    ASSERT_TRUE(make_reference_search(map, search).ok());
    const int32_t m = 70, k = 17;
    std::vector<double> q;
    for (int32_t i = 0; i < m; ++i)
        for (int32_t c = 0; c < 3; ++c) q.push_back(double((i * (c + 3)) % 7) * 0.5);
    std::vector<const double*> rows;
    for (int32_t i = 0; i < m; ++i) rows.push_back(q.data() + i * 3);
    std::vector<int32_t> nb(m * k);
    std::vector<double> dist(m * k);
    ASSERT_TRUE(search->nearest(rows.data(), m, k, nb.data(), dist.data()).ok());
    for (int32_t i = 0; i < m; ++i) {
        std::vector<std::pair<double, int32_t>> all;
        for (int32_t j = 0; j < map.n; ++j)
            all.push_back({pair_distance(rows[i], map.reference.data() + j * 3, 3), j});
        // The expected answer by brute force: sorting the pairs orders by distance and then by the
        // lower row, exactly the order the search promises.
        std::sort(all.begin(), all.end());
        for (int32_t e = 0; e < k; ++e) {
            ASSERT_EQ(nb[i * k + e], all[e].second) << i << " " << e;
            // Equality without a tolerance is right here, because the expected value comes from
            // pair_distance, the same distance kernel the search is held to.
            ASSERT_EQ(dist[i * k + e], all[e].first) << i << " " << e;
        }
    }
}

// ---- Refused map files --------------------------------------------------------

struct MapDamage {
    // Becomes part of the test's name, so it must be unique in the table and consist of letters
    // and digits.
    const char* name;
    // Changes the good map bytes (or the data file) into the case.
    void (*damage)(std::string& map, DataFile& data);
    const char* message;  // text the one Error: line must contain
    bool indexed = false;  // damages the map with an index
};

// Prints the case by its name, not as raw bytes.
void PrintTo(const MapDamage& c, std::ostream* os) { *os << c.name; }

// Cases that expect a message about a header field leave the checksum stale, which also pins the
// order of the checks: the header is judged before the checksum. Damage inside the projections or
// the graph is resealed, since the checksum would otherwise be reported first and hide the check
// under test.
const MapDamage kDamages[] = {
    {"EmptyFile", [](std::string& b, DataFile&) { b.clear(); }, "truncated: 0 bytes"},
    {"BadMagic", [](std::string& b, DataFile&) { b[0] = 'X'; }, "not a map file"},
    {"ForeignFile", [](std::string& b, DataFile& d) { b = d.bytes(); }, "not a map file"},
    {"OtherVersion", [](std::string& b, DataFile&) { poke<uint32_t>(b, 8, 3); }, "version 3"},
    {"TruncatedInMagic", [](std::string& b, DataFile&) { b.resize(5); }, "truncated"},
    {"TruncatedInHeader", [](std::string& b, DataFile&) { b.resize(60); }, "truncated"},
    {"TruncatedAfterHeader", [](std::string& b, DataFile&) { b.resize(120); }, "truncated"},
    {"TruncatedInReference", [](std::string& b, DataFile&) { b.resize(5000); }, "truncated"},
    {"TruncatedChecksum", [](std::string& b, DataFile&) { b.resize(b.size() - 1); }, "truncated"},
    {"TrailingBytes", [](std::string& b, DataFile&) { b += std::string(8, '\0'); }, "damaged"},
    {"FlippedEmbeddingByte", [](std::string& b, DataFile&) { b[b.size() - 20] ^= 0x10; }, "checksum"},
    {"FlippedReferenceByte", [](std::string& b, DataFile&) { b[500] ^= 0x01; }, "checksum"},
    {"NaNPerplexity", [](std::string& b, DataFile&) { poke(b, 40, std::nan("")); }, "perplexity NaN"},
    {"InfiniteZ", [](std::string& b, DataFile&) { poke(b, 64, HUGE_VAL); }, "Z +Inf"},
    {"NaNMinimum", [](std::string& b, DataFile&) { poke(b, 48, std::nan("")); }, "input minimum NaN"},
    {"NegativeLearningRate", [](std::string& b, DataFile&) { poke(b, 72, -1.0); }, "learning rate -1"},
    {"NonzeroReservedByteOfVersionOne",
     [](std::string& b, DataFile&) {
         // Byte 110 is reserved in version 1 only; in the current version it belongs to the
         // candidate count at 108. The version has to be lowered for the byte to be judged as
         // reserved.
         poke<uint32_t>(b, 8, 1);
         b[110] = 1;
     },
     "reserved byte 110"},
    {"CandidatesWithoutIndex", [](std::string& b, DataFile&) { poke<int32_t>(b, 108, 70); },
     "index candidates 70"},
    {"GraphWithoutIndex", [](std::string& b, DataFile&) { poke<int64_t>(b, 112, 16); },
     "index bytes 16"},
    {"IndexDimsBeyondInput", [](std::string& b, DataFile&) { poke<int32_t>(b, 104, 9); },
     "index dimensions 9"},
    // The map with an index.
    {"IndexCandidatesBelowK", [](std::string& b, DataFile&) { poke<int32_t>(b, 108, 59); },
     "index candidates 59", true},
    {"IndexGraphBytesNotWhole", [](std::string& b, DataFile&) { poke<int64_t>(b, 112, peek<int64_t>(b, 112) + 4); },
     "index bytes", true},
    {"IndexGraphLongerThanTheFile", [](std::string& b, DataFile&) { poke<int64_t>(b, 112, peek<int64_t>(b, 112) + 8); },
     "truncated", true},
    {"IndexWithoutItsSection", [](std::string& b, DataFile&) { b.resize(offsets_of(b).projected); b += std::string(8, 0); },
     "truncated", true},
    {"FlippedGraphByte", [](std::string& b, DataFile&) { b[b.size() - 12] ^= 0x04; }, "checksum", true},
    {"NaNProjection",
     [](std::string& b, DataFile&) {
         // Eight bytes in is the second double of the projections, still within point 0's four
         // values, hence row 0 in the message.
         poke(b, offsets_of(b).projected + 8, std::nan(""));
         reseal(b);
     },
     "holds NaN at row 0 of its index projections", true},
    {"GraphOfOtherPoints",
     [](std::string& b, DataFile&) {
         // The graph begins with its own point count, which must equal the map's 600.
         poke<int32_t>(b, offsets_of(b).graph, 599);
         reseal(b);
     },
     "damaged neighbour index: made for other points", true},
    {"GraphTreeNodeOutOfOrder",
     [](std::string& b, DataFile&) {
         // The first tree starts at graph + 12 with its node count and its root at + 16, so + 24
         // is the root's third field. A child that is not behind its parent could send a descent
         // round in circles.
         poke<int32_t>(b, offsets_of(b).graph + 24, 0);  // the root its own left child
         reseal(b);
     },
     "damaged neighbour index: a tree node out of order", true},
    {"GraphSplitPointOutOfRange",
     [](std::string& b, DataFile&) {
         // The root's first field names a point. Valid rows are 0 to 599, so 600 is the first
         // value out of range.
         poke<int32_t>(b, offsets_of(b).graph + 16, 600);
         reseal(b);
     },
     "damaged neighbour index: a split point out of range", true},
    {"GraphLinkCountOutOfRange",
     [](std::string& b, DataFile&) {
         // A negative count would turn into a huge length if it were used unsigned, so it has to
         // be refused before the links are read.
         poke<int32_t>(b, offsets_of(b).counts, -1);
         reseal(b);
     },
     "damaged neighbour index: a link count out of range", true},
    {"GraphLinksShorterThanCounted",
     [](std::string& b, DataFile&) {
         // The offsets are taken while the bytes are still good. Two more 4-byte links claim 8
         // bytes the graph does not have, while the count itself remains plausible, so the
         // mismatch in length is what gets reported.
         const index_offsets o = offsets_of(b);
         poke<int32_t>(b, o.counts, peek<int32_t>(b, o.counts) + 2);
         reseal(b);
     },
     "damaged neighbour index: a length that does not match its links", true},
    {"GraphLinkOutOfRange",
     [](std::string& b, DataFile&) {
         // One past the last row: following such a link would read beyond the reference points.
         poke<int32_t>(b, offsets_of(b).links, 600);
         reseal(b);
     },
     "damaged neighbour index: a link out of range", true},
    {"ZeroExaggeration", [](std::string& b, DataFile&) { poke(b, 96, 0.0); }, "exaggeration 0"},
    {"ZeroNeighbours", [](std::string& b, DataFile&) { poke<int32_t>(b, 24, 0); }, "neighbour count 0"},
    {"FourOutputDims", [](std::string& b, DataFile&) { poke<int32_t>(b, 20, 4); }, "output dimensions 4"},
    {"FloatReference", [](std::string& b, DataFile&) { poke<int32_t>(b, 28, 4); }, "reference value size 4"},
    {"HugeCountsOverflow",
     [](std::string& b, DataFile&) {
         // The product of the two counts is about 4.6e18, and times 8 bytes about 3.7e19, more
         // than 64 bits can hold. A size check that multiplied first would wrap around and could
         // accept the file.
         poke<int32_t>(b, 12, 2147483647);
         poke<int32_t>(b, 16, 2147483647);
         poke<int32_t>(b, 24, 90);
     },
     "too many"},
    {"HugePointCount",
     [](std::string& b, DataFile&) { poke<int32_t>(b, 12, 1000000000); }, "too many"},
    {"LargeCountsBeyondTheFile",
     [](std::string& b, DataFile&) { poke<int32_t>(b, 12, 200000000); }, "truncated"},
    {"InputDimensionMismatch",
     [](std::string&, DataFile& d) {
         // The matrix is rebuilt for 9 dimensions, 20 * 9 = 180 values, so that the data file is
         // valid in itself and the mismatch with the map is the sole reason to refuse it.
         d.d = kDims + 1;
         d.matrix = std::vector<double>(static_cast<size_t>(d.n) * d.d, 1.0);
     },
     "data file has 9 input dimensions; the map"},
    {"OutputDimensionMismatch", [](std::string&, DataFile& d) { d.out_dims = 3; },
     "asks for 3 output dimensions; the map"},
    {"LandmarksInTheData", [](std::string&, DataFile& d) { d.landmark_spec = 0.5; },
     "--add-to needs every point embedded"},
};

class MapRefusals : public Maps, public ::testing::WithParamInterface<MapDamage> {};

TEST_P(MapRefusals, OneErrorLineNamingItAndNoResult) {
    const MapDamage& c = GetParam();
    // A copy, because the case changes it in place and the suite's bytes must stay good for the
    // cases that follow.
    std::string map = bytes_of(c.indexed);
    DataFile data;
    data.n = 20;
    data.d = kDims;
    data.matrix = mixture(20, 4);
    c.damage(map, data);
    TempDir where;
    const RunResult run = add_to(data, map, where);
    EXPECT_EQ(run.status, 1) << run.output;
    size_t errors = 0, at = 0;
    std::string line;
    // Counts every occurrence in the output, so a failure reported a second time by an outer layer
    // fails the test as well.
    for (size_t p = run.output.find("Error:"); p != std::string::npos;
         p = run.output.find("Error:", p + 1)) {
        ++errors;
        at = p;
    }
    ASSERT_EQ(errors, 1u) << run.output;
    // Cuts out the one error line, so the expected text must stand in that line and not elsewhere
    // in the output. Without a newline the cut runs to the end of the output.
    line = run.output.substr(at, run.output.find('\n', at) - at);
    EXPECT_NE(line.find(c.message), std::string::npos) << line;
    EXPECT_FALSE(fs::exists(where.file("result.dat")));
    EXPECT_EQ(read_file(where.file("map.bin")), map);  // the map is never written
}

INSTANTIATE_TEST_SUITE_P(Table, MapRefusals, ::testing::ValuesIn(kDamages),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(Maps, AMissingMapIsOneErrorLine) {
    TempDir where;
    DataFile data;
    data.n = 20;
    data.d = kDims;
    data.matrix = mixture(20, 4);
    // The folder does hold a good map.bin; the options name another file, so the message must
    // quote the path that was asked for.
    const RunResult run = add_to(data, *map_bytes_, where, "nowhere.bin");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("Error: could not open map file '" + where.file("nowhere.bin") + "'."),
              std::string::npos)
        << run.output;
    EXPECT_FALSE(fs::exists(where.file("result.dat")));
}

// ---- Refused --save-map runs ---------------------------------------------------

struct SaveMapCase {
    const char* name;
    int32_t method;
    bool add_to_as_well;
    // 1 keeps every point; 0.5 of the 100 points leaves 50, the figures the expected message
    // quotes.
    double landmark_spec;
    const char* message;
};

void PrintTo(const SaveMapCase& c, std::ostream* os) { *os << c.name; }

class SaveMapRefusals : public ::testing::TestWithParam<SaveMapCase> {};

TEST_P(SaveMapRefusals, OneErrorLineBeforeTheRun) {
    const SaveMapCase& c = GetParam();
    TempDir where;
    DataFile data;
    data.n = 100;
    data.d = kDims;
    data.perplexity = 10.0;
    data.landmark_spec = c.landmark_spec;
    data.matrix = mixture(100, 2);
    data.write(where.file("data.dat"));
    const std::string map_path = where.file("m.bin");
    embedder_options options;
    embedder_default_options(&options);
    options.method = c.method;
    options.seed_given = 1;
    options.save_map = map_path.c_str();
    // Both options name the same path, and no file exists there. Expecting the message about the
    // combination means the conflict has to be found before the map is opened, as a missing file
    // would give a different error.
    if (c.add_to_as_well) options.add_to = map_path.c_str();
    testing::internal::CaptureStdout();
    const int status = embed_exchange_files(where.file("data.dat").c_str(),
                                            where.file("result.dat").c_str(), &options);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 1) << out;
    const size_t at = out.find("Error:");
    ASSERT_NE(at, std::string::npos) << out;
    // Searching on from just after the first hit proves that there is exactly one error.
    EXPECT_EQ(out.find("Error:", at + 1), std::string::npos) << out;
    EXPECT_NE(out.find(c.message, at), std::string::npos) << out;
    EXPECT_EQ(out.find("Iteration"), std::string::npos) << out;  // never ran
    EXPECT_FALSE(fs::exists(where.file("result.dat")));
    // A refused run must not leave a map behind either, not even an empty one.
    EXPECT_FALSE(fs::exists(map_path));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SaveMapRefusals,
    ::testing::Values(
        SaveMapCase{"ExactMethod", EMBEDDER_METHOD_EXACT, false, 1.0,
                    "--save-map needs --method fast"},
        SaveMapCase{"LandmarkFraction", EMBEDDER_METHOD_FAST, false, 0.5,
                    "--save-map needs every point embedded (landmark fraction 1), not 50 of 100"},
        SaveMapCase{"WithAddTo", EMBEDDER_METHOD_FAST, true, 1.0, "cannot be used together"}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- Options ---------------------------------------------------------------------

TEST(MapOptions, FileNamesAreTakenAsGivenAndEmptyOnesRefused) {
    // Covers both ways of giving a value: as the next argument, where a space in the name must
    // survive, and joined with an equals sign.
    const char* args[] = {"embedder", "--save-map", "a b.map", "--add-to=c.map"};
    embedder_options o;
    ASSERT_EQ(embedder_parse_options(4, const_cast<char**>(args), &o), 0);
    EXPECT_STREQ(o.save_map, "a b.map");
    EXPECT_STREQ(o.add_to, "c.map");
    for (const char* bad : {"--add-to=", "--save-map="}) {
        const char* argv[] = {"embedder", bad};
        testing::internal::CaptureStderr();
        // The parser returns 2 for a command line it refuses and 0 for one it accepts. An empty
        // name after the equals sign must not pass as "no map wanted".
        EXPECT_EQ(embedder_parse_options(2, const_cast<char**>(argv), &o), 2);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("needs a file name"), std::string::npos) << err;
    }
    // Here the option is the last argument and has no value at all; the parser must refuse it
    // rather than read past the end. Standard error is captured just to keep the message out of
    // the test output.
    const char* last[] = {"embedder", "--add-to"};
    testing::internal::CaptureStderr();
    EXPECT_EQ(embedder_parse_options(2, const_cast<char**>(last), &o), 2);
    testing::internal::GetCapturedStderr();
}

}  // namespace
