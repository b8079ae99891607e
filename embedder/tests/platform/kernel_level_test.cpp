// The kernel levels against each other: the same inputs through every level
// this machine runs. Where the design promises the same bits, the test asks
// for them; where it does not (the baseline distance kernel rounds every
// product, the wider ones fuse them), it asks for agreement within a bound
// derived from that one difference.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "affinities/affinities.h"
#include "program/exports.h"
#include "neighbours/distances.h"
#include "embedder.h"
#include "gradient/pair_gradient.h"
#include "kernel_levels.h"
#include "support/parallel.h"
#include "test_support.h"
#include "affinities/uniform15.h"
#include "platform/cpu.h"

namespace {

using embtest::clustered_points;

struct VecDeleter {
    void operator()(double* p) const { vec_free(p); }
};
using Block = std::unique_ptr<double[], VecDeleter>;
Block block(int32_t n) { return Block(vec_alloc(n)); }

std::vector<double> random_points(int32_t N, int32_t D, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> v(static_cast<size_t>(N) * D);
    for (double& x : v) x = u(gen);
    return v;
}

// Results of one level on the fixed inputs below.
struct LevelResults {
    kernel_level level;
    std::vector<double> distances, gaussian_P, walk_P, gradient, costs;
    double error = 0.0;
};

constexpr int32_t kN = 90, kD = 12, kLandmarks = 30, kDims = 2;

std::vector<double> copy_out(const double* p, size_t n) { return std::vector<double>(p, p + n); }

LevelResults run_at(kernel_level level) {
    kernel_level_scope scope(level);
    EXPECT_TRUE(scope.ok());
    // The primitives on their scalar level, so that only the kernels differ
    // (the SIMD sums add in an order of their vector width; the primitive
    // tests compare those).
    select_primitive_level(0);
    LevelResults r;
    r.level = level;
    const std::vector<double> points = random_points(kN, kD, 7);

    std::vector<const double*> rows;
    for (int32_t i = 0; i < kN; ++i) rows.push_back(points.data() + static_cast<size_t>(i) * kD);
    r.distances.assign(static_cast<size_t>(kN) * kN, 0.0);
    EXPECT_TRUE(distance_block(rows.data(), kN, rows.data(), kN, kD, r.distances.data(), kN));

    Block data = block(kN * kD);
    std::copy(points.begin(), points.end(), data.get());
    std::vector<int32_t> all(kN);
    for (int32_t i = 0; i < kN; ++i) all[i] = i;
    Block P = block(kN * kN);
    testing::internal::CaptureStdout();
    compute_gaussian_affinities(data.get(), kD, all.data(), kN, P.get(), 10.0);
    testing::internal::GetCapturedStdout();
    r.gaussian_P = copy_out(P.get(), static_cast<size_t>(kN) * kN);

    // Walks over a grid of small integers: every distance is exact at
    // every level, so the neighbour graphs are the same and the walks must
    // be too.
    std::mt19937 rng(5);
    Block grid = block(kN * kD);
    for (int32_t k = 0; k < kN * kD; ++k) grid[k] = static_cast<double>(rng() % 4);
    std::vector<int32_t> landmarks(kLandmarks), slot(kN, -1);
    for (int32_t j = 0; j < kLandmarks; ++j) {
        landmarks[j] = 3 * j;
        slot[3 * j] = j;
    }
    Block W = block(kLandmarks * kLandmarks);
    uniform15_seed(1);
    testing::internal::CaptureStdout();
    compute_walk_affinities(grid.get(), kN, kD, landmarks.data(), kLandmarks, slot.data(), W.get(),
                            20);
    testing::internal::GetCapturedStdout();
    r.walk_P = copy_out(W.get(), static_cast<size_t>(kLandmarks) * kLandmarks);

    // The gradient under the same P and embedding on every level.
    const int32_t n = 130;
    std::vector<double> Y(static_cast<size_t>(n) * kDims);
    for (size_t k = 0; k < Y.size(); ++k) Y[k] = std::sin(0.37 * static_cast<double>(k)) * 3.0;
    Block Q = block(n * n);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j) Q[i * n + j] = (1.0 + ((i * 7 + j * 3) % 11)) / (6.0 * n * n);
    pair_gradient fast;
    EXPECT_TRUE(fast.allocate(n, kDims, 2));
    Block G = block(n * kDims), costs = block(n);
    r.error = fast.gradient(Q.get(), Y.data(), G.get(), true, costs.get());
    r.gradient = copy_out(G.get(), static_cast<size_t>(n) * kDims);
    r.costs = copy_out(costs.get(), n);
    return r;
}

