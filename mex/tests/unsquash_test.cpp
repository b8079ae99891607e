// unsquash: decoding of the compressed 16-bit sample stream, checked against
// the worked examples and against an encoder of random sample sequences.
#include <cmath>
#include <limits>
#include <random>

#include "mex_test_util.hpp"

using namespace mextest;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The bytes form an N-by-1 column, the shape the decoder accepts; an empty vector gives 0-by-1.
ArrayPtr bytes_column(const std::vector<std::uint8_t>& b) {
    return array<std::uint8_t>({b.size(), 1}, b);
}

// Writes fields most significant bit first and packs them into 16-bit
// words stored with the requested byte order.
class BitWriter {
  public:
    // Only the low `bits` bits of `value` are used, so put(0xE, 4) appends 1, 1, 1, 0. The test
    // `k-- > 0` lets the unsigned counter reach 0 without wrapping into another round.
    void put(std::uint32_t value, unsigned bits) {
        for (unsigned k = bits; k-- > 0;) bits_.push_back((value >> k) & 1u);
    }
    std::size_t size() const { return bits_.size(); }
    // Pads the last word with `fill` bits, then appends `extra_words` words.
    std::vector<std::uint8_t> bytes(bool high_first, std::mt19937& rng, int extra_words = 0) {
        while (bits_.size() % 16 != 0) put(rng() & 1u, 1);
        // Padding and extra words go into bits_ itself, so call bytes() once, after the last
        // put(). They are random, not zero, so leftover bits can look like valid codes and the
        // decoder has to stop by sample count.
        for (int w = 0; w < extra_words; ++w) put(rng() & 0xFFFFu, 16);
        std::vector<std::uint8_t> out;
        for (std::size_t w = 0; w < bits_.size(); w += 16) {
            std::uint32_t word = 0;
            // The bit written first ends up as bit 15 of the word. The padding made the length a
            // multiple of 16, so w + k stays in range.
            for (int k = 0; k < 16; ++k) word = (word << 1) | bits_[w + k];
            std::uint8_t hi = static_cast<std::uint8_t>(word >> 8),
                         lo = static_cast<std::uint8_t>(word);
            // The word 0xE064 becomes E0 64 with the high byte first and 64 E0 otherwise.
            out.push_back(high_first ? hi : lo);
            out.push_back(high_first ? lo : hi);
        }
        return out;
    }

  private:
    // One element per bit, each 0 or 1.
    std::vector<std::uint8_t> bits_;
};

// Keeps the low 16 bits and reads them as signed: 32768 becomes -32768 and -32769 becomes 32767.
std::int16_t wrap(int v) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(v & 0xFFFF));
}

