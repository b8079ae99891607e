// Associated Legendre functions P_l^m(x) with the Condon-Shortley phase.
#ifndef SHN_MEX_ASSOCPOLY_H
#define SHN_MEX_ASSOCPOLY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// P_m^m(x) = (-1)^m (2m - 1)!! (1 - x^2)^(m/2), the start of the recurrence.
double legendre_Pmm(double m, double x);

// P_l^m(x) by the upward three-term recurrence in the degree. Requires
// 0 <= m <= l and |x| <= 1 (a NaN x passes); otherwise it fails through the
// host's error call with "Bad arguments in routine assocpoly".
double assocpoly(int32_t l, int32_t m, double x);

#ifdef __cplusplus
}
#endif

#endif
