// blockfill: run-length expansion of block values into one column.
#include <cmath>
#include <limits>

#include "num_test_util.hpp"

using namespace mextest;

namespace {

const double qnan = std::numeric_limits<double>::quiet_NaN();

// Shape and values of one result. After a failed call both are empty, and the caller's shape
// comparison then fails too because it expects two dimensions.
struct Filled {
    std::vector<mwSize> dims;
    std::vector<double> y;
};

Filled fill(const mxArray* blk, const mxArray* x) {
    auto r = expect_ok("blockfill", 1, {blk, x});
    if (!r.ok) return {};
    return {dims(r.outputs[0].get()), values<double>(r.outputs[0].get())};
}

}  // namespace

TEST(Blockfill, ExpandsEachValueByItsTruncatedBlockSize) {
    struct Case {
        const char* what;
        std::vector<mwSize> blk_dims;
        std::vector<double> blk;
        std::vector<mwSize> x_dims;
        std::vector<double> x;
        std::vector<double> expected;
    };
    // Each x value is repeated as often as its block size says: sizes 2, 0, 3 with values 5, 6, 7
    // give two fives, no six and three sevens. The 2 by 2 blk has length 2, its larger dimension,
    // so its first two values 1, 2 pair with x = 8, 9 and the two sevens are not used.
    const Case cases[] = {
        {"zero block skipped", {1, 3}, {2, 0, 3}, {1, 3}, {5, 6, 7}, {5, 5, 7, 7, 7}},
        {"sizes truncated", {1, 2}, {1.9, 1.1}, {1, 2}, {4, 8}, {4, 8}},
        {"row blk, column x", {1, 3}, {1, 2, 1}, {3, 1}, {-1, 0.5, 9}, {-1, 0.5, 0.5, 9}},
        {"-0.5 truncates to 0", {2, 1}, {-0.5, 2}, {2, 1}, {3, 4}, {4, 4}},
        {"negative size counts as 0", {1, 3}, {2, -3, 1}, {1, 3}, {1, 2, 3}, {1, 1, 3}},
        {"matrix blk reads its first L values", {2, 2}, {1, 2, 7, 7}, {1, 2}, {8, 9}, {8, 9, 9}},
        {"NaN values are copied", {1, 1}, {2}, {1, 1}, {qnan}, {qnan, qnan}},
        {"empty", {0, 0}, {}, {0, 0}, {}, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto blk = array<double>(k.blk_dims, k.blk);
        auto x = array<double>(k.x_dims, k.x);
        Filled f = fill(blk.get(), x.get());
        // The result is a column whatever the orientation of the inputs; with nothing to write it
        // is 0 by 1, not 0 by 0.
        EXPECT_EQ(f.dims, (std::vector<mwSize>{k.expected.size(), 1}));
        // The lengths must agree before the loop indexes both vectors.
        ASSERT_EQ(f.y.size(), k.expected.size());
        for (std::size_t i = 0; i < f.y.size(); ++i) {
            // NaN does not compare equal to itself, so an expected NaN needs its own test.
            if (std::isnan(k.expected[i]))
                EXPECT_TRUE(std::isnan(f.y[i]));
            else
                EXPECT_EQ(f.y[i], k.expected[i]) << "at " << i;
        }
    }
}

TEST(Blockfill, RefusesBadCallsInCheckOrder) {
    auto two = dbl({1, 2});
    auto three = dbl({1, 2, 3});
    auto i32 = array<std::int32_t>({1, 2}, {1, 2});
    // Has the same 1 by 2 shape as the dense operand, so storage is the only ground for refusing
    // it.
    ArrayPtr sp(mxCreateSparse(1, 2, 2, mxREAL));
    auto no_rows = array<double>({0, 3}, {});
    auto huge = dbl({1e10, 1});
    auto nan_size = dbl({qnan, 1});
    // Each size fits in 32 bits, but the total is 2147483647 + 1 = 2^31, one above the limit. The
    // sum therefore has to be formed in a wider type, and checked before a result of that length
    // is allocated.
    auto big_total = dbl({2147483647.0, 1});
    // The second case has a wrong input count and a wrong output count, and expects the input
    // message. A NaN size gets the same text as one that is too large.
    const Refusal cases[] = {
        {1, {two.get()}, "blockfill: requires 2 input arguments."},
        {2, {two.get(), two.get(), two.get()}, "blockfill: requires 2 input arguments."},
        {2, {two.get(), two.get()}, "blockfill: requires 1 output argument."},
        {1, {two.get(), three.get()}, "blockfill: size of blk and x incompatible."},
        {1, {i32.get(), two.get()}, "blockfill: blk and x must be full double arrays."},
        {1, {two.get(), sp.get()}, "blockfill: blk and x must be full double arrays."},
        // 0-by-3 has length 3 but no values.
        {1, {no_rows.get(), no_rows.get()}, "blockfill: blk and x must hold one value per block."},
        {1, {no_rows.get(), three.get()}, "blockfill: blk and x must hold one value per block."},
        {1, {huge.get(), two.get()}, "blockfill: block sizes must be finite and below 2^31."},
        {1, {nan_size.get(), two.get()}, "blockfill: block sizes must be finite and below 2^31."},
        {1, {big_total.get(), two.get()}, "blockfill: output longer than 2^31-1 values."},
    };
    expect_refusals("blockfill", cases);
}
