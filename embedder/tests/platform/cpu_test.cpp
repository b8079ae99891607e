// Processor identification: the decoder against a table of register values
// reaching every processor code, the banner table, and the clock rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ostream>
#include <string>

#include "platform/cpu.h"
#include "embedder.h"

namespace {

// Feature bits of identification leaf 1: this line holds those of EDX, the next those of ECX.
constexpr uint32_t kMMX = 1u << 23, kSSE = 1u << 25, kSSE2 = 1u << 26, kHT = 1u << 28;
constexpr uint32_t kSSE3 = 1u << 0, kSSSE3 = 1u << 9;
// The 64-bit flag is in EDX of extended leaf 0x80000001, not in leaf 1.
constexpr uint32_t kX64 = 1u << 29;

// Builds the registers as the instruction would leave them. has_ext lowers only the reported
// highest extended leaf and leaves the x64 bit in place, so a case can show that the decoder
// ignores that bit when the leaf does not exist.
cpu_id_registers regs(bool intel, uint32_t family, uint32_t edx, uint32_t ecx, uint32_t logical = 1,
                      bool x64 = false, bool has_ext = true) {
    cpu_id_registers r{};
    r.has_cpuid = true;
    if (intel) {
        // The vendor name is spread over EBX, EDX and ECX in that order, four characters each and
        // without a terminator.
        std::memcpy(&r.vendor_ebx, "Genu", 4);
        std::memcpy(&r.vendor_edx, "ineI", 4);
        std::memcpy(&r.vendor_ecx, "ntel", 4);
    } else {
        std::memcpy(&r.vendor_ebx, "Auth", 4);
        std::memcpy(&r.vendor_edx, "enti", 4);
        std::memcpy(&r.vendor_ecx, "cAMD", 4);
    }
    // Extended family/model bits set too: only bits 8..11 may count.
    r.leaf1_eax = (family << 8) | 0x0FF00000u | 0xF0u;
    // The number of logical processors is in bits 16 to 23. The table needs it next to the HT bit:
    // with that bit set, a count of 1 gives code 6 and a count of 2 gives code 7.
    r.leaf1_ebx = logical << 16;
    r.leaf1_ecx = ecx;
    r.leaf1_edx = edx;
    // 0x80000008 lies beyond leaf 0x80000001, so that leaf exists; 0x80000000 means that no
    // further extended leaf does.
    r.max_extended = has_ext ? 0x80000008u : 0x80000000u;
    r.extended1_edx = x64 ? kX64 : 0;
    return r;
}

struct DecodeCase {
    const char* name;
    cpu_id_registers r;
    int32_t code;
};

// GoogleTest finds this by argument-dependent lookup and prints the case by name instead of
// dumping its bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name << " (code " << c.code << ")"; }

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, YieldsTheProcessorCode) {
    EXPECT_EQ(decode_processor_code(GetParam().r), GetParam().code) << GetParam().name;
}

// The registers still describe an Intel family 15 with SSE2 and SSE3, so only the cleared flag can
// account for code 0.
cpu_id_registers no_cpuid() {
    cpu_id_registers r = regs(true, 15, kSSE2, kSSE3);
    r.has_cpuid = false;
    return r;
}

const uint32_t kP4 = kMMX | kSSE | kSSE2;

