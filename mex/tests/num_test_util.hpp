// Shared pieces of the numerical functions' tests: comparisons that treat
// NaN and signed zeros exactly, and cone structures. Refusal tables are in
// mex_test_util.hpp.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mex_test_util.hpp"

namespace mextest {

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
