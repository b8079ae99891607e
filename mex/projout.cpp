// Routines of projout: repeated classical or modified Gram-Schmidt passes.
// Built with -ffp-contract=off so that mgs rounds every product and sum on
// its own, in the written order.
#include "projout.h"

#include <cstddef>

#include "blas.h"

namespace {

constexpr int max_passes = 5;

// Column number truncated toward zero; values no int can hold read as 0,
// which matches no column.
int column_number(double c) {
    if (!(c > -2147483649.0 && c < 2147483648.0)) return 0;
    return static_cast<int>(c);
}

const double* column(const double* b, int ldb, int c) {
    return b + static_cast<std::ptrdiff_t>(c - 1) * ldb;
}

}  // namespace

extern "C" void mgs(const int* n, const int* k, const double* B, const int* ldb, double* v,
                    const double* cols) {
    if (*n <= 0) return;  // nothing to project; an empty B may have no data at all
    for (int i = 0; i < *k; ++i) {
        const double* b = column(B, *ldb, column_number(cols[i]));
        double s = 0.0;
        for (int j = 0; j < *n; ++j) s = s + b[j] * v[j];
        for (int j = 0; j < *n; ++j) v[j] = v[j] - s * b[j];
    }
}

extern "C" void projout(const int* n, const int* k, const double* B, const int* ldb, double* v,
                        double* vnorm, const double* cols, const double* factor, double* work,
                        int* mode, int* passes) {
    static const int one = 1;
    static const double plus_one = 1.0;
    static const double minus_one = -1.0;
    static const double zero = 0.0;

    if (*mode == 1) {
        for (int i = 1; i <= *k; ++i) {
            if (column_number(cols[i - 1]) != i) {
                *mode = 0;
                break;
            }
        }
    }

    *passes = 0;
    double prevnorm = 0.0;
    *vnorm = dnrm2_(n, v, &one);
    while (*passes == 0 || *factor * prevnorm > *vnorm) {
        if (*mode == 1) {
            // work = B(:,1:k)' * v; v = v - B(:,1:k) * work
            dgemv_("T", n, k, &plus_one, B, ldb, v, &one, &zero, work, &one, 1);
            dgemv_("N", n, k, &minus_one, B, ldb, work, &one, &plus_one, v, &one, 1);
        } else {
            mgs(n, k, B, ldb, v, cols);
        }
        prevnorm = *vnorm;
        *vnorm = dnrm2_(n, v, &one);
        ++*passes;
        if (*passes >= max_passes) {
            // Still shrinking after four passes: v lies numerically in the span.
            *vnorm = 0.0;
            for (int j = 0; j < *n; ++j) v[j] = 0.0;
            return;
        }
    }
}
