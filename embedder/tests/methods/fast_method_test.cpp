// Fast runs end to end: the program and the library routine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "affinities/sparse_affinities.h"
#include "affinities/uniform15.h"
#include "embedder.h"
#include "gradient/sparse_gradient.h"
#include "methods/methods.h"
#include "optimise/optimiser.h"
#include "optimise/pca_start.h"
#include "optimise/schedule.h"
#include "support/parallel.h"
#include "kernel_levels.h"
#include "test_support.h"
#include "vec/vec_dispatch.h"

namespace {

using namespace embtest;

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
    // The run ends with its last error line: at 1000, or where the error
    // settled, with the line saying so (how close a run comes to the
    // settling threshold depends on the machine's kernel level).
    const size_t last_error = first.output.rfind("Iteration ");
    ASSERT_NE(last_error, std::string::npos) << first.output;
    const int last = std::atoi(first.output.c_str() + last_error + 10);
    EXPECT_GE(last, 800);
    EXPECT_TRUE(last == 1000 ||
                first.output.find("stopping after iteration " + std::to_string(last) + ".\n") !=
                    std::string::npos)
        << first.output;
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

// The phases follow the iteration count: 250 exaggerated iterations from
// 750 on, a third of them below, none below 3; the momentum switches with
// the exaggeration's end.
TEST(FastSchedule, IterationCountSetsThePhases) {
    struct {
        int32_t requested;
        int iterations;
        double exaggeration;
        int end;
    } cases[] = {{0, 1000, 12.0, 251},  {875, 875, 12.0, 251},   {5000, 5000, 12.0, 251},
                 {750, 750, 12.0, 251}, {749, 749, 12.0, 250},   {300, 300, 12.0, 101},
                 {3, 3, 12.0, 2},       {2, 2, 1.0, 1},          {1, 1, 1.0, 1}};
    for (const auto& c : cases) {
        const optimiser_schedule s = fast_schedule(4800, c.requested);
        EXPECT_EQ(s.iterations, c.iterations) << c.requested;
        EXPECT_EQ(s.exaggeration, c.exaggeration) << c.requested;
        EXPECT_EQ(s.exaggeration_end, c.end) << c.requested;
        EXPECT_EQ(s.momentum_switch, c.end) << c.requested;
        EXPECT_EQ(s.learning_rate, 100.0) << c.requested;  // 4800 / 48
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
// error lines ending with the last iteration asked for.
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
        // The last iteration's error, though 120 is not a multiple of 50.
        EXPECT_NE(r->run.output.find("Iteration 120 (error = "), std::string::npos);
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

// The first byte at which a and b differ (or their common length when one
// is a prefix of the other), -1 when they are equal: a short message where
// a comparison of the strings would print them whole.
int64_t first_difference(const std::string& a, const std::string& b) {
    if (a == b) return -1;
    const size_t common = std::min(a.size(), b.size());
    for (size_t k = 0; k < common; ++k)
        if (a[k] != b[k]) return static_cast<int64_t>(k);
    return static_cast<int64_t>(common);
}

// One run of the library routine over every point of `points` (n x D):
// its status, its standard output and the embedding and costs as bytes.
struct RoutineRun {
    int32_t status;
    std::string out;
    std::string bytes;
};

RoutineRun run_routine(const std::vector<double>& points, int32_t n, int32_t D, int32_t d,
                       double perplexity, const embedder_options& options) {
    double* data = vec_alloc(n * D);
    std::copy(points.begin(), points.end(), data);
    std::vector<int32_t> index(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) index[static_cast<size_t>(i)] = i;
    double* Y = vec_alloc(n * d);
    std::vector<double> costs(static_cast<size_t>(n));
    testing::internal::CaptureStdout();
    RoutineRun r;
    r.status = run_embedding_with_options(data, index.data(), Y, costs.data(), n, n, D, d,
                                          perplexity, &options);
    r.out = testing::internal::GetCapturedStdout();
    r.bytes.assign(reinterpret_cast<const char*>(Y), static_cast<size_t>(n) * d * sizeof(double));
    r.bytes.append(reinterpret_cast<const char*>(costs.data()), costs.size() * sizeof(double));
    vec_free(Y);
    vec_free(data);
    return r;
}

// The embedding and costs of a fast run through the library routine, as
// bytes: every point embedded, on `threads` threads.
std::string fast_routine_bytes(const std::vector<double>& points, int32_t n, int32_t D, int32_t d,
                               int32_t threads, int32_t iterations) {
    embedder_options options;
    embedder_default_options(&options);
    options.method = EMBEDDER_METHOD_FAST;
    options.seed_given = 1;
    options.seed = 4;
    options.threads = threads;
    options.iterations = iterations;
    const RoutineRun r = run_routine(points, n, D, d, 20.0, options);
    EXPECT_EQ(r.status, 0) << r.out;
    return r.bytes;
}

// The same embedding and costs, bit for bit, on 1, 2 and 3 threads in 1, 2
// and 3 dimensions. The first iterations, where the embedding is small and
// dense, put every point on the interpolation grid (a sum that depended on
// the thread count would show there); the later, wider ones sum the pairs
// directly.
TEST(FastRoutine, SameBitsOnOneTwoAndThreeThreads) {
    const int32_t n = 1500, D = 6;
    const std::vector<double> points = clustered_points(n, D);
    for (int32_t d : {1, 2, 3}) {
        const std::string one = fast_routine_bytes(points, n, D, d, 1, 60);
        ASSERT_EQ(one.size(), size_t(n) * (d + 1) * sizeof(double));
        for (int32_t threads : {2, 3})
            EXPECT_EQ(first_difference(fast_routine_bytes(points, n, D, d, threads, 60), one), -1)
                << d << "-D, " << threads << " threads";
    }
}

// The same embedding and costs, bit for bit, on the kernel levels that fuse
// multiply-adds (AVX2 and AVX-512: the fast method's sums give both the same
// bits), with the vector primitives at the level the program selects: in 1,
// 2 and 3 dimensions, over enough iterations that the 2-D and 3-D runs split
// the repulsion (near pairs and a far grid) and then sum it directly.
TEST(FastRoutine, SameBitsOnTheFusingKernelLevels) {
    const std::vector<kernel_level> levels = kernel_levels_supported();
    if (std::find(levels.begin(), levels.end(), kernel_level::avx512) == levels.end())
        GTEST_SKIP() << "needs a processor with AVX-512 (and so AVX2)";
    const int32_t saved_primitive_level = get_primitive_level();
    select_primitive_level(query_processor_code());
    const int32_t n = 2500, D = 6;
    const std::vector<double> points = clustered_points(n, D);
    for (int32_t d : {1, 2, 3}) {
        std::string bytes[2];
        int32_t m = 0;
        for (const kernel_level level : {kernel_level::avx2, kernel_level::avx512}) {
            const kernel_level_scope forced(level);
            ASSERT_TRUE(forced.ok());
            bytes[m++] = fast_routine_bytes(points, n, D, d, 2, 300);
        }
        EXPECT_EQ(first_difference(bytes[1], bytes[0]), -1) << d << "-D";
    }
    vec_set_level(saved_primitive_level);
}

// Large inputs find their neighbours through the graph index: the pipeline
// of the fast method (affinities, principal-component start, the loop) with
// the index forced, on a mixture of 20000 points in 6 dimensions, gives the
// same bits on 1, 2 and 3 threads.
TEST(FastRoutine, SameBitsOnOneTwoAndThreeThreadsThroughTheNeighbourIndex) {
    const int32_t n = 20000, D = 6, d = 2, clusters = 12;
    std::vector<double> data(static_cast<size_t>(n) * D);
    {
        std::mt19937_64 rng(17);
        std::normal_distribution<double> gauss(0.0, 1.0);
        std::vector<double> centre(static_cast<size_t>(clusters) * D);
        for (double& v : centre) v = 6.0 * gauss(rng);
        for (int32_t i = 0; i < n; ++i)
            for (int32_t c = 0; c < D; ++c)
                data[static_cast<size_t>(i) * D + c] =
                    centre[static_cast<size_t>(i % clusters) * D + c] + (0.5 + 0.1 * (i % 3)) * gauss(rng);
    }
    std::vector<int32_t> rows(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) rows[static_cast<size_t>(i)] = i;

    auto run = [&](int32_t threads) {
        set_thread_count(threads);
        testing::internal::CaptureStdout();
        sparse_rows P;
        EXPECT_TRUE(sparse_gaussian_affinities(data.data(), D, rows.data(), n, 10.0, P,
                                               nearest_method::approximate)
                        .ok());
        std::vector<double> Y(static_cast<size_t>(n) * d), costs(static_cast<size_t>(n));
        optimiser_schedule schedule = fast_schedule(n, 30);
        EXPECT_TRUE(pca_start(data.data(), D, rows.data(), n, d, Y.data(), &schedule.start_given).ok());
        EXPECT_TRUE(schedule.start_given);
        sparse_gradient method(P, d);
        EXPECT_TRUE(method.allocate(threads));
        EXPECT_TRUE(optimise(method, schedule, Y.data(), n, d, costs.data(), 4).ok());
        testing::internal::GetCapturedStdout();
        set_thread_count(0);
        std::string bytes(reinterpret_cast<const char*>(P.value.data()), P.value.size() * sizeof(double));
        bytes.append(reinterpret_cast<const char*>(Y.data()), Y.size() * sizeof(double));
        bytes.append(reinterpret_cast<const char*>(costs.data()), costs.size() * sizeof(double));
        return bytes;
    };
    const std::string one = run(1);
    for (int32_t threads : {2, 3})
        EXPECT_EQ(first_difference(run(threads), one), -1) << threads << " threads";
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
        embedder_options options;
        embedder_default_options(&options);
        options.method = c.method;
        options.init = c.init;
        options.iterations = c.iterations;
        options.seed_given = 1;
        const RoutineRun r = run_routine(points, n, D, d, 5.0, options);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, c.message);
    }
}

// The method hands the data back once it has found the neighbours (the
// program releases the matrix there for the iterations): from then on it
// must not read them. Data overwritten with NaN at that moment give the
// same embedding and costs as data left alone, for all points (the start
// from the principal components included) and for landmarks (the walks),
// and the hand-back comes exactly once.
TEST(FastRoutine, DataHandedBackAfterTheSearchAreNotReadAgain) {
    const int32_t N = 600, D = 8, d = 2;
    const std::vector<double> points = clustered_points(N, D, 3);
    for (int32_t n : {N, N / 3}) {
        std::vector<int32_t> index(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) index[static_cast<size_t>(i)] = i * (N / n);
        std::vector<std::string> results;
        for (bool spoil : {false, true}) {
            std::vector<double> data(points);
            std::vector<double> Y(static_cast<size_t>(n) * d), costs(static_cast<size_t>(n));
            int calls = 0;
            set_thread_count(2);
            uniform15_seed(5);  // the walks draw from the shared generator
            testing::internal::CaptureStdout();
            const emb_status status = embed_fast(
                data.data(), index.data(), Y.data(), costs.data(), N, n, D, d, 10, 15.0, 9,
                EMBEDDER_INIT_PCA, 120, [&] {
                    ++calls;
                    if (spoil) std::fill(data.begin(), data.end(), std::nan(""));
                });
            const std::string out = testing::internal::GetCapturedStdout();
            set_thread_count(0);
            ASSERT_TRUE(status.ok()) << out;
            EXPECT_EQ(calls, 1) << n;
            Y.insert(Y.end(), costs.begin(), costs.end());
            results.emplace_back(reinterpret_cast<const char*>(Y.data()), Y.size() * sizeof(double));
        }
        EXPECT_EQ(first_difference(results[0], results[1]), -1) << n << " embedded";
    }
}

}  // namespace
