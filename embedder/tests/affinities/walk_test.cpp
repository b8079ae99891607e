// Random-walk affinities: the fast neighbour search, step choice and
// threads against a deliberately plain version of the same procedure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "affinities/affinities.h"
#include "program/exports.h"
#include "kernel_levels.h"
#include "support/parallel.h"
#include "affinities/uniform15.h"
#include "affinities/draws.h"
#include "neighbours/neighbours.h"
#include "affinities/step_table.h"

namespace {

// ---- The plain procedure ------------------------------------------------

void plain_quicksort(std::vector<double>& dist, std::vector<int32_t>& idx, int lo, int hi) {
    while (lo < hi) {
        const double pivot = dist[lo];
        std::swap(dist[lo], dist[hi]);
        std::swap(idx[lo], idx[hi]);
        int s = lo;
        for (int m = lo; m <= hi; ++m) {
            if (dist[m] < pivot) {
                std::swap(dist[m], dist[s]);
                std::swap(idx[m], idx[s]);
                ++s;
            }
        }
        std::swap(dist[s], dist[hi]);
        std::swap(idx[s], idx[hi]);
        plain_quicksort(dist, idx, lo, s - 1);
        lo = s + 1;
    }
}

std::vector<double> plain_walk_P(const std::vector<double>& data, int32_t N, int32_t D,
                                 const std::vector<int32_t>& index, int32_t k_param,
                                 int64_t* walks_cut = nullptr) {
    const int32_t n = static_cast<int32_t>(index.size());
    const int32_t k = N >= k_param ? k_param : N - 1;
    std::vector<int32_t> slot(N, -1);
    for (int32_t j = 0; j < n; ++j) slot[index[j]] = j;

    std::vector<int32_t> nbr(static_cast<size_t>(N) * k);
    double* w = vec_alloc(N * k);
    for (int32_t i = 0; i < N; ++i) {
        std::vector<double> dist(N);
        std::vector<int32_t> idx(N);
        for (int32_t j = 0; j < N; ++j) {
            double s = 0.0;
            for (int32_t c = 0; c < D; ++c) {
                const double diff = data[i * D + c] - data[j * D + c];
                s += diff * diff;
            }
            dist[j] = j == i ? 9223372036854775808.0 : s;
            idx[j] = j;
        }
        plain_quicksort(dist, idx, 0, N - 1);
        for (int32_t m = 0; m < k; ++m) {
            w[i * k + m] = dist[m];
            nbr[i * k + m] = idx[m];
        }
    }
    vec_div_const(-0.5, w, N * k);
    vec_exp(w, N * k);
    for (int32_t i = 0; i < N; ++i) {
        double sum = 0.0;
        vec_sum(w + i * k, k, &sum);
        vec_div_const(sum, w + i * k, k);
        for (int32_t m = 1; m < k; ++m) w[i * k + m] = w[i * k + m - 1] + w[i * k + m];
    }
    std::vector<double> P(static_cast<size_t>(n) * n, 0.0);
    for (int32_t c = 0; c < n; ++c) {
        for (int walk = 0; walk < 50000; ++walk) {
            int32_t u = index[c];
            int steps = 0;
            for (; steps < 500; ++steps) {
                const double x = uniform15_next() * (1.0 / 32767);
                int32_t m = 0;
                while (m < k - 1 && !(x <= w[u * k + m])) ++m;
                u = nbr[u * k + m];
                if (slot[u] != -1) {
                    P[slot[u] * n + c] += 1.0;
                    break;
                }
            }
            if (steps == 500 && walks_cut != nullptr) ++*walks_cut;
        }
    }
    vec_free(w);
    for (int32_t c = 0; c < n; ++c) P[c * n + c] = 0.0;
    for (int32_t r = 0; r < n; ++r) {
        double sum = 0.0;
        vec_sum(&P[r * n], n, &sum);
        vec_div_const(sum, &P[r * n], n);
    }
    std::vector<double> S(P.size());
    for (int32_t r = 0; r < n; ++r)
        for (int32_t c = 0; c < n; ++c) S[r * n + c] = P[r * n + c] + P[c * n + r];
    double total = 0.0;
    vec_sum(S.data(), n * n, &total);
    vec_div_const(total, S.data(), n * n);
    vec_add_const(1e-14, S.data(), n * n);
    return S;
}

std::vector<double> fast_walk_P(const std::vector<double>& data, int32_t N, int32_t D,
                                const std::vector<int32_t>& index, int32_t k) {
    const int32_t n = static_cast<int32_t>(index.size());
    std::vector<int32_t> slot(N, -1);
    for (int32_t j = 0; j < n; ++j) slot[index[j]] = j;
    double* P = vec_alloc(n * n);
    double* X = vec_alloc(N * D);
    std::copy(data.begin(), data.end(), X);
    testing::internal::CaptureStdout();
    compute_walk_affinities(X, N, D, index.data(), n, slot.data(), P, k);
    testing::internal::GetCapturedStdout();
    std::vector<double> out(P, P + n * n);
    vec_free(P);
    vec_free(X);
    return out;
}

class Walks : public ::testing::Test {
  protected:
    void SetUp() override { select_primitive_level(query_processor_code()); }
    void TearDown() override { set_thread_count(0); }
};

// Small integer coordinates: many exactly equal distances.
std::vector<double> grid_points(int32_t N, int32_t D, int32_t values, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<double> v(static_cast<size_t>(N) * D);
    for (double& x : v) x = static_cast<double>(rng() % values);
    return v;
}

// Pairs of nearly equal points scattered over a plane: each is the other's
// nearest neighbour, so walks go back and forth many times, and pairs far
// from the rest hold walks until the step limit.
std::vector<double> close_pairs(int32_t N, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> spread(0.0, 12.0);
    std::vector<double> v(static_cast<size_t>(N) * 2);
    for (int32_t i = 0; i < N; i += 2) {
        v[2 * i] = spread(rng);
        v[2 * i + 1] = spread(rng);
        if (i + 1 < N) {
            v[2 * i + 2] = v[2 * i] + 0.01 * (i % 5);
            v[2 * i + 3] = v[2 * i + 1];
        }
    }
    return v;
}

struct WalkCase {
    const char* name;
    int32_t N, D, k, values;  // values 0: close pairs in the plane (D = 2)
    std::vector<int32_t> landmarks;
    bool some_walks_cut = false;  // the fixture must have walks ended by the step limit
};

void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

// A test name from a case's description: letters and digits kept, each run
// of anything else one '_'.
std::string walk_case_name(const WalkCase& c) {
    std::string name;
    for (const char* p = c.name; *p != '\0'; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) {
            name += *p;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    return name;
}

// Every case at every kernel level: the distances, the draws and the walks of
// each level give the plain procedure's P bit for bit.
class WalkAgainstPlain : public Walks,
                         public ::testing::WithParamInterface<std::tuple<WalkCase, kernel_level>> {
  protected:
    void SetUp() override {
        Walks::SetUp();
        ASSERT_TRUE(level_.ok());
    }

  private:
    kernel_level_scope level_{std::get<1>(GetParam())};
};

TEST_P(WalkAgainstPlain, GivesBitIdenticalP) {
    const WalkCase& c = std::get<0>(GetParam());
    const std::vector<double> data =
        c.values > 0 ? grid_points(c.N, c.D, c.values, 11) : close_pairs(c.N, 11);
    uniform15_seed(1);
    int64_t cut = 0;
    const std::vector<double> expected = plain_walk_P(data, c.N, c.D, c.landmarks, c.k, &cut);
    const int32_t next_draw = uniform15_next();
    uniform15_seed(1);
    const std::vector<double> got = fast_walk_P(data, c.N, c.D, c.landmarks, c.k);
    // The walks used exactly as many draws.
    EXPECT_EQ(uniform15_next(), next_draw) << c.name;
    if (c.some_walks_cut) {
        EXPECT_GT(cut, 0) << c.name;
    }
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << c.name << " " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, WalkAgainstPlain,
    ::testing::Combine(::testing::Values(
        WalkCase{"grid with ties", 60, 2, 5, 3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        WalkCase{"fewer points than neighbours, repeated row", 30, 3, 50, 4, {3, 7, 3, 12}},
        WalkCase{"exactly k points", 50, 2, 50, 5, {0, 1, 2, 3, 4}},
        WalkCase{"all points identical", 20, 2, 5, 1, {0, 5}},
        WalkCase{"close pairs", 80, 2, 6, 0, {0, 7, 12, 21, 30, 43, 50, 61, 72}, true},
        WalkCase{"close pairs, one neighbour", 40, 2, 1, 0, {0, 3, 9, 14, 22, 31}}),
                       ::testing::ValuesIn(kernel_levels_supported())),
    [](const auto& param_info) {
        return walk_case_name(std::get<0>(param_info.param)) + "_" +
               kernel_level_name(std::get<1>(param_info.param));
    });

// Both ways of taking the prefix, partial_quicksort in place and
// nearest_prefix by filters, against the full quicksort: tie-heavy values
// (few distinct), continuous values, values with NaN among them, and the
// self distance 2^63 in one place.
TEST_F(Walks, PartialSortsMatchTheFullQuicksortOnTheirPrefix) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(0.0, 100.0);
    for (int32_t count : {1, 2, 3, 17, 1000, 5000}) {
        for (int32_t values : {1, 3, 50, 0, -1}) {  // 0: continuous, -1: with NaN
            std::vector<double> dist(count);
            for (double& d : dist) {
                d = values > 0 ? static_cast<double>(rng() % values) : u(rng);
                if (values < 0 && rng() % 10 == 0) d = std::nan("");
            }
            dist[rng() % count] = 9223372036854775808.0;
            std::vector<int32_t> idx(count);
            for (int32_t i = 0; i < count; ++i) idx[i] = i;
            std::vector<double> full_d = dist;
            std::vector<int32_t> full_i = idx;
            plain_quicksort(full_d, full_i, 0, count - 1);
            for (int32_t needed : {1, 2, 5, 50, count - 1, count}) {
                if (needed < 1 || needed > count) continue;
                const std::string what = std::to_string(count) + " values " +
                                         std::to_string(values) + " needed " +
                                         std::to_string(needed);
                std::vector<double> d = dist;
                std::vector<int32_t> ix = idx;
                partial_quicksort(d.data(), ix.data(), count, needed);
                std::vector<double> fd = dist;
                std::vector<int32_t> fi = idx;
                std::vector<double> sd(count);
                std::vector<int32_t> si(count);
                nearest_prefix(fd.data(), fi.data(), count, needed, sd.data(), si.data());
                for (int32_t m = 0; m < needed; ++m) {
                    ASSERT_EQ(ix[m], full_i[m]) << what << " position " << m;
                    ASSERT_EQ(fi[m], full_i[m]) << what << " position " << m;
                    // NaN != NaN: compare the bits.
                    ASSERT_EQ(std::memcmp(&d[m], &full_d[m], 8), 0) << what << " position " << m;
                    ASSERT_EQ(std::memcmp(&fd[m], &full_d[m], 8), 0) << what << " position " << m;
                }
            }
        }
    }
}

// Rows of running sums that a step table must get right for every draw.
std::vector<std::vector<double>> awkward_rows(int32_t k) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::vector<double>> rows;
    std::vector<double> row(k);
    // Increasing sums with runs of exact ties, ending at 1.
    for (int32_t m = 0; m < k; ++m) row[m] = static_cast<double>(m / 3 * 3 + 3) / (k + 2);
    row[k - 1] = 1.0;
    rows.push_back(row);
    // All weights underflowed: every sum 0 (only draw 0 passes).
    rows.emplace_back(k, 0.0);
    // Sums exactly equal to draws, and the doubles next to them.
    for (int32_t m = 0; m < k; ++m) row[m] = ((m * 4099) % 32768) * (1.0 / 32767);
    std::sort(row.begin(), row.end());
    rows.push_back(row);
    for (double& w : row) w = std::nextafter(w, 2.0);
    rows.push_back(row);
    for (double& w : row) w = std::nextafter(std::nextafter(w, -1.0), -1.0);
    rows.push_back(row);
    // A NaN sum (passes no draw) among ordinary ones, and sums that fall.
    for (int32_t m = 0; m < k; ++m) row[m] = (m + 1.0) / k;
    row[k / 2] = nan;
    rows.push_back(row);
    for (int32_t m = 0; m < k; ++m) row[m] = ((m * 7) % 5) / 4.0;
    rows.push_back(row);
    // A dominant first neighbour, then tiny weights, the last few all ties.
    for (int32_t m = 0; m < k; ++m) row[m] = 0.9 + 0.1 * std::min<int32_t>(m, k / 2) / k;
    rows.push_back(row);
    // Above 1 and below 0.
    for (int32_t m = 0; m < k; ++m) row[m] = m % 2 == 0 ? -0.5 : 1.5;
    rows.push_back(row);
    return rows;
}

TEST_F(Walks, StepTableEqualsTheLinearScanForEveryDraw) {
    // k around the 8 steps kept in each point's first cache line.
    for (int32_t k : {1, 2, 7, 8, 9, 10, 16, 17, 18, 50, 300}) {
        const std::vector<std::vector<double>> rows = awkward_rows(k);
        const int32_t N = std::max<int32_t>(k, static_cast<int32_t>(rows.size()));
        std::vector<double> running(static_cast<size_t>(N) * k, 1.0);
        std::vector<int32_t> neighbours(static_cast<size_t>(N) * k);
        for (size_t i = 0; i < rows.size(); ++i)
            std::copy(rows[i].begin(), rows[i].end(), running.begin() + i * k);
        for (size_t i = 0; i < neighbours.size(); ++i)
            neighbours[i] = static_cast<int32_t>(i % k);  // neighbour m is point m
        const std::vector<int32_t> no_landmarks(N, -1);
        StepTable table;
        ASSERT_TRUE(table.build(running.data(), neighbours.data(), no_landmarks.data(), N, k));
        for (size_t u = 0; u < rows.size(); ++u) {
            const double* w = rows[u].data();
            for (int32_t r = 0; r <= 32767; ++r) {
                const double x = r * (1.0 / 32767);
                int32_t m = 0;
                while (m < k - 1 && !(x <= w[m])) ++m;
                ASSERT_EQ(table.next(static_cast<int32_t>(u), r), m)
                    << "k " << k << " row " << u << " draw " << r;
            }
        }
    }
}

TEST_F(Walks, StepTableNamesLandmarksByTheirSlot) {
    // Points 0..3 on a line; point 1 is listed at slot 4, point 3 at slot 0.
    const int32_t N = 4, k = 2;
    const std::vector<double> running = {0.5, 1.0, 0.5, 1.0, 0.5, 1.0, 0.5, 1.0};
    const std::vector<int32_t> neighbours = {1, 2, 0, 2, 1, 3, 2, 1};
    const std::vector<int32_t> slot = {-1, 4, -1, 0};
    StepTable table;
    ASSERT_TRUE(table.build(running.data(), neighbours.data(), slot.data(), N, k));
    const int32_t half = 16383;  // the last draw with r / 32767 <= 0.5
    EXPECT_EQ(table.next(0, half), -5);
    EXPECT_EQ(table.next(0, half + 1), 2);
    EXPECT_EQ(table.next(2, 0), -5);
    EXPECT_EQ(table.next(2, 32767), -1);
    EXPECT_EQ(table.next(3, 32767), -5);
}

// The draw fill, run and walk kernels of each kernel level.
class WalkKernels : public Walks, public ::testing::WithParamInterface<kernel_level> {
  protected:
    const walk_kernels& kernels() const { return walk_kernels_at(GetParam()); }
};

TEST_P(WalkKernels, DrawsMadeAheadAreTheGeneratorsSequence) {
    // The state after any number of draws, near and far.
    std::vector<uint64_t> counts;
    for (uint64_t count = 0; count <= 1100; ++count) counts.push_back(count);
    counts.push_back(1 << 20);
    uniform15_seed(12345);
    uint64_t drawn = 0;
    for (uint64_t count : counts) {
        for (; drawn < count; ++drawn) uniform15_next();
        ASSERT_EQ(uniform15_jump(12345, count), uniform15_state()) << count;
    }
    {
        const draw_fill_fn fill = draw_fill_at(GetParam());
        for (uint32_t state : {0u, 1u, 0xFFFFFFFFu, 2531011u, 987654321u}) {
            std::vector<int16_t> out(64 * 5 + 1, -7);
            fill(state, out.data(), 64 * 5);
            uniform15_seed(state);
            for (int32_t i = 0; i < 64 * 5; ++i) ASSERT_EQ(out[i], uniform15_next()) << i;
            EXPECT_EQ(out[64 * 5], -7);  // nothing written past the end
        }
    }
}

TEST_P(WalkKernels, PairRunsCountTheDrawsThatStayWithinTheirBounds) {
    // Draws spread over 0..32767 with many exactly at the bounds.
    const int16_t bounds[] = {-1, 0, 16383, 29490, 31129, 32766, 32767};
    const int32_t limits[] = {1, 2, 15, 16, 17, 31, 32, 33, 63, 64, 65, 499, 500};
    std::mt19937 rng(3);
    std::vector<int16_t> d(StepTable::kMaxSteps + StepTable::kDrawSlack);
    {
        const pair_run_fn run = kernels().run;
        for (int trial = 0; trial < 30; ++trial) {
            for (int16_t here : bounds) {
                for (int16_t there : bounds) {
                    // Mostly draws that pass, so that runs get long.
                    for (size_t i = 0; i < d.size(); ++i) {
                        const int16_t own = i % 2 == 0 ? here : there;
                        const uint32_t pick = rng() % 64;
                        d[i] = static_cast<int16_t>(
                            pick == 0 ? rng() % 32768
                                      : (pick == 1 ? std::min<int32_t>(own + 1, 32767)
                                                   : std::max<int32_t>(own - pick % 3, 0)));
                    }
                    const uint32_t packed = static_cast<uint16_t>(here) |
                                            static_cast<uint32_t>(static_cast<uint16_t>(there))
                                                << 16;
                    for (int32_t limit : limits) {
                        int32_t expected = 0;
                        while (expected < limit &&
                               d[expected] <= (expected % 2 == 0 ? here : there))
                            ++expected;
                        ASSERT_EQ(run(d.data(), packed, limit), expected)
                            << here << " " << there << " " << limit;
                    }
                }
            }
        }
    }
}

TEST_P(WalkKernels, WalksTakeTheStepsOneByOne) {
    // Points in pairs that mostly step to each other (point 2j <-> 2j+1),
    // some strongly (runs to the step limit), some barely, and landmarks
    // among them; in every seventh pair the nearest neighbours point
    // elsewhere.
    const int32_t N = 60, k = 4;
    std::mt19937 rng(17);
    std::vector<double> running(static_cast<size_t>(N) * k);
    std::vector<int32_t> neighbours(static_cast<size_t>(N) * k);
    std::vector<int32_t> slot(N, -1);
    for (int32_t j = 0; j < 6; ++j) slot[j * 10 + 3] = j;
    const double first[] = {0.5, 0.7, 0.95, 0.9999, 1.0};
    for (int32_t u = 0; u < N; ++u) {
        const int32_t pair = u / 2;
        double* w = &running[static_cast<size_t>(u) * k];
        w[0] = first[pair % 5];
        for (int32_t m = 1; m < k; ++m) w[m] = w[m - 1] + (1.0 - w[0]) / (k - 1);
        int32_t* nb = &neighbours[static_cast<size_t>(u) * k];
        nb[0] = pair % 7 == 6 ? static_cast<int32_t>(rng() % N) : u ^ 1;
        for (int32_t m = 1; m < k; ++m) nb[m] = static_cast<int32_t>(rng() % N);
    }
    StepTable table;
    ASSERT_TRUE(table.build(running.data(), neighbours.data(), slot.data(), N, k));
    std::vector<int16_t> d(StepTable::kMaxSteps + StepTable::kDrawSlack);
    int64_t cut = 0;
    for (int trial = 0; trial < 300; ++trial) {
        for (int16_t& x : d) x = static_cast<int16_t>(rng() % 32768);
        const int32_t start = static_cast<int32_t>(rng() % N);
        int32_t u = start, expected_slot = -1, expected_used = 0;
        while (expected_used < StepTable::kMaxSteps) {
            const int32_t v = table.next(u, d[expected_used++]);
            if (v < 0) {
                expected_slot = -(v + 1);
                break;
            }
            u = v;
        }
        if (expected_slot == -1) ++cut;
        int32_t used = -1;
        ASSERT_EQ(kernels().walk(table, start, d.data(), used), expected_slot) << trial;
        ASSERT_EQ(used, expected_used) << trial;
    }
    EXPECT_GT(cut, 0);  // some walks end at the step limit
}

INSTANTIATE_FOR_KERNEL_LEVELS(WalkKernels);

TEST_F(Walks, PIsTheSameForAnyThreadCountAndEveryRun) {
    const int32_t N = 120, D = 7;
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> data(N * D);
    for (double& x : data) x = u(rng);
    const std::vector<int32_t> landmarks = {0, 10, 20, 30, 40, 50, 60, 70, 80, 90};
    std::vector<double> first;
    for (int32_t threads : {1, 2, 5}) {
        set_thread_count(threads);
        uniform15_seed(1);
        std::vector<double> P = fast_walk_P(data, N, D, landmarks, 50);
        if (first.empty()) {
            first = P;
            continue;
        }
        ASSERT_EQ(std::memcmp(P.data(), first.data(), P.size() * sizeof(double)), 0) << threads;
    }
    // Symmetric, floored, normalised.
    const int32_t n = static_cast<int32_t>(landmarks.size());
    double total = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j) {
            EXPECT_EQ(first[i * n + j], first[j * n + i]);
            EXPECT_GE(first[i * n + j], 1e-14);
            total += first[i * n + j];
        }
    }
    EXPECT_NEAR(total, 1.0 + n * n * 1e-14, 1e-12);
}

