// Standard output on Linux: line-buffered.
#include "platform/console.h"

#include <cstdio>

void set_progress_output_buffering() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
}
