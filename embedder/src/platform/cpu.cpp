// Processor identification, clock measurement and the start-up banner.
#include "platform/cpu.h"

#include <cpuid.h>
#include <x86intrin.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "platform/clocks.h"

namespace {

// Identifies the processor and builds the banner line that reports its clock rate. The
// identification instruction is executed in one place, which fills a plain register struct; the
// decoders work on that struct alone and so give the same answer for the same values. The
// processor code picks a format string, and a code with a format triggers a clock measurement
// through a table of function pointers. The measurement blocks for up to a few seconds, so the
// format is looked up before any clock is read.
constexpr bool bit(uint32_t value, int n) {
    return ((value >> n) & 1u) != 0;
}

// "Genu" "ineI" "ntel" as the little-endian register words of leaf 0.
constexpr uint32_t kGenu = 0x756e6547;
constexpr uint32_t kIneI = 0x49656e69;
constexpr uint32_t kNtel = 0x6c65746e;

// Tests the newest extension first, because a processor with a later SSE level reports the earlier
// ones too. With SSE, SSE2 and SSE3 set but not SSSE3 the result is 66; testing SSE first would
// give 64.
int32_t decode_other_vendor(bool sse, bool sse2, bool sse3, bool ssse3) {
    if (ssse3) return 33;
    if (sse3) return 66;
    if (sse2) return 65;
    if (sse) return 64;
    return 0;
}

// The first push keeps the caller's flags for the final popfq, so the flipped bit does not outlive
// the block. The second push is popped as the value to compare and to flip.
bool cpuid_instruction_available() {
    // Try to toggle the ID flag (bit 21); the instruction exists when it sticks.
    uint64_t original = 0;
    uint64_t toggled = 0;
    __asm__ volatile(
        "pushfq\n\t"
        "pushfq\n\t"
        "pop %0\n\t"
        "mov %0, %1\n\t"
        "xor $0x200000, %1\n\t"
        "push %1\n\t"
        "popfq\n\t"
        "pushfq\n\t"
        "pop %1\n\t"
        "popfq\n\t"
        : "=&r"(original), "=&r"(toggled)
        :
        : "cc");
    // The XOR leaves only the bits that differ between the two readings, so bit 21 is set here
    // exactly when the flip was kept.
    return ((original ^ toggled) & 0x200000u) != 0;
}

// Extended control register 0, by XGETBV (only where OSXSAVE says it exists).
uint64_t read_xcr0() {
    uint32_t low = 0, high = 0;
    // The instruction takes the register index in ECX and returns the value split over EDX and
    // EAX.
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (static_cast<uint64_t>(high) << 32) | low;
}

uint64_t read_cycle_counter(void*) {
    return __rdtsc();
}
time_t read_seconds(void*) {
    return time(nullptr);
}
uint64_t read_monotonic_ns(void*) {
    return monotonic_clock_ns();
}
void rest_until_the_second_is_near(void*, time_t seen) {
    rest_until_second_is_near(seen);
}

}  // namespace

int32_t decode_processor_code(const cpu_id_registers& r) {
    if (!r.has_cpuid) return 0;
    // Only the four-bit base family is used; the extended family field is not added.
    const uint32_t family = (r.leaf1_eax >> 8) & 0xF;
    const bool mmx = bit(r.leaf1_edx, 23);
    const bool sse = bit(r.leaf1_edx, 25);
    const bool sse2 = bit(r.leaf1_edx, 26);
    // The flag alone is not enough: the logical processor count must also exceed one. An EBX of
    // 0x00020800 gives (0x00020800 >> 16) & 0xFF = 2 and passes.
    const bool ht = bit(r.leaf1_edx, 28) && ((r.leaf1_ebx >> 16) & 0xFF) > 1;
    const bool sse3 = bit(r.leaf1_ecx, 0);
    const bool ssse3 = bit(r.leaf1_ecx, 9);
    const bool x64 = r.max_extended >= 0x80000001u && bit(r.extended1_edx, 29);

    const bool intel = r.vendor_ebx == kGenu && r.vendor_edx == kIneI && r.vendor_ecx == kNtel;
    if (intel) {
        // An Intel family not listed here leaves the switch and is decoded by its SSE level like
        // any other vendor.
        switch (family) {
            case 7:
                return 16;
            case 15:
                // Each test relies on the ones before it having passed. Family 15 with SSE2 but no
                // SSE3 ends at 7 or 6 depending on `ht`, whatever the 64-bit flag says.
                if (!sse2) return 17;
                if (!sse3) return ht ? 7 : 6;
                if (!x64) return 8;
                if (!ssse3) return 32;
                return 33;
            case 5:
                return mmx ? 2 : 1;
            case 6:
                // Code 10 has no banner format, so a family 6 processor with SSE3 prints nothing
                // and is not measured.
                if (sse2) return sse3 ? 10 : 9;
                if (sse) return 5;
                return mmx ? 4 : 3;
            default:
                break;
        }
    }
    return decode_other_vendor(sse, sse2, sse3, ssse3);
}

