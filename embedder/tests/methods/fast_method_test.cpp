// The program's options, the fast method's gradient against the reference
// gradient, and fast runs end to end (program and library routine).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <string>
#include <vector>

#include "embedder.h"
#include "gradient/dense_gradient.h"
#include "optimise/schedule.h"
#include "support/parallel.h"
#include "gradient/sparse_gradient.h"
#include "affinities/sparse_rows.h"
#include "test_support.h"

namespace {

using namespace embtest;

// ---- Options ----------------------------------------------------------------

struct OptionCase {
    std::vector<std::string> args;
    int32_t result;          // 0 sound, 1 help, 2 refused
    int32_t method;          // expected when sound
    int32_t seed_given;
    uint32_t seed;
    int32_t threads;
    const char* refusal;     // text the stderr line must contain when refused
    int32_t init = EMBEDDER_INIT_PCA;  // expected when sound
    int32_t iterations = 0;
};

class Options : public ::testing::TestWithParam<OptionCase> {};

TEST_P(Options, ParsesOrRefusesWithOneLineNamingTheArgument) {
    const OptionCase& c = GetParam();
    std::vector<std::string> storage = {"embedder"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& s : storage) argv.push_back(s.data());
    embedder_options options;
    embedder_default_options(&options);
    options.threads = -7;  // must be overwritten on success, kept on refusal
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const int32_t result =
        embedder_parse_options(static_cast<int>(argv.size()), argv.data(), &options);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(result, c.result) << err;
    if (result == 0) {
        EXPECT_EQ(options.method, c.method);
        EXPECT_EQ(options.seed_given, c.seed_given);
        if (c.seed_given) {
            EXPECT_EQ(options.seed, c.seed);
        }
        EXPECT_EQ(options.threads, c.threads);
        EXPECT_EQ(options.init, c.init);
        EXPECT_EQ(options.iterations, c.iterations);
        EXPECT_EQ(err, "");
    } else if (result == 1) {
        EXPECT_NE(out.find("usage: embedder"), std::string::npos);
    } else {
        EXPECT_EQ(options.threads, -7);
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find(c.refusal), std::string::npos) << err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Options,
    ::testing::Values(
        OptionCase{{}, 0, EMBEDDER_METHOD_EXACT, 0, 0, 0, ""},
        OptionCase{{"--method", "fast"}, 0, EMBEDDER_METHOD_FAST, 0, 0, 0, ""},
        OptionCase{{"--method=exact", "--seed=0"}, 0, EMBEDDER_METHOD_EXACT, 1, 0, 0, ""},
        OptionCase{{"--seed", "4294967295", "--threads", "3", "--method", "fast"}, 0,
                   EMBEDDER_METHOD_FAST, 1, 4294967295u, 3, ""},
        OptionCase{{"--threads=1", "--threads=2"}, 0, EMBEDDER_METHOD_EXACT, 0, 0, 2, ""},
        OptionCase{{"--help"}, 1, 0, 0, 0, 0, ""},
        OptionCase{{"--frob"}, 2, 0, 0, 0, 0, "'--frob'"},
        OptionCase{{"fast"}, 2, 0, 0, 0, 0, "'fast'"},
        OptionCase{{"-m", "fast"}, 2, 0, 0, 0, 0, "'-m'"},
        OptionCase{{"--method"}, 2, 0, 0, 0, 0, "--method needs a value"},
        OptionCase{{"--method", "quick"}, 2, 0, 0, 0, 0, "'quick'"},
        OptionCase{{"--method=Fast"}, 2, 0, 0, 0, 0, "'Fast'"},
        OptionCase{{"--seed", "-1"}, 2, 0, 0, 0, 0, "'-1'"},
        OptionCase{{"--seed", "4294967296"}, 2, 0, 0, 0, 0, "'4294967296'"},
        OptionCase{{"--seed", "12abc"}, 2, 0, 0, 0, 0, "'12abc'"},
        OptionCase{{"--seed="}, 2, 0, 0, 0, 0, "--seed must be"},
        OptionCase{{"--seed", " 5"}, 2, 0, 0, 0, 0, "' 5'"},
        OptionCase{{"--threads", "0"}, 2, 0, 0, 0, 0, "'0'"},
        OptionCase{{"--threads", "4097"}, 2, 0, 0, 0, 0, "'4097'"},
        OptionCase{{"--threads", "99999999999999999999"}, 2, 0, 0, 0, 0, "'99999999999999999999'"},
        OptionCase{{"--seed", "1", "--nope=2"}, 2, 0, 0, 0, 0, "'--nope=2'"},
        // The fast method's start and iteration count.
        OptionCase{{"--method", "fast", "--init", "random"}, 0, EMBEDDER_METHOD_FAST, 0, 0, 0, "",
                   EMBEDDER_INIT_RANDOM},
        OptionCase{{"--init=random", "--init=pca", "--method=fast"}, 0, EMBEDDER_METHOD_FAST, 0, 0,
                   0, "", EMBEDDER_INIT_PCA},
        OptionCase{{"--iterations", "750", "--method", "fast"}, 0, EMBEDDER_METHOD_FAST, 0, 0, 0, "",
                   EMBEDDER_INIT_PCA, 750},
        OptionCase{{"--method", "fast", "--iterations=1000000", "--init", "random"}, 0,
                   EMBEDDER_METHOD_FAST, 0, 0, 0, "", EMBEDDER_INIT_RANDOM, 1000000},
        OptionCase{{"--method", "fast", "--init"}, 2, 0, 0, 0, 0, "--init needs a value"},
        OptionCase{{"--method", "fast", "--init", "PCA"}, 2, 0, 0, 0, 0, "--init must be pca or random, not 'PCA'"},
        OptionCase{{"--method", "fast", "--init="}, 2, 0, 0, 0, 0, "--init must be"},
        OptionCase{{"--method", "fast", "--iterations"}, 2, 0, 0, 0, 0, "--iterations needs a value"},
        OptionCase{{"--method", "fast", "--iterations", "0"}, 2, 0, 0, 0, 0, "--iterations must be a whole number from 1 to 1000000, not '0'"},
        OptionCase{{"--method", "fast", "--iterations", "-5"}, 2, 0, 0, 0, 0, "'-5'"},
        OptionCase{{"--method", "fast", "--iterations", "2.5"}, 2, 0, 0, 0, 0, "'2.5'"},
        OptionCase{{"--method", "fast", "--iterations", "1e3"}, 2, 0, 0, 0, 0, "'1e3'"},
        OptionCase{{"--method", "fast", "--iterations", "1000001"}, 2, 0, 0, 0, 0, "'1000001'"},
        OptionCase{{"--method", "fast", "--iterations=99999999999999999999"}, 2, 0, 0, 0, 0, "'99999999999999999999'"},
        // The exact method's start and schedule are fixed, whatever the order.
        OptionCase{{"--init", "random"}, 2, 0, 0, 0, 0, "--init applies to --method fast only"},
        OptionCase{{"--iterations", "500", "--method", "exact"}, 2, 0, 0, 0, 0, "--iterations applies to --method fast only"},
        OptionCase{{"--method", "fast", "--iterations", "5", "--method", "exact"}, 2, 0, 0, 0, 0, "--iterations applies"}));

TEST(ProgramOptions, RefusalEndsBeforeTheDataFileIsRead) {
    TempDir dir;
    DataFile f;
    f.n = 20;
    f.d = 2;
    f.matrix = clustered_points(20, 2);
    f.write(dir.file("data.dat"));
    struct {
        const char* args;
        const char* named;
    } cases[] = {{"--method slow", "'slow'"},
                 {"--threads", "--threads needs a value"},
                 {"--method fast --iterations 0", "'0'"},
                 {"--init pca", "--init applies to --method fast only"},
                 {"--seed 1 extra", "'extra'"}};
    for (const auto& c : cases) {
        const RunResult r = run_program(dir.path(), "", std::string(c.args) + " 2>stderr.txt");
        const std::string err = read_file(dir.file("stderr.txt"));
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_EQ(r.output, "") << c.args;  // not even the banner
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find(c.named), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(dir.file("result.dat"))) << c.args;
    }
}

