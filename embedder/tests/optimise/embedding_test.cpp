// Gaussian affinities and the optimiser, through the library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "affinities/affinities.h"
#include "program/exports.h"
#include "gradient/pair_gradient.h"
#include "kernel_levels.h"
#include "gradient/dense_gradient.h"
#include "methods/methods.h"
#include "optimise/optimiser.h"
#include "support/parallel.h"
#include "test_support.h"

namespace {

using embtest::clustered_points;

// Checks Gaussian affinities on inputs small enough to work out by hand, then whole optimiser
// runs, then the fast gradient against the step-by-step reference. Points and outputs live in
// library-allocated buffers that free themselves, and the two helpers that call the library copy
// the caller's points in first. Whole runs go through one helper that captures the printed text
// and hands back results only on status 0, so tests assert the status before indexing them. The
// iteration observer and the thread count outlast a call, so tests that set them put them back.
struct VecDeleter {
    void operator()(double* p) const { vec_free(p); }
};
using Block = std::unique_ptr<double[], VecDeleter>;
// The count is in doubles, not bytes, so a square matrix over n landmarks asks for n * n.
Block block(int32_t n) { return Block(vec_alloc(n)); }

class Embedding : public ::testing::Test {
protected:
    void SetUp() override { select_primitive_level(query_processor_code()); }
};

// Lists all rows in order, which makes each point a landmark. Runs given this list take the
// Gaussian kernel path, while a shorter list takes the random walks.
std::vector<int32_t> iota(int32_t n) {
    std::vector<int32_t> v(n);
    for (int32_t i = 0; i < n; ++i) v[i] = i;
    return v;
}

Block affinities(const std::vector<double>& points, int32_t d, const std::vector<int32_t>& index,
                 double perplexity) {
    // The matrix is sized by the landmark list, not by the number of points, so a list may repeat
    // or leave out rows and entry (i, j) refers to list positions.
    const int32_t n = static_cast<int32_t>(index.size());
    Block data = block(static_cast<int32_t>(points.size()));
    std::copy(points.begin(), points.end(), data.get());
    Block P = block(n * n);
    compute_gaussian_affinities(data.get(), d, index.data(), n, P.get(), perplexity);
    return P;
}

// With no other landmark there is nothing to share probability with, so the lone diagonal entry
// holds just the 1e-14 floor.
TEST_F(Embedding, GaussianSingleLandmarkIsTheFloor) {
    Block P = affinities({0.3, 0.7}, 2, {0}, 30.0);
    EXPECT_EQ(P[0], 1e-14);
}

// Each row has one possible neighbour, which takes the whole row whatever the kernel width, so a
// perplexity of 30 that two points cannot reach does no harm. Normalised over both rows that gives
// 0.5 each, with the floor added on top.
TEST_F(Embedding, GaussianTwoLandmarksSplitEvenly) {
    Block P = affinities({0.0, 0.0, 0.2, 0.9}, 2, {0, 1}, 30.0);
    EXPECT_EQ(P[0], 1e-14);
    EXPECT_EQ(P[3], 1e-14);
    EXPECT_EQ(P[1], 0.5 + 1e-14);
    EXPECT_EQ(P[2], 0.5 + 1e-14);
}

TEST_F(Embedding, GaussianIdenticalLandmarksGiveUniformRows) {
    const int32_t n = 5;
    std::vector<double> points(n * 3, 0.25);
    Block P = affinities(points, 3, iota(n), 30.0);
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j) {
            // Five landmarks have 5 * 4 = 20 off-diagonal pairs sharing a total of 1, hence 0.05
            // each. The tolerance of 1e-16 is a hundredth of the floor, so a missing floor would
            // still fail.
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
    // After the reversal position i holds row 59 - i, so row 56 now stands at positions 3 and 7
    // and row 52 is absent. The two equal landmarks are at distance zero without being on the
    // diagonal.
    index[7] = index[3];
    Block P = affinities(points, d, index, 10.0);
    double total = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j) {
            EXPECT_EQ(P[i * n + j], P[j * n + i]);
            EXPECT_GE(P[i * n + j], 1e-14);
            total += P[i * n + j];
        }
    }
    // The floor is added to all 3600 entries, which lifts the sum by 3.6e-11. That is more than
    // the tolerance, so the expected total has to include it.
    EXPECT_NEAR(total, 1.0 + n * n * 1e-14, 1e-12);
}

