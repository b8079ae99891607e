// min, max and copy64 on uint64 arrays.
#include <algorithm>

#include <random>

#include "../uint64_extreme.h"
#include "mex_test_util.hpp"

using namespace mextest;

namespace {
// Checks the uint64 modules min, max and copy64 through the host, then calls the scan templates
// from uint64_extreme.h directly. Fixed tables cover values, positions, shapes and refusals.
// Generated vectors are compared with std::min_element and std::max_element, which return the
// first of equal elements, the same tie rule expected of the modules. Module positions are doubles
// counted from 1, while the scans return offsets from 0. Many values sit on both sides of 2^63,
// where a signed comparison would give the wrong order.
constexpr std::uint64_t kMax = 18446744073709551615ull;
}

TEST(Extreme, ValueAndFirstPosition) {
    struct Case {
        const char* name;
        std::vector<mwSize> dims;
        std::vector<std::uint64_t> x;
        std::uint64_t v;
        double k;
    };
    // In {7, 3, 9, 3} the minimum 3 stands at positions 2 and 4, and 2 is expected. With {0, kMax,
    // 5} a signed comparison would read kMax as -1 and pick 5. A 1x1x5 array counts as a vector
    // because a single dimension differs from 1.
    const Case cases[] = {
        {"min", {1, 4}, {7, 3, 9, 3}, 3, 2},
        {"max", {1, 4}, {7, 3, 9, 3}, 9, 3},
        {"min", {4, 1}, {7, 3, 9, 3}, 3, 2},
        {"max", {4, 1}, {7, 3, 9, 3}, 9, 3},
        {"max", {1, 3}, {0, kMax, 5}, kMax, 2},
        {"min", {1, 3}, {1ull << 63, 5, kMax}, 5, 2},
        {"max", {1, 3}, {5, 1ull << 63, 7}, 1ull << 63, 2},
        {"min", {1, 3}, {5, 2, 2}, 2, 2},
        {"max", {1, 3}, {9, 9, 1}, 9, 1},
        {"min", {1, 1}, {42}, 42, 1},
        {"max", {1, 1}, {42}, 42, 1},
        {"min", {1, 1, 5}, {5, 4, 3, 2, 3}, 2, 4},
        {"max", {1, 1, 5}, {5, 4, 3, 2, 9}, 9, 5},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.name) + " " + std::to_string(k.v));
        auto x = array(k.dims, k.x);
        auto r = expect_ok(k.name, 2, {x.get()});
        ASSERT_EQ(r.outputs.size(), 2u);
        EXPECT_EQ(values<std::uint64_t>(r.outputs[0].get()), std::vector<std::uint64_t>{k.v});
        EXPECT_EQ(values<double>(r.outputs[1].get()), std::vector<double>{k.k});
        EXPECT_EQ(dims(r.outputs[0].get()), (std::vector<mwSize>{1, 1}));
        EXPECT_EQ(dims(r.outputs[1].get()), (std::vector<mwSize>{1, 1}));
        // One output (or none requested): only the value.
        for (int nlhs : {0, 1}) {
            auto r1 = expect_ok(k.name, nlhs, {x.get()});
            ASSERT_EQ(r1.outputs.size(), 1u);
            EXPECT_EQ(values<std::uint64_t>(r1.outputs[0].get()), std::vector<std::uint64_t>{k.v});
        }
    }
}

TEST(Extreme, ArgumentErrorsInCheckOrder) {
    auto v = u64({1, 2});
    auto d = dbl({1, 2});
    auto m22 = array<std::uint64_t>({2, 2}, {1, 2, 3, 4});
    auto m213 = array<std::uint64_t>({2, 1, 3}, {1, 2, 3, 4, 5, 6});
    // The 1x0 array is refused as a shape error even though one dimension is 1; the 2x1x3 array
    // above is refused because two dimensions exceed 1.
    auto e00 = array<std::uint64_t>({0, 0}, {}), e01 = array<std::uint64_t>({0, 1}, {}),
         e10 = array<std::uint64_t>({1, 0}, {});
    const char* shape = "This works only on 1-D arrays (i.e. vectors)";
    const char* type = "Invalid type of input arguments (should be uint64)";
    const Refusal cases[] = {
        {3, {}, "Invalid number of output arguments"},
        {3, {v.get()}, "Invalid number of output arguments"},
        {1, {}, "Invalid number of input arguments"},
        {2, {v.get(), v.get()}, "Invalid number of input arguments"},
        {1, {d.get()}, type},
        {1, {m22.get()}, shape},
        {1, {m213.get()}, shape},
        {1, {e00.get()}, shape},
        {1, {e01.get()}, shape},
        {2, {e10.get()}, shape},
    };
    for (const char* name : {"min", "max"}) expect_refusals(name, cases);
}