// ---- The sparse gradient against the reference gradient ---------------------

// A symmetric sparse P over random neighbour pairs (about `per_row` per row),
// normalised to sum 1, and the same P as a dense matrix with the exact
// method's floor 1e-14 on every entry.
struct SparseCase {
    sparse_rows P;
    std::vector<double> dense;
};

SparseCase random_sparse(int32_t n, int32_t per_row, uint32_t seed) {
    uint32_t s = seed;
    auto next = [&s]() {
        s = s * 1664525u + 1013904223u;
        return s >> 8;
    };
    std::vector<double> dense(static_cast<size_t>(n) * n, 0.0);
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t m = 0; m < per_row; ++m) {
            const int32_t j = static_cast<int32_t>(next() % static_cast<uint32_t>(n));
            if (j == i) continue;
            const double v = 1.0 + (next() % 1000) / 100.0;
            dense[static_cast<size_t>(i) * n + j] += v;
            dense[static_cast<size_t>(j) * n + i] += v;
        }
    }
    double total = 0.0;
    for (double v : dense) total += v;
    SparseCase c;
    c.P.n = n;
    c.P.start.push_back(0);
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j) {
            double& v = dense[static_cast<size_t>(i) * n + j];
            v /= total;
            if (v > 0.0) {
                c.P.column.push_back(j);
                c.P.value.push_back(v);
            }
            v += 1e-14;
        }
        c.P.start.push_back(static_cast<int64_t>(c.P.column.size()));
    }
    c.dense = std::move(dense);
    return c;
}