TEST_F(Embedding, GaussianCalibrationConcentratesOnTheNearGroup) {
    // With perplexity k - 1 on k identical points plus far outliers, the
    // calibrated kernel must spread over the group and ignore the outliers.
    const int32_t n = 12;
    std::vector<double> points(n, 0.0);
    // The near group lies at 0 to 0.005 and the far one at 5.006 to 5.011, so the gap is about a
    // thousand times the width of a group.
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
    // A fixed scatter over 0 to 10.08 that needs no random generator. The largest product, 3999 *
    // 7919, is about 32 million and fits in 32 bits.
    for (int32_t i = 0; i < 2 * n; ++i) points[i] = static_cast<double>((i * 7919) % 1009) / 100.0;
    testing::internal::CaptureStdout();
    Block P = affinities(points, 2, iota(n), 30.0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Computing P-values for datapoint 1000 of 2000...\n"
              "Computing P-values for datapoint 2000 of 2000...\n");
}

// The status starts at -1 so that an unfilled result never passes for a success. On a failed run
// the vectors stay empty and only the text and status are set.
struct RunOutput {
    std::vector<double> embedding;
    std::vector<double> cost;
    std::string stdout_text;
    int32_t status = -1;
};

RunOutput embed(const std::vector<double>& points, int32_t N, int32_t D,
                std::vector<int32_t> index, int32_t d, double perplexity, uint32_t seed,
                bool reference = false) {
    const int32_t n = static_cast<int32_t>(index.size());
    // The run works on this copy, so the caller's points stay as they were and can be used again
    // after the call, as the fast path test does.
    Block data = block(N * D);
    std::copy(points.begin(), points.end(), data.get());
    Block Y = block(n * d);
    Block cost = block(n);
    testing::internal::CaptureStdout();
    RunOutput out;
    // Both entry points take the same arguments, so a reference run differs from a normal one in
    // nothing but the function chosen.
    out.status = (reference ? run_embedding_reference_with_seed : run_embedding_with_seed)(
        data.get(), index.data(), Y.get(), cost.get(), N, n, D, d, 50, perplexity, 1000.0, seed);
    out.stdout_text = testing::internal::GetCapturedStdout();
    if (out.status == 0) {
        out.embedding.assign(Y.get(), Y.get() + n * d);
        out.cost.assign(cost.get(), cost.get() + n);
    }
    return out;
}

// Centring the columns moves a single point onto its own mean, so the coordinates are exactly zero
// and can be compared without a tolerance.
TEST_F(Embedding, OneLandmarkEndsAtTheOriginWithZeroCost) {
    RunOutput r = embed({1.0, 2.0, 3.0}, 1, 3, {0}, 2, 30.0, 5);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.embedding[0], 0.0);
    EXPECT_EQ(r.embedding[1], 0.0);
    EXPECT_EQ(r.cost[0], 0.0);
}

// With column means of zero, two points must be negatives of each other, whatever the seed. The
// landmarks are listed in reverse to cover an order other than that of the rows.
TEST_F(Embedding, TwoLandmarksSitOppositeEachOther) {
    RunOutput r = embed({0.0, 1.0, 1.0, 0.0}, 2, 2, {1, 0}, 2, 30.0, 9);
    ASSERT_EQ(r.status, 0);
    EXPECT_NEAR(r.embedding[0], -r.embedding[2], 1e-12);
    EXPECT_NEAR(r.embedding[1], -r.embedding[3], 1e-12);
    EXPECT_TRUE(std::isfinite(r.cost[0]) && std::isfinite(r.cost[1]));
}

// Subtracting the minimum leaves nothing but zeros here, so scaling by the maximum would divide by
// zero unless that case is handled. All distances are zero as well, and a NaN from either source
// would reach the results.
TEST_F(Embedding, AllEqualMatrixRunsToFiniteResults) {
    const int32_t n = 8;
    RunOutput r = embed(std::vector<double>(n * 3, 4.5), n, 3, iota(n), 3, 30.0, 11);
    ASSERT_EQ(r.status, 0);
    for (double v : r.embedding) EXPECT_TRUE(std::isfinite(v));
    for (double v : r.cost) EXPECT_TRUE(std::isfinite(v));
}

