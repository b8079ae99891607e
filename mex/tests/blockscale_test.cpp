// blockscale: block-wise scalar multiples on the BLAS, and its kernels.
#include <cmath>
#include <limits>

#include "num_test_util.hpp"

// The module exports only its entry points, so the kernels are compiled into
// this test from the function's own source.
#define mexFunction blockscale_entry
// Both entry point names are replaced before the source is included and restored right after it,
// so the included copies compile under other names while later code sees the real ones.
#define mexVersion blockscale_version
#include "../blockscale.cpp"
#undef mexFunction
#undef mexVersion

using namespace mextest;

namespace {

// Returns the scaled values and checks that they form one column. A failed call gives {999}, so it
// cannot pass for the empty result that some cases expect.
std::vector<double> scale(const mxArray* alpha, const mxArray* x, const mxArray* blkstart) {
    auto r = expect_ok("blockscale", 1, {alpha, x, blkstart});
    if (!r.ok) return {999};
    EXPECT_EQ(mxGetN(r.outputs[0].get()), 1u);
    return values<double>(r.outputs[0].get());
}

}  // namespace

TEST(Blockscale, ScalesBlocksFromTheBaseItFindsInX) {
    struct Case {
        const char* what;
        std::vector<double> alpha, x, blkstart, expected;
    };
    // In the second case the blocks cover 6 - 1 = 5 values but x has 7, so the first two are
    // passed over: 2 scales 1, 2 and 3 scales 3, 4, 5. In the third, positions 3 up to but not
    // including 5 select the x values 3 and 4. Truncated starts 1, 2, 4 give blocks of one and two
    // values.
    const Case cases[] = {
        {"x holds exactly the blocks", {2, 3}, {1, 2, 3, 4, 5}, {1, 3, 6}, {2, 4, 9, 12, 15}},
        {"two leading values skipped", {2, 3}, {7, 8, 1, 2, 3, 4, 5}, {1, 3, 6}, {2, 4, 9, 12, 15}},
        {"absolute positions", {10}, {1, 2, 3, 4, 5, 6}, {3, 5}, {30, 40}},
        {"empty block", {4}, {1, 2}, {1, 1}, {}},
        {"zero-length block in the middle", {2, 5, 3}, {1, 2, 3}, {1, 3, 3, 4}, {2, 4, 9}},
        {"blkstart truncated", {-1, 0.5}, {1, 2, 4}, {1.9, 2.2, 4.7}, {-1, 1, 2}},
        {"extra blkstart values ignored", {2}, {3, 4}, {1, 3, 99, 1}, {6, 8}},
        {"no blocks", {}, {1, 2}, {4}, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto alpha = dbl(k.alpha), x = dbl(k.x), blkstart = dbl(k.blkstart);
        EXPECT_EQ(scale(alpha.get(), x.get(), blkstart.get()), k.expected);
    }
}

TEST(Blockscale, RefusesCallsThatWouldLeaveTheArrays) {
    auto alpha = dbl({2, 3}), x = dbl({1, 2, 3, 4, 5});
    auto short_start = dbl({1, 3});
    // The ends alone look valid, with a span of 3 - 1 = 2, so each neighbouring pair has to be
    // compared. The class cases also use this array and expect the class message, which shows that
    // class is checked before order.
    auto decreasing = dbl({1, 4, 3});
    // The blocks cover 4 values in total, which x could hold; it is their position that gets them
    // refused.
    auto outside = dbl({4, 6, 8});  // absolute positions 4..7 in a 5-value x
    auto before = dbl({-1, 0, 1});  // absolute positions before x
    // The infinity sits between two finite ends, so checking the first and last start would not
    // find it.
    auto not_finite = dbl({1, std::numeric_limits<double>::infinity(), 2});
    auto i32 = array<std::int32_t>({1, 2}, {2, 3});
    ArrayPtr sp(mxCreateSparse(1, 5, 5, mxREAL));
    const char* const klass = "blockscale: alpha, x and blkstart must be full double arrays.";
    const Refusal cases[] = {
        {1, {alpha.get(), x.get()}, "blockscale: requires 3 input arguments."},
        {1, {i32.get(), x.get(), decreasing.get()}, klass},
        {1, {alpha.get(), sp.get(), decreasing.get()}, klass},
        {1,
         {alpha.get(), x.get(), short_start.get()},
         "blockscale: blkstart needs one value more than alpha."},
        {1,
         {alpha.get(), x.get(), decreasing.get()},
         "blockscale: blkstart must be non-decreasing."},
        {1, {alpha.get(), x.get(), outside.get()}, "blockscale: blocks reach outside x."},
        {1, {alpha.get(), x.get(), before.get()}, "blockscale: blocks reach outside x."},
        {1,
         {alpha.get(), x.get(), not_finite.get()},
         "blockscale: blkstart values must be finite and at most 2^53."},
    };
    expect_refusals("blockscale", cases);
}

TEST(Blockscale, KernelsScaleAddAndSubtractMultiples) {
    const std::vector<double> x = {1, -2, 0.5, 4};
    // The fifth value is a guard: the kernels are given at most 4 elements and must leave the 7
    // alone.
    std::vector<double> y = {9, 9, 9, 9, 7};
    // Starting from 3x, adding 2x gives 5x, and taking off 0.5x from the first three elements
    // gives 4.5x there while the fourth stays at 20. These numbers are exact in binary, so plain
    // equality works.
    scalarmul(y.data(), 3, x.data(), 4);
    EXPECT_EQ(y, (std::vector<double>{3, -6, 1.5, 12, 7}));
    addscalarmul(y.data(), 2, x.data(), 4);
    EXPECT_EQ(y, (std::vector<double>{5, -10, 2.5, 20, 7}));
    subscalarmul(y.data(), 0.5, x.data(), 3);
    EXPECT_EQ(y, (std::vector<double>{4.5, -9, 2.25, 20, 7}));
    // A count of zero must leave y as it is, even for the kernel that overwrites instead of
    // accumulating.
    scalarmul(y.data(), 100, x.data(), 0);
    addscalarmul(y.data(), 100, x.data(), 0);
    EXPECT_EQ(y, (std::vector<double>{4.5, -9, 2.25, 20, 7}));
}