vector_features decode_vector_features(const cpu_id_registers& r) {
    vector_features f{};
    if (!r.has_cpuid || r.max_basic < 1) return f;
    // The OS announces XGETBV with OSXSAVE; XCR0 bits 1 and 2 (SSE and AVX
    // state) make the 256-bit registers usable, bits 5 to 7 (opmask and both
    // halves of the 512-bit registers) the AVX-512 ones.
    const bool os_saves_avx = bit(r.leaf1_ecx, 27) && (r.xcr0 & 0x6u) == 0x6u;
    // Builds on the AVX check, so both masks must be complete. An xcr0 of 0xE7 passes both; 0x07
    // passes the AVX mask but gives 0 for 0xE0.
    const bool os_saves_avx512 = os_saves_avx && (r.xcr0 & 0xE0u) == 0xE0u;
    f.fma = os_saves_avx && bit(r.leaf1_ecx, 12);
    // FMA comes from leaf 1 and is already set, so it survives this return while the leaf 7
    // features stay false.
    if (r.max_basic < 7) return f;
    f.avx2 = os_saves_avx && bit(r.leaf7_ebx, 5);
    f.avx512f = os_saves_avx512 && bit(r.leaf7_ebx, 16);
    f.avx512bw = os_saves_avx512 && bit(r.leaf7_ebx, 30);
    return f;
}

cpu_id_registers read_cpu_id_registers() {
    // Zero-initialised, so a leaf that is not read decodes as having no features.
    cpu_id_registers r{};
    r.has_cpuid = cpuid_instruction_available();
    if (!r.has_cpuid) return r;
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Leaf 0 has to come first: the highest leaf it reports decides which of the later ones may be
    // read.
    __cpuid(0, a, b, c, d);
    r.max_basic = a;
    r.vendor_ebx = b;
    r.vendor_edx = d;
    r.vendor_ecx = c;
    if (r.max_basic >= 1) {
        __cpuid(1, a, b, c, d);
        r.leaf1_eax = a;
        r.leaf1_ebx = b;
        r.leaf1_ecx = c;
        r.leaf1_edx = d;
        // XGETBV raises an invalid-opcode fault when the operating system has not enabled it, so
        // the bit must be tested before the call.
        if (bit(r.leaf1_ecx, 27)) r.xcr0 = read_xcr0();
    }
    if (r.max_basic >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        r.leaf7_ebx = b;
    }
    __cpuid(0x80000000u, a, b, c, d);
    r.max_extended = a;
    if (a >= 0x80000001u) {
        __cpuid(0x80000001u, a, b, c, d);
        r.extended1_edx = d;
    }
    return r;
}

