// The plain Walsh-Hadamard butterfly loop, stage by stage from the smallest
// stride, exactly as the transform is defined. Tests and benchmarks compare
// the fast schedule against it bit for bit.
#pragma once

#include <cstddef>

namespace mextest {

inline void hadamard_plain(double* out, const double* in, std::size_t n) {
    if (n == 0) return;
    for (std::size_t i = 0; i < n; i += 2) {
        out[i] = in[i] + in[i + 1];
        out[i + 1] = in[i] - in[i + 1];
    }
    for (std::size_t a = 2; a < n; a *= 2) {
        for (std::size_t j = 0; j < n; ++j) {
            if (j & a) continue;
            const double u = out[j];
            const double v = out[j | a];
            out[j] = u + v;
            out[j | a] = u - v;
        }
    }
}

}  // namespace mextest