// Share of points whose 10 nearest neighbours in the embedding mostly come
// from their own cluster (cluster = index mod 3).
double cluster_agreement(const std::vector<double>& Y, int32_t n, int32_t d) {
    int32_t agree = 0;
    for (int32_t i = 0; i < n; ++i) {
        std::vector<std::pair<double, int32_t>> dist;
        for (int32_t j = 0; j < n; ++j) {
            if (j == i) continue;
            double s = 0.0;
            for (int32_t c = 0; c < d; ++c) s += (Y[i * d + c] - Y[j * d + c]) * (Y[i * d + c] - Y[j * d + c]);
            dist.emplace_back(s, j);
        }
        // Needs at least 11 points, since the point itself is left out. Squared distances are
        // enough for ranking, and pairs at equal distance fall back to the lower index.
        std::partial_sort(dist.begin(), dist.begin() + 10, dist.end());
        int32_t same = 0;
        for (int k = 0; k < 10; ++k) same += dist[k].second % 3 == i % 3;
        // Six of the ten neighbours must share the cluster, so an even five to five split does not
        // count as agreement.
        agree += same > 5;
    }
    return static_cast<double>(agree) / n;
}

TEST_F(Embedding, SameSeedSameEmbeddingAndClustersSeparate) {
    const int32_t n = 150, D = 5;
    const std::vector<double> points = clustered_points(n, D);
    RunOutput a = embed(points, n, D, iota(n), 2, 20.0, 1234);
    RunOutput b = embed(points, n, D, iota(n), 2, 20.0, 1234);
    RunOutput c = embed(points, n, D, iota(n), 2, 20.0, 4321);
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.embedding, b.embedding);
    EXPECT_NE(a.embedding, c.embedding);
    // With 150 points, 0.95 means that at least 143 must sit among their own cluster. It is asked
    // of both seeds, so the separation cannot hang on one lucky start.
    EXPECT_GE(cluster_agreement(a.embedding, n, 2), 0.95);
    EXPECT_GE(cluster_agreement(c.embedding, n, 2), 0.95);
}

TEST_F(Embedding, PrintsTwentyProgressAndErrorLinesAndCostsMatchTheLastError) {
    const int32_t n = 30, D = 3;
    RunOutput r = embed(clustered_points(n, D), n, D, iota(n), 2, 8.0, 77);
    ASSERT_EQ(r.status, 0);
    const std::string& out = r.stdout_text;
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    EXPECT_EQ(out.rfind("Computing Gaussian kernel...\nAffinities of input data computed in ", 0),
              0u);
    size_t fifty = 0, errors = 0, pos = 0;
    while ((pos = out.find("Fifty iterations performed in ", pos)) != std::string::npos) {
        ++fifty;
        // Stepping past the start of the match is what lets the next search move on; without it
        // the loop would find the same text for ever.
        ++pos;
    }
    pos = 0;
    while ((pos = out.find("(error = ", pos)) != std::string::npos) {
        ++errors;
        ++pos;
    }
    // One report for each fifty of the 1000 iterations gives twenty.
    EXPECT_EQ(fifty, 20u);
    EXPECT_EQ(errors, 20u);
    const size_t last = out.find("Iteration 1000 (error = ");
    ASSERT_NE(last, std::string::npos);
    // The searched text is 24 characters long, so the number starts right behind it, and strtod
    // stops at the first character that is not part of it.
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
                // The mean is measured against the largest coordinate in the column, because the
                // embedding's scale changes during a run. The tiny addend avoids 0 / 0 when a
                // column is all zeros.
                s->worst = std::max(s->worst, std::fabs(sum / n) / (scale + 1e-300));
            }
        },
        &seen);
    RunOutput r = embed(clustered_points(24, 3), 24, 3, iota(24), 3, 5.0, 3);
    // The observer holds a pointer to a local of this test, so it must be removed before that
    // local goes out of scope or a later run would write through it.
    set_iteration_observer(nullptr, nullptr);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(seen.iterations, 1000);
    EXPECT_LT(seen.worst, 1e-12);
}

