// Cone description read by coneidentity, and its statistics routines.
#ifndef SHN_MEX_CONEIDENTITY_H
#define SHN_MEX_CONEIDENTITY_H

#include <stdint.h>

#include "mex.h"

// A product cone: f free and l non-negative variables, Lorentz cones of the
// sizes in qSizes, rotated Lorentz cones of the sizes in rSizes, and
// semidefinite blocks of the orders in sOrders (the first rsdpN real
// symmetric, the rest complex Hermitian). The pointers borrow the host
// arrays of the structure; the record owns nothing.
struct coneDesc {
    int32_t f;
    int32_t l;
    int32_t qCount;
    int32_t rCount;
    int32_t sCount;
    int32_t rsdpN;
    int32_t qMaxn;  // largest Lorentz cone size
    int32_t rMaxn;  // largest real block order
    int32_t hMaxn;  // largest Hermitian block order
    int32_t rLen;   // sum of the real block orders
    int32_t hLen;   // sum of the Hermitian block orders
    int32_t qDim;   // vector entries of the Lorentz cones
    int32_t rDim;   // vector entries of the real blocks (sum of order squared)
    int32_t hDim;   // vector entries of the Hermitian blocks (twice the sum of order squared)
    const double* qSizes;
    const double* rSizes;
    const double* sOrders;
};

#ifdef __cplusplus
extern "C" {
#endif

// Largest value (starting from 0), sum and sum of squares of count sizes, each
// truncated toward zero to an integer. All three are 0 when count <= 0.
void someStats(int32_t* maxOut, int32_t* sumOut, int32_t* sumSqOut, const double* values,
               int32_t count);

// Reads element 0 of the cone structure K into desc. The values must fit
// 32-bit integers; coneidentity checks that before it calls conepars.
void conepars(const mxArray* K, struct coneDesc* desc);

#ifdef __cplusplus
}
#endif

#endif