// A random stream of C channels and S frames: frame 0 absolute, then a mix
// of the four code families (`weights` out of 16: 3-bit, 6-bit, 9-bit,
// absolute). Returns the samples the stream codes.
std::vector<double> encode(std::size_t C, std::size_t S, const int weights[4], bool drift,
                           std::mt19937& rng, BitWriter& w) {
    // Samples are interleaved: all channels of frame 0, then all of frame 1. That makes s[i - C]
    // the same channel one frame earlier.
    std::vector<std::int16_t> s(C * S);
    std::uniform_int_distribution<int> pick(0, 15);
    for (std::size_t i = 0; i < C * S; ++i) {
        // The first C samples must be absolute, since they have no earlier sample to differ from
        // and i - C would underflow.
        int family = 3;
        if (i >= C) {
            // With weights {4, 4, 4, 4}, 0-3 picks 3-bit, 4-7 6-bit, 8-11 9-bit and 12-15
            // absolute. The fourth weight is never read; absolute gets whatever the first three
            // leave of 16.
            int r = pick(rng);
            family = r < weights[0]                             ? 0
                     : r < weights[0] + weights[1]              ? 1
                     : r < weights[0] + weights[1] + weights[2] ? 2
                                                                : 3;
        }
        if (family == 3) {
            // The range is -2048 to 2047, exactly what 12 signed bits can hold.
            int v = static_cast<int>(rng() % 4096) - 2048;
            w.put(0xE | (rng() & 1u), 4);  // the code's lowest bit carries nothing
            w.put(static_cast<std::uint32_t>(v) & 0xFFF, 12);
            s[i] = static_cast<std::int16_t>(v);
            continue;
        }
        // Families 0, 1 and 2 have difference widths of 3, 6 and 9 bits.
        const int width = 3 * (family + 1);
        // With drift each difference is the largest its width allows (3, 31 or 255), so the
        // samples climb steadily. Otherwise it is drawn from the full signed range, for 3 bits -4
        // to 3.
        int d = drift ? (1 << (width - 1)) - 1
                      : static_cast<int>(rng() % (1u << width)) - (1 << (width - 1));
        // Two's complement cut to `width` bits: -5 in 6 bits is 59, or 0x3B.
        std::uint32_t field = static_cast<std::uint32_t>(d) & ((1u << width) - 1);
        // A 3-bit field leaves the top bit of its 4-bit code clear, so codes 0 to 7 are complete
        // in themselves.
        if (family == 0) w.put(field, 4);
        // The code is binary 10 followed by the top two field bits, then the other four: 0x3B is
        // written as 0xB, 0xB.
        if (family == 1) w.put(0x8 | (field >> 4), 4), w.put(field & 0xF, 4);
        // The code is binary 110 followed by the top field bit, then the low eight bits: 200 is
        // written as 0xC, 0xC8.
        if (family == 2) w.put(0xC | (field >> 8), 4), w.put(field & 0xFF, 8);
        // The sum wraps like the decoder's, so later differences build on the wrapped sample.
        s[i] = wrap(s[i - C] + d);
    }
    return std::vector<double>(s.begin(), s.end());
}

// One output is requested. Success is left for the caller to check, because some tests expect the
// call to fail.
CallResult unsquash(const mxArray* b, double C, double S, double lendian) {
    auto c = scalar(C), s = scalar(S), l = scalar(lendian);
    return load("unsquash").call(1, {b, c.get(), s.get(), l.get()});
}

}  // namespace

TEST(Unsquash, WorkedExamples) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        double C, S, lendian;
        std::vector<double> x;
    };
    // First row: the words are 0xE064 and 0x3BB0. E 064 is absolute 100, 3 adds 3 to give 103, B B
    // is -5 and gives 98, and the last 0 is padding. Third row, two channels: 100 and -1 are
    // absolute, 4 is -4 and gives 96, and C C8 adds 200 to -1 for 199. Here lendian 1 goes with
    // the high byte stored first.
    const Case cases[] = {
        {{0xE0, 0x64, 0x3B, 0xB0}, 1, 3, 1, {100, 103, 98}},
        {{0x64, 0xE0, 0xB0, 0x3B}, 1, 3, 0, {100, 103, 98}},
        {{0xE0, 0x64, 0xEF, 0xFF, 0x4C, 0xC8}, 2, 2, 1, {100, -1, 96, 199}},
        {{0x64, 0xE0, 0xFF, 0xEF, 0xC8, 0x4C}, 2, 2, 0, {100, -1, 96, 199}},
        // lendian is truncated: 1.7 counts as 1, -0.5 as 0.
        {{0xE0, 0x64, 0x3B, 0xB0}, 1, 3, 1.7, {100, 103, 98}},
        {{0x64, 0xE0, 0xB0, 0x3B}, 1, 3, -0.5, {100, 103, 98}},
        // Trailing bytes after the last sample change nothing.
        {{0xE0, 0x64, 0x3B, 0xB0, 0xFF, 0x12}, 1, 3, 1, {100, 103, 98}},
        // C and S are truncated.
        {{0xE0, 0x64, 0xEF, 0xFF, 0x4C, 0xC8}, 2.9, 2.2, 1, {100, -1, 96, 199}},
    };
    for (const auto& k : cases) {
        auto b = bytes_column(k.bytes);
        auto r = unsquash(b.get(), k.C, k.S, k.lendian);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(dims(r.outputs[0].get()), (std::vector<mwSize>{k.x.size(), 1}));
        EXPECT_EQ(values<double>(r.outputs[0].get()), k.x);
        // The input is never changed, so a second call decodes the same.
        EXPECT_EQ(values<std::uint8_t>(b.get()), k.bytes);
        auto again = unsquash(b.get(), k.C, k.S, k.lendian);
        EXPECT_TRUE(shn::mexhost::arrays_equal(r.outputs[0].get(), again.outputs[0].get()));
    }
}

