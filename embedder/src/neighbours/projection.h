// A point projected on principal axes: y[a] = sum over c of (x[c] - mean[c])
// axes_t[c * p + a], for a < p, each sum taken over the coordinates in order.
// The p sums advance together, eight at a time in eight-lane vectors (the
// rest one by one), with the same operations on every kernel level: the
// same bits everywhere, and the same for a reference row and for that row
// given again as a query.
#pragma once

#include <cstdint>

void project_point(const double* x, const double* mean, const double* axes_t, int32_t D,
                   int32_t p, double* y);