class KernelLevels : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        results_ = new std::vector<LevelResults>();
        for (kernel_level level : kernel_levels_supported()) results_->push_back(run_at(level));
    }
    static void TearDownTestSuite() {
        delete results_;
        results_ = nullptr;
    }
    static const std::vector<LevelResults>& results() { return *results_; }

  private:
    static std::vector<LevelResults>* results_;
};
std::vector<LevelResults>* KernelLevels::results_ = nullptr;

bool fuses(kernel_level level) { return level != kernel_level::baseline; }

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// ---- The level a processor runs, from its identification registers --------

constexpr uint32_t kOsxsave = 1u << 27, kFma = 1u << 12;
constexpr uint32_t kAvx2 = 1u << 5, kAvx512F = 1u << 16, kAvx512BW = 1u << 30;
constexpr uint64_t kAvxState = 0x7, kAvx512State = 0xE7;

struct FeatureCase {
    const char* name;
    uint32_t max_basic, leaf1_ecx, leaf7_ebx;
    uint64_t xcr0;
    kernel_level widest;
};

void PrintTo(const FeatureCase& c, std::ostream* os) { *os << c.name; }

kernel_level widest_level(const vector_features& f) {
    kernel_level widest = kernel_level::baseline;
    for (int32_t l = 0; l < kKernelLevels; ++l) {
        if (kernel_level_runs_with(static_cast<kernel_level>(l), f)) widest = static_cast<kernel_level>(l);
    }
    return widest;
}

class FeatureDecode : public ::testing::TestWithParam<FeatureCase> {};

TEST_P(FeatureDecode, GivesTheWidestLevelTheProcessorAndItsSystemRun) {
    const FeatureCase& c = GetParam();
    cpu_id_registers r{};
    r.has_cpuid = true;
    r.max_basic = c.max_basic;
    r.leaf1_ecx = c.leaf1_ecx;
    r.leaf7_ebx = c.leaf7_ebx;
    r.xcr0 = c.xcr0;
    EXPECT_EQ(widest_level(decode_vector_features(r)), c.widest);
}

// The processor's bits count only where the system saves the registers they
// need (XCR0), and leaf 7 only where leaf 0 says it exists.
INSTANTIATE_TEST_SUITE_P(
    Table, FeatureDecode,
    ::testing::Values(
        FeatureCase{"sse2_only", 13, kOsxsave, 0, kAvxState, kernel_level::baseline},
        FeatureCase{"avx2_and_fma", 13, kOsxsave | kFma, kAvx2, kAvxState, kernel_level::avx2},
        FeatureCase{"avx2_without_fma", 13, kOsxsave, kAvx2, kAvxState, kernel_level::baseline},
        FeatureCase{"fma_without_avx2", 13, kOsxsave | kFma, 0, kAvxState, kernel_level::baseline},
        FeatureCase{"avx2_system_saves_no_avx_state", 13, kOsxsave | kFma, kAvx2, 0x3,
                    kernel_level::baseline},
        FeatureCase{"avx2_without_osxsave", 13, kFma, kAvx2, kAvxState, kernel_level::baseline},
        FeatureCase{"avx2_bits_beyond_the_last_leaf", 6, kOsxsave | kFma, kAvx2, kAvxState,
                    kernel_level::baseline},
        FeatureCase{"avx512", 13, kOsxsave | kFma, kAvx2 | kAvx512F | kAvx512BW, kAvx512State,
                    kernel_level::avx512},
        FeatureCase{"avx512_system_saves_avx_only", 13, kOsxsave | kFma,
                    kAvx2 | kAvx512F | kAvx512BW, kAvxState, kernel_level::avx2},
        FeatureCase{"avx512_without_upper_registers_state", 13, kOsxsave | kFma,
                    kAvx2 | kAvx512F | kAvx512BW, 0x67, kernel_level::avx2},
        FeatureCase{"avx512f_without_bw", 13, kOsxsave | kFma, kAvx2 | kAvx512F, kAvx512State,
                    kernel_level::avx2},
        FeatureCase{"avx512_without_fma", 13, kOsxsave, kAvx2 | kAvx512F | kAvx512BW,
                    kAvx512State, kernel_level::baseline}),
    [](const ::testing::TestParamInfo<FeatureCase>& p) { return std::string(p.param.name); });

