// Double-double accumulation step used by wideacc.
#ifndef SHN_MEX_WIDEACC_H
#define SHN_MEX_WIDEACC_H

#ifdef __cplusplus
extern "C" {
#endif

// Adds c to the double-double number a + b (a the high, b the low part) with
// Dekker's Fast2Sum step, the larger magnitude first. Returns the new high
// part and stores the new low part in *lo_out; there is no renormalisation.
// Every operation is one rounded double operation in the written order, so
// this file is built without contraction or reassociation.
double pairadd(double* lo_out, double a, double b, double c);

#ifdef __cplusplus
}
#endif

#endif
