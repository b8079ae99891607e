// The normalisation shared by saving a map and placing points on it.
#include <cmath>

#include "embedder.h"
#include "methods/place_points.h"

// The same operations as normalise_input, which subtracts the minimum and
// then divides by the new maximum, fl(highest - lowest).
void normalise_with(double lowest, double highest, double* x, int32_t count) {
    const double spread = highest - lowest;
    if (std::isfinite(spread) && (spread == 0.0 || std::isfinite(1.0 / spread))) {
        vec_sub_const(lowest, x, count);
        vec_div_const(spread, x, count);  // nothing is divided when the spread is 0
        return;
    }
    const double s = std::isfinite(spread) ? 1.0 : 0.5;
    const double low = lowest * s;
    const double wide = highest * s - low;
    for (int32_t e = 0; e < count; ++e) x[e] = (x[e] * s - low) / wide;
}
