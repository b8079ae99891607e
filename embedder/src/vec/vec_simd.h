// The SIMD kernels, written once over a traits class T that wraps one
// instruction set (T::W doubles per vector): a kernel level's struct
// (vec/level_sse2.h, level_avx2.h, level_avx512.h). Include this header after T is
// defined, inside the region where the instruction set is enabled; everything
// here has internal linkage, so each instruction set gets its own copy.
//
// Element-wise kernels perform exactly the operations of the scalar level in
// the same order, so their results are the same bits. A tail shorter than one
// vector is copied into a padded buffer and goes through the same vector code.
//
// Traits interface: V (vector), M (lane mask), I (64-bit integer vector), W;
// load/store (unaligned), set1, add/sub/mul/div, min/max (the second operand
// wins when the first is NaN), lt/gt/eq/unord/ord comparisons, mor/mand and
// mandnot(a, b) = a & ~b on masks, select(m, if_true, if_false), bits(m) (lane i
// -> bit i), sign_set(v), ibits/fbits (reinterpret), iand/iadd/isub/iset1,
// stream(p, v) (non-temporal store to an aligned p) and fence(),
// srl<S>/sll<S> (logical shifts of 64-bit lanes), gather(table, indices) and
// lookup16(table, indices) for a table of 16 entries.
#ifndef EMBEDDER_VEC_SIMD_H
#define EMBEDDER_VEC_SIMD_H

namespace {

template <class T>
struct SimdKernels {
    using V = typename T::V;
    using M = typename T::M;
    using I = typename T::I;
    static constexpr int W = T::W;
    static constexpr int64_t kUnroll = 4 * W;

    // Elements before d reaches a multiple of the vector size in bytes (so
    // that full-width stores never straddle cache lines), at most n.
    static int64_t head_count(const double* d, int64_t n) {
        constexpr std::uintptr_t kBytes = sizeof(double) * W;
        const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(d);
        if (address % sizeof(double) != 0) return 0;
        const int64_t head = static_cast<int64_t>((kBytes - address % kBytes) % kBytes / 8);
        return head < n ? head : n;
    }

    // d[i] = f(s[i], i) for count < W elements, through a padded vector so
    // that they take the same path as all others.
    template <class F>
    static void part1(const double* s, double* d, int64_t i, int64_t count, F& f) {
        alignas(64) double buf[W];
        for (int64_t k = 0; k < W; ++k) buf[k] = k < count ? s[i + k] : 1.0;
        T::store(buf, f(T::load(buf), i));
        for (int64_t k = 0; k < count; ++k) d[i + k] = buf[k];
    }
    // Arrays at least this long are written with streaming stores when the
    // output is a separate array: it would not stay in cache anyway, and the
    // stores then skip reading the old contents of every line.
    static constexpr int64_t kStreamFrom = int64_t{1} << 22;

    static bool aligned8(const double* d) {
        return reinterpret_cast<std::uintptr_t>(d) % sizeof(double) == 0;
    }

    template <bool kStream>
    static void put(double* p, V v) {
        if constexpr (kStream) {
            T::stream(p, v);
        } else {
            T::store(p, v);
        }
    }

    // d[i] = f(s[i], i); f receives the index of the first element of each vector.
    template <class F>
    static void map1(const double* s, double* d, int64_t n, F f) {
        if (n >= kStreamFrom && s != d && aligned8(d)) {
            map1_with<true>(s, d, n, f);
            T::fence();
        } else {
            map1_with<false>(s, d, n, f);
        }
    }
    template <bool kStream, class F>
    static void map1_with(const double* s, double* d, int64_t n, F& f) {
        int64_t i = head_count(d, n);
        if (i > 0) part1(s, d, 0, i, f);
        for (; i + kUnroll <= n; i += kUnroll) {
            const V v0 = T::load(s + i);
            const V v1 = T::load(s + i + W);
            const V v2 = T::load(s + i + 2 * W);
            const V v3 = T::load(s + i + 3 * W);
            put<kStream>(d + i, f(v0, i));
            put<kStream>(d + i + W, f(v1, i + W));
            put<kStream>(d + i + 2 * W, f(v2, i + 2 * W));
            put<kStream>(d + i + 3 * W, f(v3, i + 3 * W));
        }
        for (; i + W <= n; i += W) put<kStream>(d + i, f(T::load(s + i), i));
        if (i < n) part1(s, d, i, n - i, f);
    }