std::vector<double> spread_points(int32_t n, int32_t d, double spread, uint32_t seed) {
    std::vector<double> Y = clustered_points(n, d, seed);
    for (double& y : Y) y *= spread;
    return Y;
}

double relative_difference(const std::vector<double>& a, const std::vector<double>& b) {
    double diff = 0.0, norm = 0.0;
    for (size_t e = 0; e < a.size(); ++e) {
        diff += (a[e] - b[e]) * (a[e] - b[e]);
        norm += b[e] * b[e];
    }
    return std::sqrt(diff / norm);
}

class SparseGradient : public ::testing::TestWithParam<int32_t> {};

TEST_P(SparseGradient, MatchesTheReferenceGradientErrorAndCosts) {
    const int32_t d = GetParam();
    const int32_t n = 600;
    SparseCase c = random_sparse(n, 8, 11);
    for (double spread : {0.3, 3.0}) {
        const std::vector<double> Y = spread_points(n, d, spread, 5);
        std::vector<double> G_ref(static_cast<size_t>(n) * d), costs_ref(n);
        double error_ref = 0.0;
        ASSERT_EQ(reference_gradient(c.dense.data(), Y.data(), n, d, G_ref.data(), &error_ref,
                                     costs_ref.data()),
                  0);

        sparse_gradient method(c.P, d);
        ASSERT_TRUE(method.allocate(2));
        std::vector<double> G(static_cast<size_t>(n) * d), costs(n);
        const double error = method.gradient(Y.data(), G.data(), true, costs.data());
        // The gradient is attraction less repulsion; in a compact embedding it
        // is much smaller than either, so the grid's error (1e-3 of the
        // repulsion at most) weighs more in it.
        EXPECT_LT(relative_difference(G, G_ref), 2e-3) << "spread " << spread;
        EXPECT_NEAR(error, error_ref, 1e-4 * std::fabs(error_ref)) << "spread " << spread;
        EXPECT_LT(relative_difference(costs, costs_ref), 1e-3) << "spread " << spread;

        // The same thread count gives the same bits.
        std::vector<double> again(G.size());
        EXPECT_EQ(method.gradient(Y.data(), again.data(), false, nullptr), 0.0);
        EXPECT_EQ(again, G);
    }
}

TEST_P(SparseGradient, ExaggerationScalesTheAttractionAndIsUndoneExactly) {
    const int32_t d = GetParam();
    const int32_t n = 300;
    SparseCase c = random_sparse(n, 6, 3);
    const std::vector<double> original = c.P.value;
    const std::vector<double> Y = spread_points(n, d, 1.0, 9);
    sparse_gradient method(c.P, d);
    ASSERT_TRUE(method.allocate(1));
    std::vector<double> G1(static_cast<size_t>(n) * d), G12(G1.size());
    method.gradient(Y.data(), G1.data(), false, nullptr);
    method.exaggerate(12.0);
    method.gradient(Y.data(), G12.data(), false, nullptr);
    method.end_exaggeration(12.0);
    // P x 12 / 12 is P again for these values; the gradient moved towards
    // attraction (its projection on the plain gradient's attraction grew).
    for (size_t e = 0; e < original.size(); ++e) EXPECT_NEAR(c.P.value[e], original[e], 1e-18);
    EXPECT_GT(relative_difference(G12, G1), 0.1);
}

