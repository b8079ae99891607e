// Fast runs end to end: the program and the library routine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "embedder.h"
#include "support/parallel.h"
#include "test_support.h"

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

TEST(FastProgram, RefusesOutputDimensionsOtherThanTwoOrThreeWithOneLine) {
    TempDir dir;
    DataFile f;
    f.n = 50;
    f.d = 6;
    f.out_dims = 4;
    f.matrix = clustered_points(f.n, f.d);
    f.write(dir.file("data.dat"));
    const RunResult r = run_program(dir.path(), "", "--method fast");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("Error: the fast method embeds in 2 or 3 dimensions, not 4.\n"),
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

}  // namespace