    template <class F>
    static void part2(const double* a, const double* b, double* d, int64_t i, int64_t count, F& f) {
        alignas(64) double ba[W];
        alignas(64) double bb[W];
        for (int64_t k = 0; k < W; ++k) {
            ba[k] = k < count ? a[i + k] : 1.0;
            bb[k] = k < count ? b[i + k] : 1.0;
        }
        T::store(ba, f(T::load(ba), T::load(bb)));
        for (int64_t k = 0; k < count; ++k) d[i + k] = ba[k];
    }
    // d[i] = f(a[i], b[i]).
    template <class F>
    static void map2(const double* a, const double* b, double* d, int64_t n, F f) {
        if (n >= kStreamFrom && a != d && b != d && aligned8(d)) {
            map2_with<true>(a, b, d, n, f);
            T::fence();
        } else {
            map2_with<false>(a, b, d, n, f);
        }
    }
    template <bool kStream, class F>
    static void map2_with(const double* a, const double* b, double* d, int64_t n, F& f) {
        int64_t i = head_count(d, n);
        if (i > 0) part2(a, b, d, 0, i, f);
        for (; i + kUnroll <= n; i += kUnroll) {
            const V a0 = T::load(a + i), b0 = T::load(b + i);
            const V a1 = T::load(a + i + W), b1 = T::load(b + i + W);
            const V a2 = T::load(a + i + 2 * W), b2 = T::load(b + i + 2 * W);
            const V a3 = T::load(a + i + 3 * W), b3 = T::load(b + i + 3 * W);
            put<kStream>(d + i, f(a0, b0));
            put<kStream>(d + i + W, f(a1, b1));
            put<kStream>(d + i + 2 * W, f(a2, b2));
            put<kStream>(d + i + 3 * W, f(a3, b3));
        }
        for (; i + W <= n; i += W) put<kStream>(d + i, f(T::load(a + i), T::load(b + i)));
        if (i < n) part2(a, b, d, i, n - i, f);
    }

    static void fill(double v, double* d, int64_t n) {
        if (n >= kStreamFrom && aligned8(d)) {
            fill_with<true>(v, d, n);
            T::fence();
        } else {
            fill_with<false>(v, d, n);
        }
    }
    template <bool kStream>
    static void fill_with(double v, double* d, int64_t n) {
        const V vv = T::set1(v);
        int64_t i = 0;
        for (const int64_t head = head_count(d, n); i < head; ++i) d[i] = v;
        for (; i + kUnroll <= n; i += kUnroll) {
            put<kStream>(d + i, vv);
            put<kStream>(d + i + W, vv);
            put<kStream>(d + i + 2 * W, vv);
            put<kStream>(d + i + 3 * W, vv);
        }
        for (; i + W <= n; i += W) put<kStream>(d + i, vv);
        for (; i < n; ++i) d[i] = v;
    }

    // Element operations as function objects (a lambda without captures would
    // bring a conversion to a plain function pointer compiled for the default
    // instruction set).
    struct Same {
        V operator()(V v, int64_t) const { return v; }
    };
    struct Add {
        V operator()(V a, V b) const { return T::add(a, b); }
    };
    struct SubFromSecond {
        V operator()(V a, V b) const { return T::sub(b, a); }
    };
    struct Mul {
        V operator()(V a, V b) const { return T::mul(a, b); }
    };
    struct Exp {
        V operator()(V v, int64_t) const { return exp_v(v); }
    };

    static void copy(const double* s, double* d, int64_t n) { map1(s, d, n, Same{}); }
    static void add_const(double c, double* x, int64_t n) {
        const V cv = T::set1(c);
        map1(x, x, n, [cv](V v, int64_t) { return T::add(v, cv); });
    }
    static void sub_const(double c, double* x, int64_t n) {
        const V cv = T::set1(c);
        map1(x, x, n, [cv](V v, int64_t) { return T::sub(v, cv); });
    }
    static void scale_to(const double* s, double c, double* d, int64_t n) {
        const V cv = T::set1(c);
        map1(s, d, n, [cv](V v, int64_t) { return T::mul(cv, v); });
    }
    static void add_to(const double* a, const double* b, double* d, int64_t n) {
        map2(a, b, d, n, Add{});
    }
    static void sub_to(const double* a, const double* b, double* d, int64_t n) {
        map2(a, b, d, n, SubFromSecond{});
    }
    static void mul_to(const double* a, const double* b, double* d, int64_t n) {
        map2(a, b, d, n, Mul{});
    }
    static bool div_to(const double* a, const double* b, double* d, int64_t n) {
        const V zero = T::set1(0.0);
        const V inf = T::set1(std::numeric_limits<double>::infinity());
        const V minus_inf = T::set1(-std::numeric_limits<double>::infinity());
        M zero_seen = T::lt(zero, zero);  // all lanes false
        map2(a, b, d, n, [&](V x, V y) {
            const V q = T::div(y, x);
            const M z = T::eq(x, zero);
            zero_seen = T::mor(zero_seen, z);
            V r = T::select(T::mand(z, T::lt(y, zero)), minus_inf, q);
            r = T::select(T::mand(z, T::gt(y, zero)), inf, r);
            return r;
        });
        return T::bits(zero_seen) != 0;
    }