INSTANTIATE_TEST_SUITE_P(Dims, SparseGradient, ::testing::Values(2, 3));

TEST(SparseGradient, RefusesOutputDimensionsOtherThanOneToThree) {
    SparseCase c = random_sparse(10, 2, 1);
    for (int32_t d : {0, 4}) {
        sparse_gradient method(c.P, d);
        EXPECT_FALSE(method.allocate(1)) << d;
    }
}

// ---- Fast runs end to end ----------------------------------------------------

// The share of points whose nearest other point in Y has the same label.
double nearest_label_agreement(const std::vector<double>& Y, int32_t d,
                               const std::vector<int32_t>& label) {
    const int32_t n = static_cast<int32_t>(label.size());
    int32_t agree = 0;
    for (int32_t i = 0; i < n; ++i) {
        double best = INFINITY;
        int32_t nearest = -1;
        for (int32_t j = 0; j < n; ++j) {
            if (j == i) continue;
            double s = 0.0;
            for (int32_t c = 0; c < d; ++c) {
                const double t = Y[static_cast<size_t>(i) * d + c] - Y[static_cast<size_t>(j) * d + c];
                s += t * t;
            }
            if (s < best) {
                best = s;
                nearest = j;
            }
        }
        agree += label[static_cast<size_t>(nearest)] == label[static_cast<size_t>(i)];
    }
    return static_cast<double>(agree) / n;
}

TEST(FastProgram, SameSeedAndThreadsGiveTheSameResultAndClustersStayApart) {
    TempDir dir;
    DataFile f;
    f.n = 900;
    f.d = 10;
    f.perplexity = 20.0;
    f.matrix = clustered_points(f.n, f.d);
    f.write(dir.file("data.dat"));
    const std::string args = "--method fast --seed 42 --threads 2";
    RunResult first = run_program(dir.path(), "", args);
    ASSERT_EQ(first.status, 0) << first.output;
    EXPECT_NE(first.output.find("Iteration 1000 (error = "), std::string::npos);
    EXPECT_NE(first.output.find("Wrote the 900 x 2 data matrix successfully!"), std::string::npos);
    const std::string bytes = read_file(dir.file("result.dat"));
    RunResult second = run_program(dir.path(), "", args);
    ASSERT_EQ(second.status, 0);
    EXPECT_EQ(read_file(dir.file("result.dat")), bytes);

    // result.dat: count, dims, the embedding, the indices, the costs.
    int32_t header[2];
    std::memcpy(header, bytes.data(), 8);
    ASSERT_EQ(header[0], 900);
    ASSERT_EQ(header[1], 2);
    ASSERT_EQ(bytes.size(), 8u + 900u * 2 * 8 + 900u * 4 + 900u * 8);
    std::vector<double> Y(900 * 2), costs(900);
    std::vector<int32_t> index(900), label(900);
    std::memcpy(Y.data(), bytes.data() + 8, Y.size() * 8);
    std::memcpy(index.data(), bytes.data() + 8 + Y.size() * 8, 900 * 4);
    std::memcpy(costs.data(), bytes.data() + 8 + Y.size() * 8 + 900 * 4, 900 * 8);
    for (int32_t i = 0; i < 900; ++i) label[static_cast<size_t>(i)] = index[static_cast<size_t>(i)] % 3;
    EXPECT_GT(nearest_label_agreement(Y, 2, label), 0.99);
    for (double c : costs) EXPECT_TRUE(std::isfinite(c));
}

TEST(FastProgram, RefusesOutputDimensionsOtherThanOneToThreeWithOneLine) {
    TempDir dir;
    DataFile f;
    f.n = 50;
    f.d = 6;
    f.out_dims = 4;
    f.matrix = clustered_points(f.n, f.d);
    f.write(dir.file("data.dat"));
    const RunResult r = run_program(dir.path(), "", "--method fast");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("Error: the fast method embeds in 1, 2 or 3 dimensions, not 4.\n"),
              std::string::npos)
        << r.output;
    EXPECT_FALSE(fs::exists(dir.file("result.dat")));
}

