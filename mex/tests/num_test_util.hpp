// Shared pieces of the numerical functions' tests: a table of refused calls
// and comparisons that treat NaN and signed zeros exactly.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mex_test_util.hpp"

namespace mextest {

// One call that must fail with exactly `message`.
struct Refusal {
    int nlhs;
    std::vector<const mxArray*> in;
    const char* message;
};

// Every case fails with its message, hands out nothing and leaves no array or
// scratch block behind.
template <std::size_t N>
void expect_refusals(const std::string& name, const Refusal (&cases)[N]) {
    for (const auto& k : cases) {
        SCOPED_TRACE(name + ": " + k.message);
        const std::size_t arrays = shn::mexhost::live_arrays();
        const std::size_t blocks = shn::mexhost::live_blocks();
        auto r = load(name).call(k.nlhs, k.in);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, k.message);
        EXPECT_TRUE(r.outputs.empty());
        EXPECT_EQ(shn::mexhost::live_arrays(), arrays);
        EXPECT_EQ(shn::mexhost::live_blocks(), blocks);
    }
}

inline std::uint64_t bits(double v) {
    return std::bit_cast<std::uint64_t>(v);
}

// Bitwise equality of two double vectors; reports the first difference.
inline ::testing::AssertionResult same_bits(const std::vector<double>& a,
                                            const std::vector<double>& b) {
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
    for (std::size_t i = 0; i < a.size(); ++i)
        if (bits(a[i]) != bits(b[i]))
            return ::testing::AssertionFailure() << "at " << i << ": " << a[i] << " vs " << b[i];
    return ::testing::AssertionSuccess();
}

}  // namespace mextest

namespace mextest {

// A 1-by-1 structure with the given fields (each value copied in).
inline ArrayPtr structure(const std::vector<std::pair<const char*, const mxArray*>>& fields) {
    std::vector<const char*> names;
    for (const auto& f : fields) names.push_back(f.first);
    ArrayPtr s(mxCreateStructMatrix(1, 1, static_cast<int>(names.size()), names.data()));
    for (const auto& f : fields) mxSetField(s.get(), 0, f.first, mxDuplicateArray(f.second));
    return s;
}

}  // namespace mextest
