// The shared checks of the extension functions: each double-to-int32 rule at
// the edges of the range, and the two element counts.
#include <cmath>
#include <cstdint>
#include <limits>

#include "mex_test_util.hpp"

// Tests the conversion and counting helpers of the shared header by including it directly, without
// loading a module. The macro renames mexVersion only while the header is read, so the name has
// its usual meaning afterwards. One table lists doubles at the edges of int32 with the result
// expected from each rule, and a loop applies every rule to every row.
#define mexVersion mex_checks_test_version
#include "../mex_checks.h"
#undef mexVersion

namespace {

using namespace mex_checks;
using mextest::array;

constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_v = std::numeric_limits<double>::infinity();

// One value and what each rule makes of it; `checked_ok` false means
// truncate_int32_checked refuses it (and fits_int32 is false).
struct Case {
    double v;
    bool checked_ok;
    // For a refused value or_zero gives 0 and or_min gives INT32_MIN, whatever its sign.
    // saturating goes to the nearer end of the range, clamped_to_100 stays within 0 to 100, and
    // for both NaN becomes 0.
    std::int32_t or_zero, or_min, saturating, clamped_to_100;
};

TEST(MexChecks, EachInt32RuleAtTheEdgesOfTheRange) {
    // Truncation comes before the range check, so the accepted values lie strictly between
    // -2147483649 and 2147483648: 2147483647.9 still becomes INT32_MAX.
    const Case cases[] = {
        {0.0, true, 0, 0, 0, 0},
        {-0.9, true, 0, 0, 0, 0},
        {2.9, true, 2, 2, 2, 2},
        {-2.9, true, -2, -2, -2, 0},
        {99.99, true, 99, 99, 99, 99},
        {100.0, true, 100, 100, 100, 100},
        {1e9, true, 1000000000, 1000000000, 1000000000, 100},
        {2147483647.0, true, INT32_MAX, INT32_MAX, INT32_MAX, 100},
        {2147483647.9, true, INT32_MAX, INT32_MAX, INT32_MAX, 100},
        {2147483648.0, false, 0, INT32_MIN, INT32_MAX, 100},
        {-2147483648.0, true, INT32_MIN, INT32_MIN, INT32_MIN, 0},
        {-2147483648.9, true, INT32_MIN, INT32_MIN, INT32_MIN, 0},
        {-2147483649.0, false, 0, INT32_MIN, INT32_MIN, 0},
        {1e300, false, 0, INT32_MIN, INT32_MAX, 100},
        {inf_v, false, 0, INT32_MIN, INT32_MAX, 100},
        {-inf_v, false, 0, INT32_MIN, INT32_MIN, 0},
        {nan_v, false, 0, INT32_MIN, 0, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.v);
        // No accepted row expects -7, so it marks an output that was not written.
        std::int32_t out = -7;
        EXPECT_EQ(truncate_int32_checked(k.v, &out), k.checked_ok);
        EXPECT_EQ(fits_int32(k.v), k.checked_ok);
        if (k.checked_ok)
            EXPECT_EQ(out, k.saturating);
        else
            EXPECT_EQ(out, -7) << "a refused value must leave the output alone";
        EXPECT_EQ(truncate_int32_or_zero(k.v), k.or_zero);
        EXPECT_EQ(truncate_int32_or_min(k.v), k.or_min);
        EXPECT_EQ(truncate_int32_saturating(k.v), k.saturating);
        EXPECT_EQ(truncate_int32_clamped(k.v, 100), k.clamped_to_100);
    }
}

TEST(MexChecks, CountsAndVectorLengthFollowTheShape) {
    auto m = array<double>({2, 3, 4}, std::vector<double>(24, 1.0));
    EXPECT_EQ(element_count(m.get()), 24u);
    EXPECT_EQ(rows_times_columns(m.get()), 24u);
    EXPECT_EQ(vector_length(m.get()), 12u);  // 2 rows, 12 columns
    auto empty = array<double>({0, 5}, {});
    EXPECT_EQ(element_count(empty.get()), 0u);
    EXPECT_EQ(rows_times_columns(empty.get()), 0u);
    // A 0-by-5 array has vector length 5 but no elements, so this length must not be used to bound
    // reads of the data.
    EXPECT_EQ(vector_length(empty.get()), 5u);
}

}  // namespace