// This machine: the decoder agrees with the compiler's own detection.
TEST(KernelLevel, DecoderAgreesWithTheCompilersDetectionOnThisMachine) {
    __builtin_cpu_init();
    const vector_features f = decode_vector_features(read_cpu_id_registers());
    EXPECT_EQ(f.avx2, __builtin_cpu_supports("avx2") != 0);
    EXPECT_EQ(f.fma, __builtin_cpu_supports("fma") != 0);
    EXPECT_EQ(f.avx512f, __builtin_cpu_supports("avx512f") != 0);
    EXPECT_EQ(f.avx512bw, __builtin_cpu_supports("avx512bw") != 0);
}

TEST(KernelLevel, OnlyLevelsTheMachineRunsCanBeSet) {
    const kernel_level before = kernel_level_active();
    EXPECT_EQ(before, kernel_level_supported());
    EXPECT_EQ(kernel_levels_supported().front(), kernel_level::baseline);
    EXPECT_EQ(kernel_levels_supported().back(), kernel_level_supported());
    for (int32_t l = -1; l <= kKernelLevels; ++l) {
        const auto level = static_cast<kernel_level>(l);
        const bool runs = l >= 0 && l < kKernelLevels && kernel_level_runs(level);
        EXPECT_EQ(force_kernel_level(l), runs ? 0 : -1) << l;
        EXPECT_EQ(get_kernel_level(), static_cast<int32_t>(runs ? level : before)) << l;
        set_kernel_level(before);
    }
}

// Distances: the same bits among the fusing levels; the baseline within the
// rounding of one product per coordinate (all terms are positive, so each
// rounding moves the sum by at most one unit in the last place of it).
TEST_F(KernelLevels, DistancesDifferOnlyByTheRoundingOfTheProducts) {
    for (const LevelResults& r : results()) {
        for (const LevelResults& o : results()) {
            if (fuses(r.level) && fuses(o.level)) {
                EXPECT_TRUE(same_bits(r.distances, o.distances))
                    << kernel_level_name(r.level) << " vs " << kernel_level_name(o.level);
                continue;
            }
            for (size_t k = 0; k < r.distances.size(); ++k) {
                const double bound = 2.0 * kD * DBL_EPSILON * r.distances[k];
                ASSERT_NEAR(r.distances[k], o.distances[k], bound) << k;
            }
        }
    }
}

// Gaussian affinities: the same bits among the fusing levels; the baseline's
// last-bit differences in the distances move the calibrated P by little.
TEST_F(KernelLevels, GaussianAffinitiesAgree) {
    for (const LevelResults& r : results()) {
        for (const LevelResults& o : results()) {
            if (fuses(r.level) && fuses(o.level)) {
                EXPECT_TRUE(same_bits(r.gaussian_P, o.gaussian_P))
                    << kernel_level_name(r.level) << " vs " << kernel_level_name(o.level);
                continue;
            }
            for (size_t k = 0; k < r.gaussian_P.size(); ++k)
                ASSERT_NEAR(r.gaussian_P[k], o.gaussian_P[k], 1e-9 * r.gaussian_P[k] + 1e-300) << k;
        }
    }
}

// Walks and the optimiser's pair kernels perform the same operations at
// every level: the same bits everywhere.
TEST_F(KernelLevels, WalksAndGradientsAreTheSameBitsAtEveryLevel) {
    const LevelResults& first = results().front();
    for (const LevelResults& r : results()) {
        EXPECT_TRUE(same_bits(r.walk_P, first.walk_P)) << kernel_level_name(r.level);
        EXPECT_TRUE(same_bits(r.gradient, first.gradient)) << kernel_level_name(r.level);
        EXPECT_TRUE(same_bits(r.costs, first.costs)) << kernel_level_name(r.level);
        EXPECT_EQ(r.error, first.error) << kernel_level_name(r.level);
    }
    // The fixtures are not degenerate.
    double walk_mass = 0.0;
    for (double p : first.walk_P) walk_mass += p;
    EXPECT_NEAR(walk_mass, 1.0, 1e-9);
    EXPECT_GT(first.error, 0.0);
}

}  // namespace
