// x = unsquash(b, C, S, lendian): expands a compressed stream of signed
// 16-bit samples, held in a column of bytes, into a column of C x S doubles.
//
// The bytes form 16-bit words (lendian 1: the first byte of each pair is the
// high byte; 0: the low byte), read as one bit stream from the most
// significant bit of word 0 on. Every sample starts with a 4-bit code:
//   0000-0111  difference of 3 bits (the code's low bits), no payload
//   1000-1011  difference of 6 bits (code's low 2 bits + 4-bit payload)
//   1100-1101  difference of 9 bits (code's low bit + 8-bit payload)
//   1110-1111  absolute 12-bit value in a 12-bit payload
// A difference is added to the sample C positions earlier (the previous
// sample of the same channel), wrapping within the signed 16-bit range.
#include <stdint.h>
#include <string.h>

#include "mex_checks.h"

namespace {

enum { IN_B, IN_C, IN_S, IN_LENDIAN, N_IN };
enum { OUT_X };

const double MAX_COUNT = 2147483647.0;

// Per code: bits taken by the code and its payload, and the width of the
// two's-complement number held in the low bits of that field.
constexpr uint8_t FIELD_BITS[16] = {4, 4, 4, 4, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 16, 16};
constexpr uint8_t VALUE_BITS[16] = {3, 3, 3, 3, 3, 3, 3, 3, 6, 6, 6, 6, 9, 9, 12, 12};

constexpr bool is_absolute(unsigned code) {
    return code >= 14;
}

// The low `width` bits of `field` as a two's-complement number.
inline int32_t sign_extend(uint64_t field, unsigned width) {
    return static_cast<int32_t>(static_cast<int64_t>(field << (64 - width)) >> (64 - width));
}

inline int16_t wrap16(int32_t v) {
    return static_cast<int16_t>(static_cast<uint16_t>(v));
}

using mex_checks::is_real_double_value;

// Bit-by-bit reader for the ends of the stream: never reads past the last
// byte. Stream byte k is b[k] (lendian 1) or b[k ^ 1] (lendian 0).
struct SafeReader {
    const uint8_t* bytes;
    uint64_t total_bits;
    unsigned swap;  // 0 or 1
    uint64_t pos;