    static V exp_v(V x) {
        using namespace vecmath;
        V xc = T::select(T::gt(x, T::set1(kExpClampHi)), T::set1(kExpClampHi), x);
        xc = T::select(T::lt(xc, T::set1(kExpClampLo)), T::set1(kExpClampLo), xc);
        const V t = T::add(T::mul(xc, T::set1(kExpInvStep)), T::set1(kExpShift));
        const I u = T::iand(T::ibits(t), T::iset1(kExpLowMask));
        const V kd = T::sub(t, T::set1(kExpShift));
        const V r =
            T::sub(T::sub(xc, T::mul(kd, T::set1(kExpStepHi))), T::mul(kd, T::set1(kExpStepLo)));
        const I j = T::iand(u, T::iset1(kExpTableSize - 1));
        const I kb = T::template srl<kExpTableBits>(u);
        const I h = T::template srl<1>(kb);
        const I bias = T::iset1(kExpScaleBias);
        const V scale1 = T::fbits(T::template sll<52>(T::iadd(h, bias)));
        const V scale2 = T::fbits(T::template sll<52>(T::iadd(T::isub(kb, h), bias)));
        V poly = T::add(T::set1(kExpC6), T::mul(r, T::set1(kExpC7)));
        poly = T::add(T::set1(kExpC5), T::mul(r, poly));
        poly = T::add(T::set1(kExpC4), T::mul(r, poly));
        poly = T::add(T::set1(kExpC3), T::mul(r, poly));
        poly = T::add(T::set1(kExpC2), T::mul(r, poly));
        const V p = T::add(r, T::mul(T::mul(r, r), poly));
        const V th = T::lookup16(kExpTableHi, j);
        const V tl = T::lookup16(kExpTableLo, j);
        const V m = T::add(th, T::add(T::mul(th, p), tl));
        V y = T::mul(T::mul(m, scale1), scale2);
        y = T::select(T::gt(x, T::set1(kExpOverflow)),
                      T::set1(std::numeric_limits<double>::infinity()), y);
        y = T::select(T::lt(x, T::set1(kExpFlushToZero)), T::set1(0.0), y);
        y = T::select(T::unord(x, x), T::add(x, x), y);
        return y;
    }

    static V ln_v(V x) {
        using namespace vecmath;
        const M subnormal = T::lt(x, T::set1(kSmallestNormal));
        const V xs = T::select(subnormal, T::mul(x, T::set1(kSubnormalScale)), x);
        const I ix = T::ibits(xs);
        const I tmp = T::iadd(T::isub(ix, T::iset1(kLnOffset)), T::iset1(kLnExponentBias));
        const I eb = T::template srl<52>(tmp);
        const I j = T::iand(T::template srl<kLnIndexShift>(tmp), T::iset1(kLnTableSize - 1));
        const V m = T::fbits(T::iadd(T::iand(tmp, T::iset1(kMantissaMask)), T::iset1(kLnOffset)));
        const V ed =
            T::sub(T::sub(T::sub(T::fbits(T::iadd(T::iset1(kTwo52Bits), eb)), T::set1(kTwo52)),
                          T::set1(kLnExponentBiasD)),
                   T::select(subnormal, T::set1(kSubnormalShift), T::set1(0.0)));
        const V c = T::lookup16(kLnCenter, j);
        const V invc = T::lookup16(kLnInvCenter, j);
        const V f = T::sub(m, c);
        const V r = T::mul(f, invc);
        const V r_hi = T::fbits(T::iand(T::ibits(r), T::iset1(kSplitMask)));
        const V r_lo = T::sub(r, r_hi);
        const V rem = T::sub(T::sub(f, T::mul(r_hi, c)), T::mul(r_lo, c));
        const V rc = T::mul(rem, invc);
        const V hi = T::add(T::mul(ed, T::set1(kLn2Hi)), T::lookup16(kLnCenterLogHi, j));
        const V lo = T::add(T::mul(ed, T::set1(kLn2Lo)), T::lookup16(kLnCenterLogLo, j));
        const V s = T::add(hi, r);
        const V err = T::add(T::sub(hi, s), r);
        V poly = T::set1(kLnPoly[kLnPolyTerms - 1]);
        for (int k = kLnPolyTerms - 2; k >= 0; --k) {
            poly = T::add(T::set1(kLnPoly[k]), T::mul(r, poly));
        }
        const V q = T::mul(T::mul(r, r), poly);
        V y = T::add(s, T::add(err, T::add(rc, T::add(lo, q))));
        const M negative = T::sign_set(x);
        y = T::select(T::eq(x, T::set1(std::numeric_limits<double>::infinity())), x, y);
        y = T::select(negative, T::set1(std::numeric_limits<double>::quiet_NaN()), y);
        y = T::select(T::eq(x, T::set1(0.0)), T::set1(-std::numeric_limits<double>::infinity()), y);
        y = T::select(T::mandnot(T::unord(x, x), negative), T::add(x, x), y);
        return y;
    }