TEST(Unsquash, RandomStreamsDecodeToTheirSamples) {
    // The fixed seed makes every run produce the same streams, so a failure can be repeated.
    std::mt19937 rng(20261216);
    // The first mix uses all four families and the second has no absolute codes after frame 0. The
    // last three use a single width each: 9, 3 and 6 bits.
    const int mixes[][4] = {
        {4, 4, 4, 4}, {9, 6, 1, 0}, {0, 0, 16, 0}, {16, 0, 0, 0}, {0, 16, 0, 0}};
    for (std::size_t C : {1u, 2u, 3u, 16u, 37u}) {
        for (const auto& mix : mixes) {
            for (bool high_first : {true, false}) {
                // One to 300 frames; with a single frame the stream holds nothing but absolute
                // codes.
                std::size_t S = 1 + rng() % 300;
                BitWriter w;
                auto expected = encode(C, S, mix, false, rng, w);
                // Up to two random words follow the stream and must not affect the result.
                auto b = bytes_column(w.bytes(high_first, rng, static_cast<int>(rng() % 3)));
                // The flag turns into lendian 1 or 0, matching the byte order the writer just
                // used.
                auto r =
                    unsquash(b.get(), static_cast<double>(C), static_cast<double>(S), high_first);
                ASSERT_TRUE(r.ok) << r.error;
                ASSERT_EQ(values<double>(r.outputs[0].get()), expected)
                    << "C " << C << " S " << S << " lendian " << high_first;
            }
        }
    }
}

TEST(Unsquash, DifferencesWrapWithinSixteenBits) {
    std::mt19937 rng(7);
    const int up9[4] = {0, 0, 16, 0};  // +255 each step: passes 32767 after ~130 frames
    for (bool high_first : {true, false}) {
        BitWriter w;
        // Each channel starts between -2048 and 2047 and rises 399 times by 255, which is 101745
        // in all, so it must pass 32767.
        auto expected = encode(2, 400, up9, true, rng, w);
        bool wrapped = false;
        // Every step is +255, so a sample below its channel's previous one (two positions back)
        // can only come from wrapping.
        for (std::size_t i = 2; i < expected.size(); ++i) wrapped |= expected[i] < expected[i - 2];
        // Makes sure the stream really wraps; without that the comparison below would prove
        // nothing about it.
        ASSERT_TRUE(wrapped);
        auto b = bytes_column(w.bytes(high_first, rng));
        auto r = unsquash(b.get(), 2, 400, high_first);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(values<double>(r.outputs[0].get()), expected);
    }
    // By hand: 2047 + 120 x 255 + 120 = 32767, then +1 wraps to -32768, -1 back.
    BitWriter w;
    // 0xE with 0x7FF is absolute 2047. Each 0xC, 0xFF pair adds 255, so sample 120 is 32647 and
    // the following +120 gives 32767 at index 121.
    w.put(0xE, 4), w.put(0x7FF, 12);
    for (int k = 0; k < 120; ++k) w.put(0xC, 4), w.put(0xFF, 8);
    w.put(0xC, 4), w.put(120, 8);
    // Code 1 is +1 and code 7 is 3-bit -1, so the signal crosses the 16-bit limit upwards and then
    // back.
    w.put(0x1, 4);
    w.put(0x7, 4);
    auto b = bytes_column(w.bytes(true, rng));
    // The 124 frames are one absolute sample, 120 large steps and three single codes.
    auto r = unsquash(b.get(), 1, 124, 1);
    ASSERT_TRUE(r.ok) << r.error;
    auto x = values<double>(r.outputs[0].get());
    EXPECT_EQ(x[121], 32767);
    EXPECT_EQ(x[122], -32768);
    EXPECT_EQ(x[123], 32767);
}

