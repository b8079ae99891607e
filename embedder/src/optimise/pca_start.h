// The principal-component start of the fast method: the embedded rows
// projected on their first principal axes, scaled to a small spread.
#pragma once

#include <cstdint>
#include <vector>

#include "support/status.h"

// The spread of the start: the first column's standard deviation (that of
// the random start's Gaussian), small enough that early exaggeration can
// gather the neighbours before the points repel each other.
constexpr double kPcaStartDeviation = 1e-4;

// The covariance matrix (D x D, row-major, divided by the row count) of
// the rows data[rows[i]] (i < n) of an N x D matrix, centred on their mean;
// mean receives the D column means. Summed in fixed blocks of rows whose
// boundaries do not depend on the thread count, so that the result is the
// same on any number of threads and at every kernel level.
emb_status row_covariance(const double* data, int32_t input_dims, const int32_t* rows,
                          int32_t n, std::vector<double>& mean, std::vector<double>& cov);

// The eigenvectors of the symmetric D x D matrix A (row-major) for its k
// largest eigenvalues (k <= D), largest first: axes receives k rows of D,
// each of unit length with its largest-magnitude entry positive (the first
// such entry on a tie), and values the k eigenvalues. Householder reduction
// to tridiagonal form, bisection for the eigenvalues and inverse iteration
// for the vectors; deterministic (one thread, a fixed start).
void leading_eigenvectors(const std::vector<double>& A, int32_t D, int32_t k,
                          std::vector<double>& axes, std::vector<double>& values);

// Fills Y (n x d) with the rows data[rows[i]] centred and projected on
// their first d principal axes, scaled so that the first column's standard
// deviation (over the n rows) is kPcaStartDeviation; the other columns keep
// their proportion to it. *usable is false, and Y untouched, when the rows
// do not spread in d directions (fewer than d input dimensions, all rows
// equal, or a later axis with less than 1e-6 of the first one's deviation),
// or when the input has more than kMaxPcaDims dimensions.
constexpr int32_t kMaxPcaDims = 2048;
emb_status pca_start(const double* data, int32_t input_dims, const int32_t* rows, int32_t n,
                     int32_t d, double* Y, bool* usable);