    bool read(unsigned n, uint32_t& out) {
        if (total_bits - pos < n) return false;
        out = 0;
        for (unsigned k = 0; k < n; ++k, ++pos) {
            uint8_t byte = bytes[(pos >> 3) ^ swap];
            out = (out << 1) | ((byte >> (7 - (pos & 7))) & 1u);
        }
        return true;
    }
};

// The next 64 stream bits starting at the word that holds bit `pos`,
// shifted so that bit `pos` is the most significant: at least 49 valid
// bits. Needs 8 bytes from the word's first byte on.
template <bool HIGH_FIRST>
__attribute__((always_inline)) inline uint64_t window(const uint8_t* bytes, uint64_t pos) {
    uint64_t x;
    memcpy(&x, bytes + ((pos >> 4) << 1), sizeof x);  // little-endian machine
    if (HIGH_FIRST) {
        x = __builtin_bswap64(x);
    } else {
        // Four little-endian words w0..w3 -> w0 w1 w2 w3 from the top.
        x = ((x >> 16) & 0x0000FFFF0000FFFFull) | ((x & 0x0000FFFF0000FFFFull) << 16);
        x = (x >> 32) | (x << 32);
    }
    return x << (pos & 15);
}

// Per code, packed for the inner loop: field bits (low byte), the shift
// that leaves the value's sign bit on top (second byte) and a mask that
// keeps the reference sample for difference codes (upper half).
struct CodeInfo {
    uint32_t packed[16];
    constexpr CodeInfo() : packed() {
        for (unsigned code = 0; code < 16; ++code) {
            packed[code] = FIELD_BITS[code] | (64u - VALUE_BITS[code]) << 8 |
                           (is_absolute(code) ? 0u : 0xFFFF0000u);
        }
    }
};
constexpr CodeInfo CODE_INFO;

// Decodes one sample from the top bits of w; returns the bits it took.
__attribute__((always_inline)) inline unsigned decode_one(uint64_t w, size_t i, size_t channels,
                                                          size_t& c, int16_t* ref, double* out) {
    const uint32_t info = CODE_INFO.packed[w >> 60];
    const unsigned bits = info & 0xFF;
    const unsigned up = (info >> 8) & 0xFF;  // 64 - value width
    // The field's low bits, moved so the value's sign bit is on top, then
    // shifted back arithmetically.
    const int32_t v = static_cast<int32_t>(static_cast<int64_t>((w >> (64 - bits)) << up) >> up);
    // Difference codes keep the reference's 16 bits, absolute codes none;
    // the sum is reduced modulo 2^16 below.
    const int32_t base = static_cast<int32_t>(ref[c]) & static_cast<int32_t>(info >> 16);
    const int16_t sample = wrap16(base + v);
    ref[c] = sample;
    out[i] = sample;
    if (++c == channels) c = 0;
    return bits;
}

// Decodes samples [i, total) while 8 bytes remain from the current word;
// returns the index reached. ref[c] holds channel c's latest sample. A
// window holds at least 49 bits, enough for three samples of at most 16
// bits each, so the memory load is shared by three samples.
template <bool HIGH_FIRST>
__attribute__((always_inline)) inline size_t decode_fast(const uint8_t* bytes, size_t nbytes,
                                                         uint64_t& pos, size_t i, size_t total,
                                                         size_t channels, size_t& c, int16_t* ref,
                                                         double* out) {
    while (i + 3 <= total && ((pos >> 4) << 1) + 8 <= nbytes) {
        uint64_t w = window<HIGH_FIRST>(bytes, pos);
        unsigned used = decode_one(w, i, channels, c, ref, out);
        w <<= used;
        unsigned bits = decode_one(w, i + 1, channels, c, ref, out);
        w <<= bits;
        used += bits;
        used += decode_one(w, i + 2, channels, c, ref, out);
        pos += used;
        i += 3;
    }
    while (i < total && ((pos >> 4) << 1) + 8 <= nbytes) {
        pos += decode_one(window<HIGH_FIRST>(bytes, pos), i, channels, c, ref, out);
        ++i;
    }
    return i;
}

// The decoding loop for one byte order, built twice: for any x86-64 and
// with BMI2, whose shifts by a register amount need no count register.
template <bool HIGH_FIRST>
size_t decode_plain(const uint8_t* bytes, size_t nbytes, uint64_t& pos, size_t i, size_t total,
                    size_t channels, size_t& c, int16_t* ref, double* out) {
    return decode_fast<HIGH_FIRST>(bytes, nbytes, pos, i, total, channels, c, ref, out);
}

#if defined(__x86_64__) && defined(__GNUC__)
template <bool HIGH_FIRST>
__attribute__((target("bmi2"))) size_t decode_bmi2(const uint8_t* bytes, size_t nbytes,
                                                   uint64_t& pos, size_t i, size_t total,
                                                   size_t channels, size_t& c, int16_t* ref,
                                                   double* out) {
    return decode_fast<HIGH_FIRST>(bytes, nbytes, pos, i, total, channels, c, ref, out);
}
#endif

size_t decode_stream(bool high_first, const uint8_t* bytes, size_t nbytes, uint64_t& pos, size_t i,
                     size_t total, size_t channels, size_t& c, int16_t* ref, double* out) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (__builtin_cpu_supports("bmi2")) {
        return high_first ? decode_bmi2<true>(bytes, nbytes, pos, i, total, channels, c, ref, out)
                          : decode_bmi2<false>(bytes, nbytes, pos, i, total, channels, c, ref, out);
    }
#endif
    return high_first ? decode_plain<true>(bytes, nbytes, pos, i, total, channels, c, ref, out)
                      : decode_plain<false>(bytes, nbytes, pos, i, total, channels, c, ref, out);
}

}  // namespace

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    if (nrhs != N_IN) mexErrMsgTxt("Must have four input arguments.");
    if (nlhs != 1) mexErrMsgTxt("Only one output argument allowed.");
    const mxArray* b = prhs[IN_B];
    if (mxGetNumberOfDimensions(b) > 2) mexErrMsgTxt("Output matrix must be a column vector");
    if (mxGetN(b) > 1) mexErrMsgTxt("Output matrix must be a column vector");
    if (!mxIsUint8(b) || mxIsComplex(b)) mexErrMsgTxt("Input must be real uint8 format.");
    const size_t rows = mxGetM(b);
    if (rows % 2 != 0) mexErrMsgTxt("Input array must have an even number of elements.");
    const mxArray* l = prhs[IN_LENDIAN];
    // The first value truncated toward zero must be 0 or 1 (NaN is neither).
    const double lendian = is_real_double_value(l) ? mxGetPr(l)[0] : -1.0;
    if (!(lendian > -1.0 && lendian < 2.0)) {
        mexErrMsgTxt("lendian must equal 0 (big-endian) or 1 (little-endian)");
    }
    const bool high_first = lendian >= 1.0;

    // Channel and frame counts: whole after truncation, 0 to 2^31 - 1, and
    // so is their product.
    if (!is_real_double_value(prhs[IN_C]))
        mexErrMsgTxt("Channel count C must be a real double number");
    if (!is_real_double_value(prhs[IN_S]))
        mexErrMsgTxt("Frame count S must be a real double number");
    const double cd = mxGetPr(prhs[IN_C])[0], sd = mxGetPr(prhs[IN_S])[0];
    if (!(cd > -1.0 && cd < MAX_COUNT + 1.0)) {
        mexErrMsgTxt("Channel count C must be between 0 and 2147483647");
    }
    if (!(sd > -1.0 && sd < MAX_COUNT + 1.0)) {
        mexErrMsgTxt("Frame count S must be between 0 and 2147483647");
    }
    const size_t channels = static_cast<size_t>(cd), frames = static_cast<size_t>(sd);
    if (channels != 0 && frames > static_cast<size_t>(MAX_COUNT) / channels) {
        mexErrMsgTxt("C x S must not exceed 2147483647 samples");
    }
    const size_t total = channels * frames;

    mxArray* x = mex_checks::new_double_or_fail(total, 1, "Could not create mxArray.\n");
    plhs[OUT_X] = x;
    if (total == 0) return;

    double* out = mxGetPr(x);
    int16_t* ref = static_cast<int16_t*>(mxCalloc(channels, sizeof(int16_t)));
    if (!ref) mexErrMsgTxt("Could not create mxArray.\n");
    const uint8_t* bytes = static_cast<const uint8_t*>(mxGetData(b));
    SafeReader rd = {bytes, static_cast<uint64_t>(rows) * 8, high_first ? 0u : 1u, 0};

    // Frame 0 has no earlier sample: it must be coded with absolute codes.
    size_t i = 0, c = 0;
    for (; i < channels; ++i) {
        uint32_t code = 0, payload = 0;
        if (!rd.read(4, code)) mexErrMsgTxt("Input ends before C x S samples are decoded");
        if (!is_absolute(code)) {
            mexErrMsgTxt("Difference code in the first frame: there is no earlier sample");
        }
        if (!rd.read(12, payload)) mexErrMsgTxt("Input ends before C x S samples are decoded");
        ref[i] = static_cast<int16_t>(sign_extend(payload, 12));
        out[i] = ref[i];
    }

    uint64_t pos = rd.pos;
    i = decode_stream(high_first, bytes, rows, pos, i, total, channels, c, ref, out);

    // The last few bytes, bit by bit.
    rd.pos = pos;
    for (; i < total; ++i) {
        uint32_t code = 0, payload = 0;
        if (!rd.read(4, code)) mexErrMsgTxt("Input ends before C x S samples are decoded");
        const unsigned payload_bits = FIELD_BITS[code] - 4u;
        if (!rd.read(payload_bits, payload)) {
            mexErrMsgTxt("Input ends before C x S samples are decoded");
        }
        const uint64_t field = (static_cast<uint64_t>(code) << payload_bits) | payload;
        const int32_t v = sign_extend(field, VALUE_BITS[code]);
        const int16_t sample = wrap16((is_absolute(code) ? 0 : ref[c]) + v);
        ref[c] = sample;
        out[i] = sample;
        if (++c == channels) c = 0;
    }
    mxFree(ref);
}