TEST(Unsquash, NoSamplesGiveAnEmptyColumn) {
    auto b = bytes_column({0xE0, 0x64});
    auto none = array<std::uint8_t>({0, 0}, {});
    // Either count being zero is enough, even with unread bytes in the input. The last case has C
    // = 0.5, which truncates to 0, and the 0-by-0 input is accepted as well.
    for (auto [arr, C, S] : {std::tuple{b.get(), 0.0, 5.0}, std::tuple{b.get(), 3.0, 0.0},
                             std::tuple{none.get(), 0.0, 0.0}, std::tuple{none.get(), 0.5, 9.0}}) {
        auto r = unsquash(arr, C, S, 1);
        ASSERT_TRUE(r.ok) << r.error;
        // The empty result keeps its column form, 0-by-1 and not 0-by-0.
        EXPECT_EQ(dims(r.outputs[0].get()), (std::vector<mwSize>{0, 1}));
    }
}

TEST(Unsquash, ArgumentErrorsInCheckOrder) {
    auto good = bytes_column({0xE0, 0x64, 0x3B, 0xB0});
    // Even length and the right type, so the shape alone is at fault. The three-element `odd_row`
    // is wrong in both shape and length and shows that shape is checked first.
    auto row2 = array<std::uint8_t>({1, 2}, {0xE0, 0x64});
    auto odd = array<std::uint8_t>({3, 1}, {1, 2, 3});
    auto odd_row = array<std::uint8_t>({1, 3}, {1, 2, 3});
    auto cube = array<std::uint8_t>({4, 1, 2}, {1, 2, 3, 4, 5, 6, 7, 8});
    auto col_dbl = array<double>({2, 1}, {1, 2});
    ArrayPtr cplx(mxCreateNumericMatrix(2, 1, mxUINT8_CLASS, mxCOMPLEX));
    auto one = scalar(1), three = scalar(3), two = scalar(2), minus1 = scalar(-1),
         nan = scalar(kNaN);
    auto i32 = array<std::int32_t>({1, 1}, {1}), empty = array<double>({0, 0}, {});
    // 2147483648 is one above the largest count. 65536 is valid for C and S alone, but the product
    // is 4294967296, which would wrap to 0 in 32-bit arithmetic and slip past the limit.
    auto big = scalar(2147483648.0), half_big = scalar(65536);
    const char* column = "Output matrix must be a column vector";
    const char* uint8 = "Input must be real uint8 format.";
    const char* lendian = "lendian must equal 0 (big-endian) or 1 (little-endian)";
    // Some rows break two rules to fix the order of checks: the complex and the odd-length inputs
    // come with lendian 2, yet the input's own error must be reported first.
    const Refusal cases[] = {
        {1, {good.get(), one.get(), three.get()}, "Must have four input arguments."},
        {2, {good.get(), one.get(), three.get()}, "Must have four input arguments."},
        {0, {good.get(), one.get(), three.get(), one.get()}, "Only one output argument allowed."},
        {2, {good.get(), one.get(), three.get(), one.get()}, "Only one output argument allowed."},
        {1, {cube.get(), one.get(), three.get(), one.get()}, column},
        {1, {row2.get(), one.get(), three.get(), one.get()}, column},
        {1, {odd_row.get(), one.get(), three.get(), one.get()}, column},
        {1, {col_dbl.get(), one.get(), three.get(), one.get()}, uint8},
        {1, {cplx.get(), one.get(), three.get(), two.get()}, uint8},
        {1,
         {odd.get(), one.get(), three.get(), two.get()},
         "Input array must have an even number of elements."},
        {1, {good.get(), one.get(), three.get(), two.get()}, lendian},
        {1, {good.get(), one.get(), three.get(), minus1.get()}, lendian},
        {1, {good.get(), one.get(), three.get(), nan.get()}, lendian},
        {1, {good.get(), one.get(), three.get(), i32.get()}, lendian},
        {1, {good.get(), one.get(), three.get(), empty.get()}, lendian},
        {1,
         {good.get(), i32.get(), three.get(), one.get()},
         "Channel count C must be a real double number"},
        {1,
         {good.get(), empty.get(), three.get(), one.get()},
         "Channel count C must be a real double number"},
        {1,
         {good.get(), one.get(), i32.get(), one.get()},
         "Frame count S must be a real double number"},
        {1,
         {good.get(), minus1.get(), three.get(), one.get()},
         "Channel count C must be between 0 and 2147483647"},
        {1,
         {good.get(), nan.get(), three.get(), one.get()},
         "Channel count C must be between 0 and 2147483647"},
        {1,
         {good.get(), big.get(), three.get(), one.get()},
         "Channel count C must be between 0 and 2147483647"},
        {1,
         {good.get(), one.get(), minus1.get(), one.get()},
         "Frame count S must be between 0 and 2147483647"},
        {1,
         {good.get(), half_big.get(), half_big.get(), one.get()},
         "C x S must not exceed 2147483647 samples"},
    };
    expect_refusals("unsquash", cases);
}

