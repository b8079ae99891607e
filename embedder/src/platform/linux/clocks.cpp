// The banner measurement's clocks on Linux.
#include "platform/clocks.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>

// Asks the kernel directly: a library that fakes the time for a process (by
// replacing the C library's clock calls) may freeze the monotonic clock along
// with the calendar.
uint64_t monotonic_clock_ns() {
    timespec now{};
    if (syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now) == 0)
        return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Sleeps until about two milliseconds before the next whole second of the
// calendar clock; the last two milliseconds are spent reading. The seconds
// value shows a new second a few milliseconds after the precise clock does:
// when the precise clock is already past the second just read, the change is
// due at once and there is no sleeping.
void rest_until_second_is_near(time_t seen) {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec != seen) return;
    const long left_ns = 1000000000L - now.tv_nsec;
    constexpr long kMarginNs = 2000000L;
    if (left_ns <= 2 * kMarginNs) return;
    const timespec nap{0, left_ns - kMarginNs};
    nanosleep(&nap, nullptr);
}
