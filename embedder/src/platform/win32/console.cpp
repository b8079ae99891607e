// Standard output on Windows: the C runtime has no line buffering and refuses
// a size of 0 (its invalid-parameter handler may end the program), so the
// output is unbuffered.
#include "platform/console.h"

#include <cstdio>

void set_progress_output_buffering() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
}