// Every non-null format must hold exactly one %d, since processor_banner_line passes a single
// int32_t to it.
const char* processor_banner_format(int32_t code) {
    static constexpr const char* kUnknown =
        "Detected unknown processor on %d MHz. Please note that this software runs faster on "
        "Intel processors!\n";
    switch (code) {
        case 0:
        case 33:
            return kUnknown;
        case 1:
            return "Detected Intel Pentium processor on %d MHz...\n";
        case 2:
            return "Detected Intel Pentium processor (with MMX) on %d MHz...\n";
        case 3:
            return "Detected Intel Pentium Pro processor on %d MHz...\n";
        case 4:
            return "Detected Intel Pentium II processor on %d MHz...\n";
        case 5:
            return "Detected Intel Pentium III processor on %d MHz...\n";
        case 6:
            return "Detected Intel Pentium IV / Xeon processor on %d MHz...\n";
        case 7:
            return "Detected Intel Pentium IV processor (with HT) on %d MHz...\n";
        case 8:
            return "Detected Intel Pentium IV processor (with SSE3) on %d MHz...\n";
        case 9:
            return "Detected Intel Centrino processor on %d MHz...\n";
        case 16:
            return "Detected Intel Itanium processor on %d MHz...\n";
        case 17:
            return "Detected Intel Itanium 2 processor on %d MHz...\n";
        case 32:
            return "Detected Intel 64-bits processor on %d MHz...\n";
        case 64:
            return "Detected unknown processor (with SSE) on %d MHz. Please note that this "
                   "software runs faster on Intel processors!\n";
        case 65:
            return "Detected unknown processor (with SSE2) on %d MHz. Please note that this "
                   "software runs faster on Intel processors!\n";
        case 66:
            return "Detected unknown processor (with SSE3) on %d MHz. Please note that this "
                   "software runs faster on Intel processors!\n";
        default:
            return nullptr;  // code 10 and unknown codes print nothing
    }
}

clock_source machine_clocks() {
    // The initialisers are positional and must follow the field order of clock_source. The
    // functions ignore their context, hence the null pointer.
    return clock_source{read_cycle_counter, read_seconds, read_monotonic_ns,
                        rest_until_the_second_is_near, nullptr};
}

int32_t measure_clock_mhz_with(const clock_source& clocks) {
    // Three passes, each from one change of the seconds value to the next;
    // the first only aligns to a second boundary and is discarded.
    uint64_t counts[3] = {0, 0, 0};
    for (uint64_t& count : counts) {
        // Each pass starts right after the previous one saw the seconds change, so the second and
        // third span nearly a full second.
        const uint64_t start = clocks.cycles(clocks.ctx);
        const uint64_t start_ns = clocks.monotonic_ns(clocks.ctx);
        const time_t t0 = clocks.seconds(clocks.ctx);
        for (;;) {
            const time_t now = clocks.seconds(clocks.ctx);
            // A calendar clock set backwards does not satisfy this; such a pass ends through the
            // monotonic limit, or once the clock has passed t0 again.
            if (difftime(now, t0) >= 1.0) break;
            const uint64_t waited_ns = clocks.monotonic_ns(clocks.ctx) - start_ns;
            if (waited_ns > kClockPassLimitNs) {
                // The seconds value does not move: give up and take the
                // rate of this pass by the monotonic clock.
                const uint64_t cycles = clocks.cycles(clocks.ctx) - start;
                // Cycles per nanosecond times 1000 is MHz: 4.5e9 cycles in 1.5e9 ns give 3000.
                // This leaves the whole function and drops the counts of earlier passes.
                return static_cast<int32_t>(static_cast<double>(cycles) * 1000.0 /
                                            static_cast<double>(waited_ns));
            }
            if (clocks.rest != nullptr) clocks.rest(clocks.ctx, now);
        }
        count = clocks.cycles(clocks.ctx) - start;
    }
    // Averages two counts of about one second each: 2,999,000,000 and 3,001,000,000 cycles sum to
    // 6000 million, halved to 3000. The cast below drops any fraction.
    const double mhz =
        ((static_cast<double>(counts[1]) + static_cast<double>(counts[2])) / 1000000.0) * 0.5;
    return static_cast<int32_t>(mhz);
}

int32_t processor_code() {
    return decode_processor_code(read_cpu_id_registers());
}

void write_processor_banner() {
    const std::string line = processor_banner_line(processor_code());
    if (!line.empty()) {
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }
}

std::string processor_banner_line(int32_t code, const clock_source& clocks) {
    const char* format = processor_banner_format(code);
    // A code without a line has nothing to show the measurement in.
    if (format == nullptr) return std::string();
    const int32_t mhz = measure_clock_mhz_with(clocks);
    char line[256];
    const int length = std::snprintf(line, sizeof line, format, mhz);
    // snprintf returns the length the full text needs, which can exceed the buffer, so it is
    // capped at the 255 characters stored. A negative result, an error, gives an empty string.
    return std::string(line, length > 0 ? std::min<size_t>(length, sizeof line - 1) : 0);
}

std::string processor_banner_line(int32_t code) {
    return processor_banner_line(code, machine_clocks());
}
