// Normalisation of the input: the whole matrix, not each column, is mapped
// into [0, 1], so the relative scale of the columns is kept.
#include "io/normalise.h"

#include <cmath>
#include <cstdint>

#include "embedder.h"

namespace {

// Values of the careful path of normalise_input, one entry at a time.
void normalise_carefully(double* data, int32_t count, double lowest, double highest) {
    // Halving makes a spread beyond the largest double representable (and is
    // exact for all but the smallest values, which end near 0 either way).
    const double s = std::isfinite(highest - lowest) ? 1.0 : 0.5;
    const double low = lowest * s;
    const double spread = highest * s - low;
    for (int32_t e = 0; e < count; ++e) data[e] = (data[e] * s - low) / spread;
}

}  // namespace

// The minimum is subtracted and the result divided by its maximum (nothing
// is divided when all entries are equal). The division multiplies by the
// reciprocal of the spread; where that reciprocal or the spread itself is
// not a finite double (values in the subnormal range, or a spread beyond the
// largest double) each entry is divided on its own instead, so such data map
// into [0, 1] as well rather than into not-a-number or all zeros.
void normalise_input(double* data, int32_t count) {
    double lowest = 0.0;
    double highest = 0.0;
    vec_min(data, count, &lowest);
    vec_max(data, count, &highest);
    const double spread = highest - lowest;
    if (std::isfinite(spread) && (spread == 0.0 || std::isfinite(1.0 / spread))) {
        vec_sub_const(lowest, data, count);
        vec_max(data, count, &highest);
        vec_div_const(highest, data, count);
        return;
    }
    normalise_carefully(data, count, lowest, highest);
}
