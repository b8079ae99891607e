// The start-up banner on Windows: printed first, as the steps are written
// (no memory file to hold the output in meanwhile).
#include <string>

#include "platform/cpu.h"
#include "platform/startup_banner.h"

void startup_banner::start() {
    write_processor_banner();
}
void startup_banner::release(const std::string&) {}
void startup_banner::finish() {}
