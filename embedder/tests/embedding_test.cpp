// Gaussian affinities and the optimiser, through the library.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "affinities.h"
#include "test_support.h"

namespace {

using embtest::clustered_points;

// Pairs vec_alloc with vec_free, since unique_ptr's default delete[] would hand the memory to a
// different allocator.
struct VecDeleter {
    void operator()(double* p) const { vec_free(p); }
};
using Block = std::unique_ptr<double[], VecDeleter>;
// n counts doubles, not bytes.
Block block(int32_t n) { return Block(vec_alloc(n)); }

class Embedding : public ::testing::Test {
protected:
    // Runs before each test body, so a test picked alone by a filter still has its primitive level
    // selected.
    void SetUp() override { select_primitive_level(query_processor_code()); }
};

std::vector<int32_t> iota(int32_t n) {
    std::vector<int32_t> v(n);
    for (int32_t i = 0; i < n; ++i) v[i] = i;
    return v;
}

// Returns the row-major n x n matrix, where n is the number of landmarks in index and not the
// number of points. The input copy is freed on return, while P moves out to the caller.
Block affinities(const std::vector<double>& points, int32_t d, const std::vector<int32_t>& index,
                 double perplexity) {
    const int32_t n = static_cast<int32_t>(index.size());
    Block data = block(static_cast<int32_t>(points.size()));
    std::copy(points.begin(), points.end(), data.get());
    Block P = block(n * n);
    compute_gaussian_affinities(data.get(), d, index.data(), n, P.get(), perplexity);
    return P;
}

TEST_F(Embedding, GaussianSingleLandmarkIsTheFloor) {
    Block P = affinities({0.3, 0.7}, 2, {0}, 30.0);
    EXPECT_EQ(P[0], 1e-14);
}

TEST_F(Embedding, GaussianTwoLandmarksSplitEvenly) {
    Block P = affinities({0.0, 0.0, 0.2, 0.9}, 2, {0, 1}, 30.0);
    EXPECT_EQ(P[0], 1e-14);
    EXPECT_EQ(P[3], 1e-14);
    // Each row has one neighbour, which takes the whole row whatever the distance, so the two
    // off-diagonal entries share the total of 1. The floor is added on top, not applied as a
    // minimum.
    EXPECT_EQ(P[1], 0.5 + 1e-14);
    EXPECT_EQ(P[2], 0.5 + 1e-14);
}

TEST_F(Embedding, GaussianIdenticalLandmarksGiveUniformRows) {
    const int32_t n = 5;
    std::vector<double> points(n * 3, 0.25);
    Block P = affinities(points, 3, iota(n), 30.0);
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j) {
            // Equal distances spread the total over 5 * 4 = 20 off-diagonal entries, 1 / 20 = 0.05
            // each, plus the floor.
            const double expected = i == j ? 1e-14 : 0.05 + 1e-14;
            EXPECT_NEAR(P[i * n + j], expected, 1e-16) << i << "," << j;
        }
    }
}

TEST_F(Embedding, GaussianPIsSymmetricNormalisedAndFloored) {
    const int32_t n = 60, d = 4;
    std::vector<double> points = clustered_points(n, d);
    for (double& v : points) v /= 25.0;
    // Landmarks in a shuffled order with one row listed twice.
    std::vector<int32_t> index = iota(n);
    std::reverse(index.begin(), index.end());
    // After the reversal index[i] is 59 - i, so row 56 now appears twice and row 52 not at all,
    // while n stays 60.
    index[7] = index[3];
    Block P = affinities(points, d, index, 10.0);
    double total = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j) {
            // Exact equality: the two mirrored entries must be the same double, not merely close.
            EXPECT_EQ(P[i * n + j], P[j * n + i]);
            EXPECT_GE(P[i * n + j], 1e-14);
            total += P[i * n + j];
        }
    }
    // The 3600 added floors sum to 3.6e-11, well above the tolerance of 1e-12, so the expected
    // total has to include them.
    EXPECT_NEAR(total, 1.0 + n * n * 1e-14, 1e-12);
}

TEST_F(Embedding, GaussianCalibrationConcentratesOnTheNearGroup) {
    // With perplexity k - 1 on k identical points plus far outliers, the
    // calibrated kernel must spread over the group and ignore the outliers.
    const int32_t n = 12;
    std::vector<double> points(n, 0.0);
    // Points 0 to 5 lie between 0 and 0.005, points 6 to 11 between 5.006 and 5.011. Perplexity 5
    // matches the five neighbours a point has within its own six.
    for (int32_t i = 0; i < n; ++i) points[i] = (i < 6) ? 0.001 * i : 5.0 + 0.001 * i;
    Block P = affinities(points, 1, iota(n), 5.0);
    for (int32_t i = 0; i < 6; ++i) {
        double near = 0.0, far = 0.0;
        for (int32_t j = 0; j < n; ++j) (j < 6 ? near : far) += P[i * n + j];
        EXPECT_GT(near, 1000.0 * far) << i;
    }
}