TEST(Copy64, CopiesAnyShapeIntoTwoDimensions) {
    struct Case {
        std::vector<mwSize> dims;
        std::vector<mwSize> out;
    };
    // Dimensions after the second fold into the columns: 2x3x2 becomes 2x6. Empty shapes keep both
    // extents, so 0x4 does not turn into 0x0.
    const Case cases[] = {
        {{1, 3}, {1, 3}}, {{2, 3, 2}, {2, 6}}, {{0, 0}, {0, 0}}, {{0, 4}, {0, 4}}, {{3, 0}, {3, 0}},
    };
    for (const auto& k : cases) {
        std::vector<std::uint64_t> x(k.dims[0] * k.dims[1] * (k.dims.size() > 2 ? k.dims[2] : 1));
        // Values just below 2^64 need all 64 bits; a copy that passed through double would round
        // them.
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = kMax - i;
        auto a = array(k.dims, x);
        auto r = expect_ok("copy64", 1, {a.get()});
        EXPECT_EQ(dims(r.outputs[0].get()), k.out);
        EXPECT_EQ(values<std::uint64_t>(r.outputs[0].get()), x);
        EXPECT_NE(mxGetData(r.outputs[0].get()), mxGetData(a.get()));
    }
}

TEST(Copy64, ArgumentErrorsInCheckOrder) {
    auto v = u64({1});
    auto d = dbl({1});
    expect_error("copy64", 2, {}, "Invalid number of output arguments");
    expect_error("copy64", 1, {}, "Invalid number of input arguments");
    expect_error("copy64", 1, {v.get(), v.get()}, "Invalid number of input arguments");
    expect_error("copy64", 1, {d.get()}, "Invalid type of input arguments (should be uint64)");
}

TEST(Extreme, LongVectorsMatchAPlainScan) {
    // Lengths around the vector widths, extremes planted (twice) at the
    // start, the middle, the tail, and values above 2^63.
    std::uint64_t s = 0x9E3779B97F4A7C15ull;
    // A xorshift generator with a fixed seed, so each run tests the same vectors. The state must
    // start nonzero, as shifts and xors would keep zero at zero.
    auto next = [&] { return s ^= s << 13, s ^= s >> 7, s ^= s << 17, s; };
    for (std::size_t n : {15u, 16u, 17u, 31u, 64u, 1000u, 1003u, 4099u}) {
        for (int plant = 0; plant < 4; ++plant) {
            std::vector<std::uint64_t> x(n);
            for (auto& v : x) v = next() | (plant == 3 ? 1ull << 63 : 0);
            // Plants 2 and 3 put a in the last three elements. b follows 1 to 5 places later but
            // is clamped: with n = 15 and a = 14, b is 14 as well and the extreme is planted once.
            std::size_t a = plant == 0 ? 0 : plant == 1 ? n / 2 : n - 1 - next() % 3;
            std::size_t b = std::min(n - 1, a + 1 + next() % 5);
            for (bool is_max : {false, true}) {
                auto y = x;
                // In plant 3 every value has the top bit set, so 2^63 is the smallest possible;
                // plant 2 uses 2^64 - 2 for max. The expected answer still comes from the standard
                // scan below, since a random value could tie or beat the plant.
                y[a] = y[b] = is_max ? ~0ull - (plant == 2) : (plant == 3 ? 1ull << 63 : 1);
                auto it = is_max ? std::max_element(y.begin(), y.end())
                                 : std::min_element(y.begin(), y.end());
                auto arr = (n % 2) ? array<std::uint64_t>({n, 1}, y) : u64(y);
                auto r = expect_ok(is_max ? "max" : "min", 2, {arr.get()});
                ASSERT_TRUE(r.ok);
                EXPECT_EQ(values<std::uint64_t>(r.outputs[0].get())[0], *it) << n << " " << plant;
                EXPECT_EQ(values<double>(r.outputs[1].get())[0],
                          static_cast<double>(it - y.begin() + 1))
                    << n << " " << plant;
            }
        }
    }
}

// Both scans behind min and max, the plain one (every machine) and the AVX2
// one (where the processor has it), against the first extreme element on
// arrays of every length around the vector width, with many ties and values
// on both sides of the top bit.
TEST(Extreme, EveryScanFindsTheFirstExtreme) {
    const std::uint64_t values[] = {0, 1, 5, (1ull << 63) - 1, 1ull << 63, kMax - 1, kMax};
    std::mt19937_64 gen(3);
    for (std::size_t n = 1; n <= 70; ++n) {
        for (int trial = 0; trial < 40; ++trial) {
            std::vector<std::uint64_t> x(n);
            // The modulus must match the seven entries. From n = 8 on, seven values cannot fill
            // the array without a repeat, so ties are certain.
            for (auto& v : x) v = values[gen() % 7];
            const auto first_min = static_cast<std::size_t>(std::min_element(x.begin(), x.end()) - x.begin());
            const auto first_max = static_cast<std::size_t>(std::max_element(x.begin(), x.end()) - x.begin());
            EXPECT_EQ(uint64_extreme::scan_plain<false>(x.data(), n), first_min) << n;
            EXPECT_EQ(uint64_extreme::scan_plain<true>(x.data(), n), first_max) << n;
            // AVX2 instructions on a processor without them end the program with an illegal
            // instruction, so support is tested at run time.
            if (__builtin_cpu_supports("avx2")) {
                EXPECT_EQ(uint64_extreme::scan_avx2<false>(x.data(), n), first_min) << n;
                EXPECT_EQ(uint64_extreme::scan_avx2<true>(x.data(), n), first_max) << n;
            }
        }
    }
}
