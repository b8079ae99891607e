// Exponential and natural logarithm of doubles: constants, tables and the
// scalar kernels. The SIMD kernels (vec_simd.h) perform exactly the same
// operations in the same order, lane by lane, so every level returns the same
// bits. Both functions stay within one unit in the last place (about 0.52 in
// the worst case): each reduces its argument so that the only rounding of any
// weight is the final addition.
//
// exp(x): x = k ln2 + j ln2/16 + r with |r| <= ln2/32, exp(x) =
//   2^k * 2^(j/16) * exp(r); 2^(j/16) comes from a table as hi + lo (small
//   enough to sit in two AVX-512 registers), exp(r) - 1 from a degree-7
//   polynomial; 2^k is applied as two factors 2^k1 * 2^k2 so
//   that results near overflow and subnormal results round only once.
// ln(x):  x = 2^e m with m in [0.7031, 1.4063), split into 16 intervals with
//   centres c (c = 1 exactly on the interval holding 1); ln x = e ln2 + ln c +
//   ln(1 + r), r = (m - c)/c carried with its rounding error.
#ifndef EMBEDDER_VEC_MATH_H
#define EMBEDDER_VEC_MATH_H

#include <cstdint>
#include <cstring>
#include <limits>

namespace vecmath {

inline constexpr int kExpTableSize = 16;
inline constexpr int kLnTableSize = 16;
extern const double kExpTableHi[kExpTableSize];
extern const double kExpTableLo[kExpTableSize];
extern const double kLnCenter[kLnTableSize];
extern const double kLnInvCenter[kLnTableSize];
extern const double kLnCenterLogHi[kLnTableSize];
extern const double kLnCenterLogLo[kLnTableSize];

// ---- exponential ----
// Largest x with a finite exp(x) (= ln of the largest double, rounded down);
// its negation is the bound below which the result is +0.
inline constexpr double kExpOverflow = 0x1.62e42fefa39efp+9;
inline constexpr double kExpFlushToZero = -0x1.62e42fefa39efp+9;
// Arguments are clamped to this range before reduction (results outside are
// replaced by +inf / +0 anyway); it keeps every integer step in range.
inline constexpr double kExpClampHi = 710.0;
inline constexpr double kExpClampLo = -746.0;
inline constexpr double kExpInvStep = 0x1.71547652b82fep+4;  // 16 / ln2
inline constexpr double kExpStepHi = 0x1.62e42fefa0000p-5;   // ln2/16, 35 bits
inline constexpr double kExpStepLo = 0x1.cf79abc9e3b3ap-44;  // ln2/16 - hi
// Adding kExpShift rounds x*16/ln2 to an integer kd and leaves kd + 17600
// (= kd + 1100 * 16, always positive) in the low 51 bits of the sum.
inline constexpr double kExpShift = 0x1.8p52 + 17600.0;
inline constexpr int kExpTableBits = 4;
inline constexpr uint64_t kExpLowMask = (uint64_t{1} << 51) - 1;
// With kb = k + 1100 and h = kb >> 1: 2^k1 has biased exponent h + 473 and
// 2^k2 has kb - h + 473 (k1 = floor(k/2), k2 = k - k1).
inline constexpr uint64_t kExpScaleBias = 473;
inline constexpr double kExpC2 = 0.5;
inline constexpr double kExpC3 = 1.0 / 6.0;
inline constexpr double kExpC4 = 1.0 / 24.0;
inline constexpr double kExpC5 = 1.0 / 120.0;
inline constexpr double kExpC6 = 1.0 / 720.0;
inline constexpr double kExpC7 = 1.0 / 5040.0;

// ---- logarithm ----
inline constexpr double kLn2Hi = 0x1.62e42fefa3800p-1;  // 42 bits: e * hi is exact
inline constexpr double kLn2Lo = 0x1.ef35793c76730p-45;
inline constexpr double kSmallestNormal = 0x1p-1022;
inline constexpr double kSubnormalScale = 0x1p54;
inline constexpr double kSubnormalShift = 54.0;
// Bit pattern of the lower end of the reduced range; subtracting it from the
// bits of x leaves the exponent in the high and the interval in the next bits.
inline constexpr uint64_t kLnOffset = 0x3FE6800000000000;
// The interval number sits in the four bits below the exponent field.
inline constexpr int kLnIndexShift = 48;
// Added so that the exponent field of (bits - offset) is never negative.
inline constexpr uint64_t kLnExponentBias = uint64_t{1024} << 52;
inline constexpr uint64_t kMantissaMask = (uint64_t{1} << 52) - 1;
// Bits of 2^52 as a double: adding a small integer to these bits and
// subtracting 2^52 converts that integer to double.
inline constexpr uint64_t kTwo52Bits = 0x4330000000000000;
inline constexpr double kTwo52 = 0x1p52;
inline constexpr double kLnExponentBiasD = 1024.0;
inline constexpr uint64_t kSplitMask = 0xFFFFFFFFF8000000;  // keeps 26 significant bits
// ln(1 + r) = r + r^2 (kLnPoly[0] + r (kLnPoly[1] + ...)): the Taylor
// coefficients -1/2, 1/3, ..., -1/12; for |r| <= 2^-5 the first term left
// out is below 2^-60 relative to r.
inline constexpr int kLnPolyTerms = 11;
inline constexpr double kLnPoly[kLnPolyTerms] = {-1.0 / 2,  1.0 / 3,  -1.0 / 4, 1.0 / 5,
                                                 -1.0 / 6,  1.0 / 7,  -1.0 / 8, 1.0 / 9,
                                                 -1.0 / 10, 1.0 / 11, -1.0 / 12};
inline constexpr uint64_t kSignBit = uint64_t{1} << 63;
inline constexpr uint64_t kExponentMask = uint64_t{0x7FF} << 52;

inline uint64_t to_bits(double x) {
    uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

inline double from_bits(uint64_t u) {
    double x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

// e to the power x, within one ulp; +inf above kExpOverflow, +0 below
// kExpFlushToZero, subnormal results in between, NaN for NaN.
inline double exp_scalar(double x) {
    double xc = x > kExpClampHi ? kExpClampHi : x;
    xc = xc < kExpClampLo ? kExpClampLo : xc;
    const double t = xc * kExpInvStep + kExpShift;
    const uint64_t u = to_bits(t) & kExpLowMask;
    const double kd = t - kExpShift;
    const double r = (xc - kd * kExpStepHi) - kd * kExpStepLo;
    const uint64_t j = u & (kExpTableSize - 1);
    const uint64_t kb = u >> kExpTableBits;
    const uint64_t h = kb >> 1;
    const double scale1 = from_bits((h + kExpScaleBias) << 52);
    const double scale2 = from_bits((kb - h + kExpScaleBias) << 52);
    const double p =
        r +
        r * r * (kExpC2 + r * (kExpC3 + r * (kExpC4 + r * (kExpC5 + r * (kExpC6 + r * kExpC7)))));
    const double m = kExpTableHi[j] + (kExpTableHi[j] * p + kExpTableLo[j]);
    double y = (m * scale1) * scale2;
    y = x > kExpOverflow ? std::numeric_limits<double>::infinity() : y;
    y = x < kExpFlushToZero ? 0.0 : y;
    y = x != x ? x + x : y;
    return y;
}

// Natural logarithm, within one ulp, of a positive x (normal, subnormal or
// +inf); zeros give -inf, other values with the sign bit set a quiet NaN, and a
// NaN stays NaN.
inline double ln_scalar(double x) {
    const bool subnormal = x < kSmallestNormal;
    const double xs = subnormal ? x * kSubnormalScale : x;
    const uint64_t ix = to_bits(xs);
    const uint64_t tmp = ix - kLnOffset + kLnExponentBias;
    const uint64_t eb = tmp >> 52;
    const uint64_t j = (tmp >> kLnIndexShift) & (kLnTableSize - 1);
    const double m = from_bits((tmp & kMantissaMask) + kLnOffset);
    const double ed = ((from_bits(kTwo52Bits + eb) - kTwo52) - kLnExponentBiasD) -
                      (subnormal ? kSubnormalShift : 0.0);
    const double c = kLnCenter[j];
    const double invc = kLnInvCenter[j];
    const double f = m - c;  // exact: m and c are within a factor 2
    const double r = f * invc;
    // rem = f - r c exactly (r split so that both partial products are exact).
    const double r_hi = from_bits(to_bits(r) & kSplitMask);
    const double r_lo = r - r_hi;
    const double rem = (f - r_hi * c) - r_lo * c;
    const double rc = rem * invc;
    const double hi = ed * kLn2Hi + kLnCenterLogHi[j];  // exact
    const double lo = ed * kLn2Lo + kLnCenterLogLo[j];
    const double s = hi + r;
    const double err = (hi - s) + r;  // |hi| >= |r| or hi == 0: exact
    double poly = kLnPoly[kLnPolyTerms - 1];
    for (int k = kLnPolyTerms - 2; k >= 0; --k) poly = kLnPoly[k] + r * poly;
    const double q = r * r * poly;
    double y = s + (err + (rc + (lo + q)));
    const uint64_t bx = to_bits(x);
    y = bx == kExponentMask ? x : y;  // +inf
    y = (bx & kSignBit) != 0 ? std::numeric_limits<double>::quiet_NaN() : y;
    y = x == 0.0 ? -std::numeric_limits<double>::infinity() : y;
    y = x != x && (bx & kSignBit) == 0 ? x + x : y;
    return y;
}

}  // namespace vecmath

#endif