// The same feature bits mean different codes by family and vendor: kP4 alone gives 9 in Intel
// family 6, 6 in family 15, and 65 in Intel family 4 or for the other vendor.
INSTANTIATE_TEST_SUITE_P(
    AllCodes, DecodeTest,
    ::testing::Values(
        DecodeCase{"no identification instruction", no_cpuid(), 0},
        DecodeCase{"intel family 5", regs(true, 5, 0, 0), 1},
        DecodeCase{"intel family 5 mmx", regs(true, 5, kMMX, 0), 2},
        DecodeCase{"intel family 6 plain", regs(true, 6, 0, 0), 3},
        DecodeCase{"intel family 6 mmx", regs(true, 6, kMMX, 0), 4},
        DecodeCase{"intel family 6 sse", regs(true, 6, kMMX | kSSE, 0), 5},
        DecodeCase{"intel family 6 sse2", regs(true, 6, kP4, 0), 9},
        DecodeCase{"intel family 6 sse3", regs(true, 6, kP4, kSSE3), 10},
        DecodeCase{"intel family 7", regs(true, 7, kP4, kSSE3 | kSSSE3), 16},
        DecodeCase{"intel family 15 without sse2", regs(true, 15, kMMX | kSSE, 0), 17},
        DecodeCase{"intel family 15 sse2", regs(true, 15, kP4, 0), 6},
        DecodeCase{"intel family 15 ht bit but one logical", regs(true, 15, kP4 | kHT, 0, 1), 6},
        DecodeCase{"intel family 15 ht", regs(true, 15, kP4 | kHT, 0, 2), 7},
        DecodeCase{"intel family 15 sse3", regs(true, 15, kP4, kSSE3), 8},
        DecodeCase{"intel family 15 x64 bit without extended leaf",
                   regs(true, 15, kP4, kSSE3, 1, true, false), 8},
        DecodeCase{"intel family 15 sse3 x64", regs(true, 15, kP4, kSSE3, 1, true), 32},
        DecodeCase{"intel family 15 ssse3 x64", regs(true, 15, kP4, kSSE3 | kSSSE3, 1, true), 33},
        DecodeCase{"intel other family ssse3", regs(true, 4, kP4, kSSE3 | kSSSE3), 33},
        DecodeCase{"intel other family sse2", regs(true, 4, kP4, 0), 65},
        DecodeCase{"other vendor nothing", regs(false, 6, kMMX, 0), 0},
        DecodeCase{"other vendor sse", regs(false, 6, kMMX | kSSE, 0), 64},
        DecodeCase{"other vendor sse2", regs(false, 15, kP4, 0), 65},
        DecodeCase{"other vendor sse3", regs(false, 15, kP4, kSSE3), 66},
        DecodeCase{"other vendor ssse3", regs(false, 15, kP4, kSSE3 | kSSSE3, 1, true), 33}),
    [](const auto& param_info) {
        // Test names may hold only letters, digits and underscores, so "intel family 5 mmx"
        // becomes intel_family_5_mmx. Case names must stay distinct after this replacement.
        std::string name = param_info.param.name;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(ProcessorBanner, EveryCodeHasItsLine) {
    const std::string unknown =
        "Detected unknown processor on %d MHz. Please note that this software runs faster on "
        "Intel processors!\n";
    EXPECT_EQ(processor_banner_format(0), unknown);
    EXPECT_EQ(processor_banner_format(33), unknown);
    // The decoder can return code 10, yet it has no line, so callers must be ready for a null
    // format.
    EXPECT_EQ(processor_banner_format(10), nullptr);
    EXPECT_EQ(processor_banner_format(11), nullptr);
    EXPECT_STREQ(processor_banner_format(7),
                 "Detected Intel Pentium IV processor (with HT) on %d MHz...\n");
    EXPECT_STREQ(processor_banner_format(32), "Detected Intel 64-bits processor on %d MHz...\n");
    EXPECT_STREQ(processor_banner_format(65),
                 "Detected unknown processor (with SSE2) on %d MHz. Please note that this "
                 "software runs faster on Intel processors!\n");
    for (int32_t code : {1, 2, 3, 4, 5, 6, 8, 9, 16, 17, 64, 66}) {
        const char* f = processor_banner_format(code);
        // Stops before the next line, where building a std::string from null would be undefined.
        ASSERT_NE(f, nullptr) << code;
        EXPECT_NE(std::string(f).find(" on %d MHz"), std::string::npos) << code;
    }
}

TEST(ProcessorCode, ThisMachineYieldsACodeOfTheTable) {
    // The code depends on the machine, so only its membership in the table is checked. Code 10 is
    // admitted by itself because its format is null.
    const int32_t code = query_processor_code();
    const bool listed = code == 10 || processor_banner_format(code) != nullptr;
    EXPECT_TRUE(listed) << code;
}

// A simulated machine: every read of the seconds clock advances time by
// 1 ms; the cycle counter runs at 2.4 GHz of simulated time, the monotonic
// clock with it. A frozen clock shows the same second for ever.
struct FakeClock {
    // The single simulated time, in microseconds, from which all three clocks are derived. Only
    // the seconds clock and a rest advance it, so cycles and monotonic time cannot drift apart.
    uint64_t micros;
    bool frozen = false;
    // Counts the reads of all three clocks, so that a test can show that none took place.
    int64_t reads = 0;
};
uint64_t fake_cycles(void* ctx) {
    auto* c = static_cast<FakeClock*>(ctx);
    ++c->reads;
    // 2400 cycles per microsecond are 2.4 GHz.
    return c->micros * 2400;
}
time_t fake_seconds(void* ctx) {
    auto* c = static_cast<FakeClock*>(ctx);
    ++c->reads;
    // Time moves before the second is worked out: a read at 999000 returns 1. It moves for a
    // frozen clock too, so the monotonic clock can still reach the pass limit.
    c->micros += 1000;
    return c->frozen ? time_t{1700000000} : static_cast<time_t>(c->micros / 1000000);
}
uint64_t fake_monotonic(void* ctx) {
    auto* c = static_cast<FakeClock*>(ctx);
    ++c->reads;
    return c->micros * 1000;
}

// The result keeps a pointer to clock, which therefore has to outlive the measurement.
clock_source fake_clocks(FakeClock& clock, rest_fn rest = nullptr) {
    return clock_source{fake_cycles, fake_seconds, fake_monotonic, rest, &clock};
}

TEST(ClockMeasurement, AveragesTheTwoWholeSecondPassesAndDiscardsTheFirst) {
    FakeClock clock{500000};  // start half-way through a second
    // A whole second holds 2400 * 1000000 cycles, which over 1000000 microseconds is exactly 2400.
    // Simulated time has no jitter, so the check needs no tolerance.
    EXPECT_EQ(measure_clock_mhz_with(fake_clocks(clock)), 2400);
    // Three passes: half a second to align, then two whole seconds.
    EXPECT_EQ(clock.micros, 3000000u);
}

// A rest between reads that sleeps to 2 ms before the next second, as the
// real one does, must not change what is measured; it is only called with
// values that showed no whole second yet.
void fake_rest(void* ctx, time_t seen) {
    auto* c = static_cast<FakeClock*>(ctx);
    const uint64_t second = c->micros / 1000000;
    EXPECT_EQ(static_cast<time_t>(second), seen);
    // From 500000 the sleep ends at 998000, and two more reads reach the next second at 1000000.
    const uint64_t wake = (second + 1) * 1000000 - 2000;
    // A call within the last 2 ms must not turn time back: at 999000 the wake time of 998000 has
    // already passed.
    if (c->micros < wake) c->micros = wake;
}

TEST(ClockMeasurement, RestingBetweenReadsMeasuresTheSame) {
    // The start changes only the length of the first, discarded pass, so each run ends at 3000000.
    // 997000 leaves just three reads before the second changes.
    for (uint64_t start : {0u, 250000u, 500000u, 997000u}) {
        FakeClock clock{start};
        EXPECT_EQ(measure_clock_mhz_with(fake_clocks(clock, fake_rest)), 2400) << start;
        EXPECT_EQ(clock.micros, 3000000u) << start;
    }
}

// A calendar clock that never advances ends the measurement after the pass
// limit, with the rate that pass saw by the monotonic clock.
TEST(ClockMeasurement, AFrozenCalendarClockEndsAfterThePassLimit) {
    for (uint64_t start : {0u, 700000u}) {
        FakeClock clock{start, true};
        EXPECT_EQ(measure_clock_mhz_with(fake_clocks(clock)), 2400) << start;
        const uint64_t waited_us = clock.micros - start;
        // Microseconds times 1000 are nanoseconds. The wait must exceed the limit, but by no more
        // than 2 ms, which is two reads of the seconds clock.
        EXPECT_GT(waited_us * 1000, kClockPassLimitNs) << start;
        EXPECT_LE(waited_us * 1000, kClockPassLimitNs + 2000000) << start;
    }
}

// A clock that stops after the first pass: the second pass gives up.
TEST(ClockMeasurement, AClockThatStopsLaterAlsoEnds) {
    FakeClock clock{0};
    // Returns 0 up to the first whole second and 1 from then on. It captures nothing, so it
    // converts to the plain function pointer that clock_source holds.
    auto seconds = [](void* ctx) -> time_t {
        auto* c = static_cast<FakeClock*>(ctx);
        c->micros += 1000;
        return static_cast<time_t>(std::min<uint64_t>(c->micros / 1000000, 1));
    };
    const clock_source clocks{fake_cycles, seconds, fake_monotonic, nullptr, &clock};
    EXPECT_EQ(measure_clock_mhz_with(clocks), 2400);
    // One second for the first pass, one pass limit for the second, and 2 ms for the steps of the
    // reads.
    EXPECT_LT(clock.micros, 1000000 + kClockPassLimitNs / 1000 + 2000);
}

TEST(ProcessorBanner, ACodeWithoutALineMeasuresNothing) {
    FakeClock clock{0};
    EXPECT_EQ(processor_banner_line(10, fake_clocks(clock)), "");
    // A measurement takes seconds on a real machine, so the line has to be looked up before any
    // clock is read. The same holds for 12345, which is no processor code at all.
    EXPECT_EQ(clock.reads, 0);
    EXPECT_EQ(processor_banner_line(12345, fake_clocks(clock)), "");
    EXPECT_EQ(clock.reads, 0);
}

TEST(ProcessorBanner, ACodeWithALineShowsTheMeasuredRate) {
    FakeClock clock{0};
    EXPECT_EQ(processor_banner_line(1, fake_clocks(clock)),
              "Detected Intel Pentium processor on 2400 MHz...\n");
    // The stopped calendar clock must not spoil the banner: the rate then comes from the pass that
    // ran into its limit, and it is the same 2400.
    FakeClock frozen{0, true};
    EXPECT_EQ(processor_banner_line(32, fake_clocks(frozen)),
              "Detected Intel 64-bits processor on 2400 MHz...\n");
}

}  // namespace
