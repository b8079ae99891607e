// Processor identification: the register values the decoder needs, the pure
// decoder, and the banner table. Only cpu.cpp executes the instructions.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

struct cpu_id_registers {
    bool has_cpuid;          // bit 21 of the flags register can be toggled
    uint32_t vendor_ebx;     // leaf 0: "Genu"
    uint32_t vendor_edx;     // leaf 0: "ineI"
    uint32_t vendor_ecx;     // leaf 0: "ntel"
    uint32_t leaf1_eax;      // family in bits 8..11
    uint32_t leaf1_ebx;      // logical processor count in bits 16..23
    uint32_t leaf1_ecx;      // SSE3 bit 0, SSSE3 bit 9
    uint32_t leaf1_edx;      // MMX 23, SSE 25, SSE2 26, HT 28
    uint32_t max_extended;   // highest extended leaf (0x8000000x)
    uint32_t extended1_edx;  // leaf 0x80000001: 64-bit mode bit 29
    uint32_t max_basic;      // leaf 0: highest basic leaf
    uint32_t leaf7_ebx;      // leaf 7 (subleaf 0): AVX2 bit 5, AVX-512 F 16, BW 30
    uint64_t xcr0;           // register states the operating system saves (read
                             // only when leaf 1 ECX bit 27, OSXSAVE, is set)
};

// Maps identification registers to the processor code.
int32_t decode_processor_code(const cpu_id_registers& regs);

// The wide vector instruction sets a program may use: the processor has them
// and the operating system saves their registers (the AVX state for AVX2 and
// FMA, the AVX-512 states as well for AVX-512).
struct vector_features {
    bool avx2;
    bool fma;
    bool avx512f;
    bool avx512bw;
};
vector_features decode_vector_features(const cpu_id_registers& regs);

// Reads the registers of the running processor.
cpu_id_registers read_cpu_id_registers();

// The processor code of the running processor (query_processor_code).
int32_t processor_code();

// Prints the banner line for this processor, measuring its clock, or nothing
// for a code without a line (print_processor_banner).
void write_processor_banner();

// The banner format for a processor code (one %d for the MHz value), or
// nullptr when the code has no banner line.
const char* processor_banner_format(int32_t processor_code);

// The clock measurement with injectable clocks, so tests can drive it.
using cycle_counter_fn = uint64_t (*)(void* ctx);
using seconds_clock_fn = time_t (*)(void* ctx);
// A monotonic clock in nanoseconds: the guard that bounds the measurement.
using monotonic_clock_fn = uint64_t (*)(void* ctx);
// rest, when given, is called after each read of the seconds clock that
// showed no whole second yet, with the value read; it may sleep but must
// return before the value is due to change, so that the change is seen as
// soon as it happens.
using rest_fn = void (*)(void* ctx, time_t seen);

struct clock_source {
    cycle_counter_fn cycles;
    seconds_clock_fn seconds;
    monotonic_clock_fn monotonic_ns;
    rest_fn rest;  // may be null
    void* ctx;
};

// The clocks of this machine: the processor's cycle counter, the calendar
// time in seconds, the monotonic clock and a rest that sleeps through most
// of each second.
clock_source machine_clocks();

// A pass that has not seen the seconds value change after this long by the
// monotonic clock gives up: the calendar clock is frozen or faked. The
// measurement then ends with the rate of that pass by the monotonic clock.
constexpr uint64_t kClockPassLimitNs = 1500000000;

// Three passes from one change of the seconds value to the next; the MHz of
// the last two (see kClockPassLimitNs for a clock that does not change).
int32_t measure_clock_mhz_with(const clock_source& clocks);

// The banner line for the processor code ("" for a code without one), with
// the clock rate measured on `clocks`; a code without a line measures
// nothing.
std::string processor_banner_line(int32_t processor_code, const clock_source& clocks);
// The same on this machine's clocks. The waits sleep for most of each second.
std::string processor_banner_line(int32_t processor_code);