    static void exp(double* x, int64_t n) { map1(x, x, n, Exp{}); }

    static int32_t ln(double* x, int64_t n) {
        int32_t status = VEC_OK;
        const V zero = T::set1(0.0);
        map1(x, x, n, [&](V v, int64_t first) {
            if (status == VEC_OK) {
                const unsigned exceptional = T::bits(T::mor(T::eq(v, zero), T::sign_set(v)));
                if (exceptional != 0) {
                    const int lane = __builtin_ctz(exceptional);
                    status = x[first + lane] == 0.0 ? VEC_LN_OF_ZERO : VEC_LN_OF_NEGATIVE;
                }
            }
            return ln_v(v);
        });
        return status;
    }

    static double sum(const double* s, int64_t n) {
        V acc0 = T::set1(0.0), acc1 = acc0, acc2 = acc0, acc3 = acc0;
        int64_t i = 0;
        for (; i + kUnroll <= n; i += kUnroll) {
            acc0 = T::add(acc0, T::load(s + i));
            acc1 = T::add(acc1, T::load(s + i + W));
            acc2 = T::add(acc2, T::load(s + i + 2 * W));
            acc3 = T::add(acc3, T::load(s + i + 3 * W));
        }
        for (; i + W <= n; i += W) acc0 = T::add(acc0, T::load(s + i));
        alignas(64) double lanes[W];
        T::store(lanes, T::add(T::add(acc0, acc1), T::add(acc2, acc3)));
        double total = 0.0;
        for (int k = 0; k < W; ++k) total += lanes[k];
        for (; i < n; ++i) total += s[i];
        return total;
    }

    // NaN elements are skipped (min/max keep the accumulator when the new
    // element is NaN); when every element is NaN the first is returned.
    template <bool kMin>
    static double extreme(const double* s, int64_t n) {
        const double start = kMin ? std::numeric_limits<double>::infinity()
                                  : -std::numeric_limits<double>::infinity();
        V acc = T::set1(start);
        M ordered = T::lt(acc, acc);  // all lanes false
        int64_t i = 0;
        for (; i + W <= n; i += W) {
            const V v = T::load(s + i);
            acc = kMin ? T::min(v, acc) : T::max(v, acc);
            ordered = T::mor(ordered, T::ord(v, v));
        }
        alignas(64) double lanes[W];
        T::store(lanes, acc);
        double m = start;
        bool any = T::bits(ordered) != 0;
        for (int k = 0; k < W; ++k) {
            if (kMin ? lanes[k] < m : lanes[k] > m) m = lanes[k];
        }
        for (; i < n; ++i) {
            if (kMin ? s[i] < m : s[i] > m) m = s[i];
            any = any || s[i] == s[i];
        }
        return any ? m : s[0];
    }
    static double min(const double* s, int64_t n) { return extreme<true>(s, n); }
    static double max(const double* s, int64_t n) { return extreme<false>(s, n); }

    // Row by row, each column accumulates in the order of the scalar level.
    // Matrices narrower than a vector (the embedding's n x 2 and n x 3) stay
    // in plain code.
    static void column_sums(const double* src, int64_t stride, int64_t rows, double* dst,
                            int64_t cols) {
        for (int64_t c = 0; c < cols; ++c) dst[c] = src[c];
        for (int64_t r = 1; r < rows; ++r) {
            const double* row = src + r * stride;
            int64_t c = 0;
            for (; c + W <= cols; c += W) {
                T::store(dst + c, T::add(T::load(dst + c), T::load(row + c)));
            }
            for (; c < cols; ++c) dst[c] = dst[c] + row[c];
        }
    }
    static void row_sums(const double* src, int64_t cols, int64_t stride, double* dst,
                         int64_t rows) {
        for (int64_t r = 0; r < rows; ++r) {
            const double* row = src + r * stride;
            if (cols < 2 * W) {
                double s = row[0];
                for (int64_t c = 1; c < cols; ++c) s += row[c];
                dst[r] = s;
                continue;
            }
            V acc0 = T::load(row);
            V acc1 = T::load(row + W);
            int64_t c = 2 * W;
            for (; c + 2 * W <= cols; c += 2 * W) {
                acc0 = T::add(acc0, T::load(row + c));
                acc1 = T::add(acc1, T::load(row + c + W));
            }
            alignas(64) double lanes[W];
            T::store(lanes, T::add(acc0, acc1));
            double s = lanes[0];
            for (int k = 1; k < W; ++k) s += lanes[k];
            for (; c < cols; ++c) s += row[c];
            dst[r] = s;
        }
    }
};

}  // namespace

#endif