TEST_F(Walks, ProgressLinesEveryTwoThousandPoints) {
    // Isolated groups of four or five equal points, scattered over the rows
    // (rows in sorted order would make every sort quadratic): with three
    // neighbours each, a walk from landmark 0 stays in its group {0, 1001,
    // 2002, 3003, 4004} and ends within a few steps.
    const int32_t N = 4001;
    std::vector<double> data(N);
    for (int32_t i = 0; i < N; ++i) data[i] = static_cast<double>((i * 7919) % 1001) * 10.0;
    std::vector<int32_t> slot(N, -1);
    const int32_t index[] = {0, 1001};
    slot[0] = 0;
    slot[1001] = 1;
    double* P = vec_alloc(4);
    double* X = vec_alloc(N);
    std::copy(data.begin(), data.end(), X);
    testing::internal::CaptureStdout();
    compute_walk_affinities(X, N, 1, index, 2, slot.data(), P, 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Processing point 2000 of 4001...\n"
              "Processing point 4000 of 4001...\n"
              "Computing Gaussian weights...\n"
              "Performing random walks...\n");
    // Walks from each landmark reach the other one: half of P each way.
    EXPECT_EQ(P[0], 1e-14);
    EXPECT_EQ(P[1], 0.5 + 1e-14);
    EXPECT_EQ(P[2], 0.5 + 1e-14);
    vec_free(P);
    vec_free(X);
}

}  // namespace
