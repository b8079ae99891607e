// The last step of both dense affinities: P made symmetric and normalised.
#include <cstddef>
#include <cstdint>

#include "affinities/affinities.h"
#include "embedder.h"

void symmetrise_in_place(double* P, int32_t n) {
    // P(i,j) + P(j,i) is the same double in either order, so writing it to
    // both places equals adding the transpose.
    for (int32_t i = 0; i < n; ++i) {
        double* row = P + static_cast<size_t>(i) * n;
        row[i] = row[i] + row[i];
        for (int32_t j = i + 1; j < n; ++j) {
            double& lower = P[static_cast<size_t>(j) * n + i];
            const double v = row[j] + lower;
            row[j] = v;
            lower = v;
        }
    }
    const int32_t nn = n * n;
    double total = 0.0;
    vec_sum(P, nn, &total);
    vec_div_const(total, P, nn);
    vec_add_const(1e-14, P, nn);
}