TEST_F(Embedding, GaussianProgressLineEveryThousandLandmarks) {
    // Spread so that the kernel calibrates in few tries.
    const int32_t n = 2000;
    std::vector<double> points(2 * n);
    // The largest product, 3999 * 7919, still fits in int32_t. Values run from 0 to 10.08 and
    // repeat every 1009 steps, so landmarks k and k + 1009 coincide.
    for (int32_t i = 0; i < 2 * n; ++i) points[i] = static_cast<double>((i * 7919) % 1009) / 100.0;
    testing::internal::CaptureStdout();
    Block P = affinities(points, 2, iota(n), 30.0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Computing P-values for datapoint 1000 of 2000...\n"
              "Computing P-values for datapoint 2000 of 2000...\n");
}

// The vectors stay empty unless status is 0, so tests assert the status before they index into
// them.
struct RunOutput {
    std::vector<double> embedding;
    std::vector<double> cost;
    std::string stdout_text;
    int32_t status = -1;
};

// Runs the optimiser on n = index.size() landmarks out of N rows of D columns, giving d
// coordinates and one cost per landmark. index is taken by value, so the pointer passed on refers
// to a private copy. points must hold no more than N * D values.
RunOutput embed(const std::vector<double>& points, int32_t N, int32_t D,
                std::vector<int32_t> index, int32_t d, double perplexity, uint32_t seed) {
    const int32_t n = static_cast<int32_t>(index.size());
    Block data = block(N * D);
    std::copy(points.begin(), points.end(), data.get());
    Block Y = block(n * d);
    Block cost = block(n);
    // GoogleTest allows one stdout capture at a time, so this one must be closed before the next
    // starts.
    testing::internal::CaptureStdout();
    RunOutput out;
    out.status = run_embedding_with_seed(data.get(), index.data(), Y.get(), cost.get(), N, n, D, d,
                                         50, perplexity, 1000.0, seed);
    out.stdout_text = testing::internal::GetCapturedStdout();
    if (out.status == 0) {
        out.embedding.assign(Y.get(), Y.get() + n * d);
        out.cost.assign(cost.get(), cost.get() + n);
    }
    return out;
}

TEST_F(Embedding, OneLandmarkEndsAtTheOriginWithZeroCost) {
    RunOutput r = embed({1.0, 2.0, 3.0}, 1, 3, {0}, 2, 30.0, 5);
    ASSERT_EQ(r.status, 0);
    // The columns are kept at mean zero, and a lone point with mean zero is at the origin.
    EXPECT_EQ(r.embedding[0], 0.0);
    EXPECT_EQ(r.embedding[1], 0.0);
    EXPECT_EQ(r.cost[0], 0.0);
}

TEST_F(Embedding, TwoLandmarksSitOppositeEachOther) {
    RunOutput r = embed({0.0, 1.0, 1.0, 0.0}, 2, 2, {1, 0}, 2, 30.0, 9);
    ASSERT_EQ(r.status, 0);
    // Entries 0 and 1 belong to the first landmark, 2 and 3 to the second. Centring two points
    // makes one the negative of the other.
    EXPECT_NEAR(r.embedding[0], -r.embedding[2], 1e-12);
    EXPECT_NEAR(r.embedding[1], -r.embedding[3], 1e-12);
    EXPECT_TRUE(std::isfinite(r.cost[0]) && std::isfinite(r.cost[1]));
}

TEST_F(Embedding, AllEqualMatrixRunsToFiniteResults) {
    const int32_t n = 8;
    // All distances are zero, so no kernel width can change a row, and seven equal neighbours
    // cannot reach perplexity 30. The calibration must still end with usable numbers.
    RunOutput r = embed(std::vector<double>(n * 3, 4.5), n, 3, iota(n), 3, 30.0, 11);
    ASSERT_EQ(r.status, 0);
    for (double v : r.embedding) EXPECT_TRUE(std::isfinite(v));
    for (double v : r.cost) EXPECT_TRUE(std::isfinite(v));
}

