// What every backend of the named-object layer shares: the folder rule,
// the names of a ring's objects (from the backend's kObjectNames), and the
// C interface to handles. Only the backend in platform/<os>/ differs.
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"
#include "region.h"

namespace shmring {

namespace platform {

bool object_dir_from_environment() {
    const char* dir = std::getenv("SHMRING_DIR");
    return dir && *dir;
}

std::string object_dir() {
    return object_dir_from_environment() ? std::string(std::getenv("SHMRING_DIR"))
                                         : default_object_dir();
}

namespace {
// A plain buffer, not a std::string: a thread_local object with a
// destructor would make the DLL export the string's destructor.
thread_local char t_last_error[1024];
}  // namespace

void keep_last_error(const std::string& error) {
    std::snprintf(t_last_error, sizeof t_last_error, "%s", error.c_str());
}

const char* last_error() {
    return t_last_error;
}

}  // namespace platform

std::string ring_file_path(const std::string& name) {
    return platform::object_dir() + "/" + name + ".mmf";
}

std::string write_counter_path(const std::string& name) {
    return platform::object_dir() + "/" + name + ".writes";
}

std::string mutex_name(const std::string& name) {
    return name + platform::kObjectNames.mutex_suffix;
}

std::string protect_event_name(const std::string& name) {
    return platform::kObjectNames.protect_prefix + name + platform::kObjectNames.protect_suffix;
}

const char* tail_event_name(const std::string& name, int i) {
    // One buffer per thread: names up to 100 characters, the infix, a
    // digit, NUL.
    thread_local char buffer[201];
    std::snprintf(buffer, sizeof buffer, "%s%s%d", name.c_str(),
                  platform::kObjectNames.tail_infix, i);
    return buffer;
}

std::string named_event_name(const std::string& name) {
    return name + platform::kObjectNames.named_event_suffix;
}

}  // namespace shmring

extern "C" {

int shmring_wait(shmring_handle h, uint32_t timeout_ms) {
    return shmring::platform::wait(h, timeout_ms);
}
int shmring_set_event(shmring_handle h) {
    return shmring::platform::set_event(h) ? 1 : 0;
}
int shmring_reset_event(shmring_handle h) {
    return shmring::platform::reset_event(h) ? 1 : 0;
}
void shmring_sleep(uint32_t ms) {
    shmring::platform::sleep_ms(ms);
}
void shmring_close_handle(shmring_handle h) {
    shmring::platform::close_handle(h);
}
const char* shmring_last_error(void) {
    return shmring::platform::last_error();
}

}  // extern "C"