// The phases follow the iteration count: 250 exaggerated iterations from
// 750 on, a third of them below, none below 3; the momentum switches with
// the exaggeration's end.
TEST(FastSchedule, IterationCountSetsThePhases) {
    struct {
        int32_t requested;
        int iterations;
        double exaggeration;
        int end;
    } cases[] = {{0, 1000, 12.0, 251},  {1000, 1000, 12.0, 251}, {5000, 5000, 12.0, 251},
                 {750, 750, 12.0, 251}, {749, 749, 12.0, 250},   {300, 300, 12.0, 101},
                 {3, 3, 12.0, 2},       {2, 2, 1.0, 1},          {1, 1, 1.0, 1}};
    for (const auto& c : cases) {
        const optimiser_schedule s = fast_schedule(4800, c.requested);
        EXPECT_EQ(s.iterations, c.iterations) << c.requested;
        EXPECT_EQ(s.exaggeration, c.exaggeration) << c.requested;
        EXPECT_EQ(s.exaggeration_end, c.end) << c.requested;
        EXPECT_EQ(s.momentum_switch, c.end) << c.requested;
        EXPECT_EQ(s.learning_rate, 100.0) << c.requested;
        EXPECT_FALSE(s.start_given);
    }
}

// The result of one program run with `args` in a fresh folder.
struct ProgramRun {
    RunResult run;
    std::string bytes;
};
ProgramRun run_fast(const DataFile& f, const std::string& args) {
    TempDir dir;
    f.write(dir.file("data.dat"));
    ProgramRun r;
    r.run = run_program(dir.path(), "", args);
    r.bytes = read_file(dir.file("result.dat"));
    return r;
}

// The principal-component start does not depend on the seed (nothing else
// in a run without landmarks does); the random one does. A short run, its
// iteration lines ending with the count asked for.
TEST(FastProgram, PcaStartMakesSeedsAgreeAndIterationsCountIsKept) {
    DataFile f;
    f.n = 600;
    f.d = 10;
    f.perplexity = 20.0;
    f.matrix = clustered_points(f.n, f.d);
    const std::string common = "--method fast --threads 2 --iterations 120";
    const ProgramRun pca1 = run_fast(f, common + " --seed 1");
    const ProgramRun pca2 = run_fast(f, common + " --seed 2 --init pca");
    const ProgramRun random1 = run_fast(f, common + " --seed 1 --init random");
    const ProgramRun random2 = run_fast(f, common + " --seed 2 --init random");
    for (const ProgramRun* r : {&pca1, &pca2, &random1, &random2}) {
        ASSERT_EQ(r->run.status, 0) << r->run.output;
        EXPECT_NE(r->run.output.find("Iteration 100 (error = "), std::string::npos);
        EXPECT_EQ(r->run.output.find("Iteration 150"), std::string::npos);
        EXPECT_NE(r->run.output.find("Wrote the 600 x 2 data matrix successfully!"), std::string::npos);
        EXPECT_EQ(r->bytes.size(), 8u + 600u * 2 * 8 + 600u * 4 + 600u * 8);
    }
    EXPECT_EQ(pca1.bytes, pca2.bytes);
    EXPECT_NE(random1.bytes, random2.bytes);
    EXPECT_NE(random1.bytes, pca1.bytes);
}

// One output dimension: clusters stay apart along the line, and the run is
// the same on 1 and 2 threads (the line's repulsion sums in a fixed order).
TEST(FastProgram, EmbedsAlongALineTheSameOnOneAndTwoThreads) {
    DataFile f;
    f.n = 900;
    f.d = 10;
    f.out_dims = 1;
    f.perplexity = 20.0;
    f.matrix = clustered_points(f.n, f.d);
    const ProgramRun one = run_fast(f, "--method fast --seed 4 --threads 1");
    const ProgramRun two = run_fast(f, "--method fast --seed 4 --threads 2");
    ASSERT_EQ(one.run.status, 0) << one.run.output;
    ASSERT_EQ(two.run.status, 0) << two.run.output;
    EXPECT_NE(one.run.output.find("Wrote the 900 x 1 data matrix successfully!"), std::string::npos);
    ASSERT_EQ(one.bytes.size(), 8u + 900u * 8 + 900u * 4 + 900u * 8);
    EXPECT_EQ(one.bytes, two.bytes);
    std::vector<double> Y(900), costs(900);
    std::vector<int32_t> index(900), label(900);
    std::memcpy(Y.data(), one.bytes.data() + 8, 900 * 8);
    std::memcpy(index.data(), one.bytes.data() + 8 + 900 * 8, 900 * 4);
    std::memcpy(costs.data(), one.bytes.data() + 8 + 900 * 8 + 900 * 4, 900 * 8);
    for (int32_t i = 0; i < 900; ++i) label[static_cast<size_t>(i)] = index[static_cast<size_t>(i)] % 3;
    EXPECT_GT(nearest_label_agreement(Y, 1, label), 0.99);
    for (double c : costs) EXPECT_TRUE(std::isfinite(c));
}