TEST_F(Embedding, SameSeedSameEmbeddingAndClustersSeparate) {
    const int32_t n = 60, D = 5;
    const std::vector<double> points = clustered_points(n, D);
    RunOutput a = embed(points, n, D, iota(n), 2, 10.0, 1234);
    RunOutput b = embed(points, n, D, iota(n), 2, 10.0, 1234);
    RunOutput c = embed(points, n, D, iota(n), 2, 10.0, 4321);
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.embedding, b.embedding);
    // Guards against a seed that is ignored, which the equality check above would not notice.
    EXPECT_NE(a.embedding, c.embedding);
    // Every point's nearest neighbour in the embedding is of its own cluster.
    for (int32_t i = 0; i < n; ++i) {
        int32_t best = -1;
        double best_d = INFINITY;
        for (int32_t j = 0; j < n; ++j) {
            if (j == i) continue;
            const double dx = a.embedding[2 * i] - a.embedding[2 * j];
            const double dy = a.embedding[2 * i + 1] - a.embedding[2 * j + 1];
            if (dx * dx + dy * dy < best_d) {
                best_d = dx * dx + dy * dy;
                best = j;
            }
        }
        // Relies on clustered_points putting row i in cluster i % 3, and on iota making landmark i
        // the same as row i.
        EXPECT_EQ(best % 3, i % 3) << i;
    }
}

TEST_F(Embedding, PrintsTwentyProgressAndErrorLinesAndCostsMatchTheLastError) {
    const int32_t n = 30, D = 3;
    RunOutput r = embed(clustered_points(n, D), n, D, iota(n), 2, 8.0, 77);
    ASSERT_EQ(r.status, 0);
    const std::string& out = r.stdout_text;
    // rfind with position 0 tests only the start of the text, so a result of 0 means it begins
    // with this prefix.
    EXPECT_EQ(out.rfind("Computing Gaussian kernel...\nAffinities of input data computed in ", 0),
              0u);
    size_t fifty = 0, errors = 0, pos = 0;
    while ((pos = out.find("Fifty iterations performed in ", pos)) != std::string::npos) {
        ++fifty;
        // Steps past the match just found; otherwise find would return the same position forever.
        ++pos;
    }
    pos = 0;
    while ((pos = out.find("(error = ", pos)) != std::string::npos) {
        ++errors;
        ++pos;
    }
    EXPECT_EQ(fifty, 20u);
    EXPECT_EQ(errors, 20u);
    const size_t last = out.find("Iteration 1000 (error = ");
    ASSERT_NE(last, std::string::npos);
    // 24 is the length of "Iteration 1000 (error = ", so parsing begins at the number and stops at
    // the first character that cannot belong to it.
    const double printed = std::strtod(out.c_str() + last + 24, nullptr);
    double total = 0.0;
    for (double c : r.cost) total += c;
    EXPECT_NEAR(total, printed, 1e-6);
}

TEST_F(Embedding, ColumnsHaveMeanZeroAfterEveryIteration) {
    struct Seen {
        int iterations = 0;
        double worst = 0.0;
    } seen;
    // A lambda without captures converts to a plain function pointer, so its state travels through
    // ctx.
    set_iteration_observer(
        [](int, const double* Y, int32_t n, int32_t d, void* ctx) {
            auto* s = static_cast<Seen*>(ctx);
            ++s->iterations;
            for (int32_t c = 0; c < d; ++c) {
                double sum = 0.0, scale = 0.0;
                for (int32_t i = 0; i < n; ++i) {
                    sum += Y[i * d + c];
                    scale = std::max(scale, std::fabs(Y[i * d + c]));
                }
                // Measures the mean against the column's largest coordinate: a mean of 1e-18 with
                // a largest value of 1e-4 counts as 1e-14. The 1e-300 avoids 0 / 0 for a column of
                // zeros.
                s->worst = std::max(s->worst, std::fabs(sum / n) / (scale + 1e-300));
            }
        },
        &seen);
    RunOutput r = embed(clustered_points(24, 3), 24, 3, iota(24), 3, 5.0, 3);
    // Must come before the assertion, which returns from the test on failure and would leave the
    // observer pointing at the dead local seen.
    set_iteration_observer(nullptr, nullptr);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(seen.iterations, 1000);
    EXPECT_LT(seen.worst, 1e-12);
}

TEST_F(Embedding, LandmarkSubsetTakesTheWalkPath) {
    // Three landmarks out of ten rows select random walks, whereas the runs that list every row
    // use the Gaussian kernel.
    RunOutput r = embed(clustered_points(10, 2), 10, 2, {0, 1, 2}, 2, 5.0, 1);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.stdout_text.rfind("Computing affinities using random walks...\n"
                                  "Computing Gaussian weights...\n"
                                  "Performing random walks...\n"
                                  "Affinities of input data computed in ",
                                  0),
              0u)
        << r.stdout_text;
}

}  // namespace