TEST(Unsquash, StreamErrorsAndExhaustedMemoryAreRefused) {
    // A difference code before a channel has its first sample.
    auto diff_first = bytes_column({0x3E, 0x06});
    auto r = unsquash(diff_first.get(), 1, 1, 1);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Difference code in the first frame: there is no earlier sample");
    // Channel 0 gets its absolute 100, but channel 1 starts with code 3. The rule holds for each
    // channel, not just for the first sample of the stream.
    auto second_channel = bytes_column({0xE0, 0x64, 0x30, 0x00});
    r = unsquash(second_channel.get(), 2, 1, 1);
    EXPECT_EQ(r.error, "Difference code in the first frame: there is no earlier sample");

    // Streams that end early, in the first frame, in the fast part, at the end.
    std::mt19937 rng(3);
    const int mix[4] = {6, 6, 3, 1};
    BitWriter w;
    // The returned samples are dropped because only the bits are needed.
    encode(4, 200, mix, false, rng, w);
    auto full = w.bytes(true, rng);
    // All lengths are even, so the even-length check cannot be what refuses them. Two bytes hold
    // one absolute sample of the four in frame 0. Without extra words the final word always
    // contains bits of the last code, so losing it cuts that sample.
    for (std::size_t keep :
         {std::size_t{0}, std::size_t{2}, (full.size() / 2) & ~std::size_t{1}, full.size() - 2}) {
        std::vector<std::uint8_t> cut(full.begin(), full.begin() + static_cast<long>(keep));
        auto b = bytes_column(cut);
        // Counted after the input is built, so a difference after the call means the failed decode
        // kept an array or block.
        std::size_t before = shn::mexhost::live_arrays(), blocks = shn::mexhost::live_blocks();
        r = unsquash(b.get(), 4, 200, 1);
        EXPECT_FALSE(r.ok) << keep;
        EXPECT_EQ(r.error, "Input ends before C x S samples are decoded");
        EXPECT_EQ(shn::mexhost::live_arrays(), before);
        EXPECT_EQ(shn::mexhost::live_blocks(), blocks);
    }
    auto b = bytes_column(full);
    // The uncut stream decodes with the same arguments, so the failures above come from the
    // missing bytes alone.
    EXPECT_TRUE(unsquash(b.get(), 4, 200, 1).ok);

    // The input already exists, so the limit applies just to the call and its scalar arguments. It
    // is reset to 0 before the checks so that it does not carry over into other tests.
    shn::mexhost::set_allocation_limit(1000);
    r = unsquash(b.get(), 4, 200, 1);
    shn::mexhost::set_allocation_limit(0);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Could not create mxArray.\n");
}