// Three landmarks out of ten points leave rows that are not landmarks, which is what selects the
// random walks; the opening lines of the printed text show which path ran.
TEST_F(Embedding, LandmarkSubsetTakesTheWalkPath) {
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

struct PathCase {
    const char* name;
    int32_t n, D, d;
    double perplexity;
    int32_t threads;
};

// GoogleTest finds this by argument lookup and uses it to show the parameter in failure messages,
// where it would otherwise dump the raw bytes of the struct.
void PrintTo(const PathCase& c, std::ostream* os) {
    *os << c.name << " (n " << c.n << ", D " << c.D << ", d " << c.d << ", perplexity "
        << c.perplexity << ", " << c.threads << " threads)";
}

// Every case at every kernel level: each level's pair kernels against the
// same reference.
class FastPath : public Embedding,
                 public ::testing::WithParamInterface<std::tuple<PathCase, kernel_level>> {
protected:
    void SetUp() override {
        Embedding::SetUp();
        // The level is chosen when the fixture is constructed, before this runs. A fatal failure
        // in SetUp skips the test body, so no case reports on a level that could not be set.
        ASSERT_TRUE(level_.ok());
    }
    void TearDown() override { set_thread_count(0); }

private:
    // Held as a member so that the chosen level lasts for the whole test, from before SetUp until
    // after TearDown.
    kernel_level_scope level_{std::get<1>(GetParam())};
};

// The fast gradient against the step-by-step reference at every iterate of
// a reference run (the dynamics amplify rounding differences, so the two
// paths are compared state by state, from the same embedding each time).
TEST_P(FastPath, AgreesWithTheReferenceAtEveryIterate) {
    const PathCase& c = std::get<0>(GetParam());
    set_thread_count(c.threads);
    const int32_t n = c.n, d = c.d;
    std::vector<double> points = clustered_points(n, c.D, 5);
    std::vector<std::vector<double>> states;
    set_iteration_observer(
        [](int, const double* Y, int32_t rows, int32_t dims, void* ctx) {
            // The pointer belongs to the optimiser, which goes on changing the embedding, so each
            // state is copied out whole.
            static_cast<std::vector<std::vector<double>>*>(ctx)->emplace_back(Y, Y + rows * dims);
        },
        &states);
    RunOutput ref = embed(points, n, c.D, iota(n), d, c.perplexity, 99, true);
    set_iteration_observer(nullptr, nullptr);
    ASSERT_EQ(ref.status, 0);
    ASSERT_EQ(states.size(), 1000u);

    // The same P as the run used: the data normalised, then the kernel.
    double lo = *std::min_element(points.begin(), points.end());
    for (double& v : points) v -= lo;
    // Taken after the shift, so it is the range of the data: values from -2 to 6 become 0 to 8 and
    // then 0 to 1. All-equal data, such as the single point with equal coordinates, gives 0 and is
    // left unscaled.
    double hi = *std::max_element(points.begin(), points.end());
    if (hi != 0.0)
        for (double& v : points) v *= 1.0 / hi;
    Block P = affinities(points, c.D, iota(n), c.perplexity);
    Block P4 = block(n * n);
    for (int32_t k = 0; k < n * n; ++k) P4[k] = 4.0 * P[k];

    pair_gradient fast;
    // One object serves all the states, so anything left over from an earlier call would show up
    // as a difference at a later one.
    ASSERT_TRUE(fast.allocate(n, d, c.threads));
    Block G_fast = block(n * d), G_ref = block(n * d), cost_fast = block(n), cost_ref = block(n);
    // State s is the embedding after iteration s + 1, used by iteration s + 2.
    for (size_t s = 0; s < states.size(); ++s) {
        const int it = static_cast<int>(s) + 2;
        // Iterations below 200 use four times P. State 197 belongs to iteration 199 and is the
        // last to get it; state 198 gets plain P.
        const double* Pit = it < 200 ? P4.get() : P.get();
        // True for the last two states: 998, which feeds iteration 1000, and 999, the final
        // embedding, which no iteration of the run uses. Only these two compare the costs of
        // single points.
        const bool last = it == 1000 || s + 1 == states.size();
        double e_ref = 0.0;
        ASSERT_EQ(reference_gradient(Pit, states[s].data(), n, d, G_ref.get(), &e_ref,
                                     last ? cost_ref.get() : nullptr),
                  0);
        const double e_fast =
            fast.gradient(Pit, states[s].data(), G_fast.get(), true, last ? cost_fast.get() : nullptr);
        // The tolerance follows the largest entry of the gradient, not each entry, because an
        // entry that nearly cancels to zero keeps rounding error from much larger terms.
        double scale = 0.0;
        for (int32_t k = 0; k < n * d; ++k) scale = std::max(scale, std::fabs(G_ref[k]));
        for (int32_t k = 0; k < n * d; ++k)
            ASSERT_NEAR(G_fast[k], G_ref[k], 1e-12 * scale + 1e-300) << "iterate " << s << " " << k;
        ASSERT_NEAR(e_fast, e_ref, 1e-12 * std::fabs(e_ref) + 1e-15) << "iterate " << s;
        if (last) {
            for (int32_t k = 0; k < n; ++k)
                ASSERT_NEAR(cost_fast[k], cost_ref[k], 1e-12 * std::fabs(e_ref) + 1e-15) << k;
        }
    }
}

// Each shape is crossed with each supported level. The single point has more threads than rows to
// share out. The names use only letters, digits and underscores because GoogleTest accepts no
// others.
INSTANTIATE_TEST_SUITE_P(
    Cases, FastPath,
    ::testing::Combine(::testing::Values(PathCase{"two_dims", 45, 4, 2, 8.0, 2},
                                         PathCase{"three_dims_odd_size", 37, 3, 3, 6.0, 3},
                                         PathCase{"five_dims_one_thread", 20, 6, 5, 4.0, 1},
                                         PathCase{"single_point", 1, 2, 2, 30.0, 2}),
                       ::testing::ValuesIn(kernel_levels_supported())),
    [](const auto& param_info) {
        return std::string(std::get<0>(param_info.param).name) + "_" +
               kernel_level_name(std::get<1>(param_info.param));
    });

TEST_F(Embedding, FastPathIsBitIdenticalForAGivenThreadCount) {
    const std::vector<double> points = clustered_points(50, 4, 8);
    set_thread_count(2);
    RunOutput a = embed(points, 50, 4, iota(50), 2, 8.0, 5);
    RunOutput b = embed(points, 50, 4, iota(50), 2, 8.0, 5);
    // This fixture does not reset the thread count on teardown, so it is done here, before any
    // assertion can leave the test early.
    set_thread_count(0);
    ASSERT_EQ(a.status, 0);
    // Comparing bytes is stricter than comparing values: 0.0 and -0.0 would differ here, though
    // they are equal as doubles.
    EXPECT_EQ(std::memcmp(a.embedding.data(), b.embedding.data(), a.embedding.size() * 8), 0);
    EXPECT_EQ(std::memcmp(a.cost.data(), b.cost.data(), a.cost.size() * 8), 0);

    // The gradient with several threads on a run too small to use them
    // itself: two computations agree bit for bit.
    const int32_t n = 300, d = 2;
    std::vector<double> Y(n * d);
    for (int32_t k = 0; k < n * d; ++k) Y[k] = std::sin(0.37 * k) * 3.0;
    Block P = block(n * n);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j) P[i * n + j] = 1.0 / (n * n) * (1.0 + ((i + j) % 7));
    // Depending on i + j alone keeps the matrix symmetric, with weights from 1 to 7 over n * n. It
    // is not normalised, which does not matter when two calls on the same input are compared.
    pair_gradient fast;
    ASSERT_TRUE(fast.allocate(n, d, 3));
    Block G1 = block(n * d), G2 = block(n * d), c1 = block(n), c2 = block(n);
    const double e1 = fast.gradient(P.get(), Y.data(), G1.get(), true, c1.get());
    // The same object and input are used again with separate outputs, so the second result must
    // not depend on buffers the first call filled or on the order in which threads finish.
    const double e2 = fast.gradient(P.get(), Y.data(), G2.get(), true, c2.get());
    EXPECT_EQ(e1, e2);
    EXPECT_EQ(std::memcmp(G1.get(), G2.get(), n * d * 8), 0);
    EXPECT_EQ(std::memcmp(c1.get(), c2.get(), n * 8), 0);
}

}  // namespace