// The library routine refuses what the option parser would: an iteration
// count for the exact method, a start or count out of range for the fast one.
TEST(FastRoutine, RefusesOptionsOutOfRange) {
    const int32_t n = 40, D = 4, d = 2;
    struct {
        int32_t method, init, iterations;
        const char* message;
    } cases[] = {
        {EMBEDDER_METHOD_EXACT, EMBEDDER_INIT_PCA, 10, "Error: the iteration count applies to the fast method only.\n"},
        {EMBEDDER_METHOD_FAST, 2, 0, "Error: unknown start 2 or iteration count 0 out of range.\n"},
        {EMBEDDER_METHOD_FAST, EMBEDDER_INIT_PCA, -1, "Error: unknown start 0 or iteration count -1 out of range.\n"},
        {EMBEDDER_METHOD_FAST, EMBEDDER_INIT_RANDOM, EMBEDDER_MAX_ITERATIONS + 1,
         "Error: unknown start 1 or iteration count 1000001 out of range.\n"},
    };
    for (const auto& c : cases) {
        const std::vector<double> points = clustered_points(n, D, 3);
        double* data = vec_alloc(n * D);
        std::copy(points.begin(), points.end(), data);
        std::vector<int32_t> index(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) index[static_cast<size_t>(i)] = i;
        double* Y = vec_alloc(n * d);
        std::vector<double> costs(static_cast<size_t>(n));
        embedder_options options;
        embedder_default_options(&options);
        options.method = c.method;
        options.init = c.init;
        options.iterations = c.iterations;
        options.seed_given = 1;
        testing::internal::CaptureStdout();
        const int32_t status = run_embedding_with_options(data, index.data(), Y, costs.data(), n, n,
                                                          D, d, 5.0, &options);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(status, 0);
        EXPECT_EQ(out, c.message);
        vec_free(Y);
        vec_free(data);
    }
}

TEST(FastRoutine, EmbedsLandmarksAndAllPointsIn3D) {
    // Every point (Gaussian affinities of the neighbours) and a third of the
    // points as landmarks (the walks), through the library routine.
    const int32_t N = 600, D = 8, d = 3;
    for (int32_t n : {N, N / 3}) {
        const std::vector<double> points = clustered_points(N, D, 3);
        double* data = vec_alloc(N * D);
        std::copy(points.begin(), points.end(), data);
        std::vector<int32_t> index(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) index[static_cast<size_t>(i)] = i * (N / n);
        double* Y = vec_alloc(n * d);
        std::vector<double> costs(static_cast<size_t>(n));
        embedder_options options;
        embedder_default_options(&options);
        options.method = EMBEDDER_METHOD_FAST;
        options.seed_given = 1;
        options.seed = 9;
        options.threads = 2;
        testing::internal::CaptureStdout();
        const int32_t status = run_embedding_with_options(data, index.data(), Y, costs.data(), N,
                                                          n, D, d, 15.0, &options);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(status, 0) << out;
        std::vector<double> embedding(Y, Y + static_cast<size_t>(n) * d);
        std::vector<int32_t> label(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) label[static_cast<size_t>(i)] = index[static_cast<size_t>(i)] % 3;
        EXPECT_GT(nearest_label_agreement(embedding, d, label), 0.98) << n;
        EXPECT_EQ(thread_count_setting(), 0);  // the run's thread count is not left behind
        vec_free(Y);
        vec_free(data);
    }
}

}  // namespace
