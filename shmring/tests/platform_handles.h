// Small helpers of the platform tests: a handle closed at scope end, and an
// event opened (or created) by name with the reason shown on failure.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace platform_test {

struct HandleCloser {
    shmring::platform::Handle h;
    ~HandleCloser() { shmring::platform::close_handle(h); }
};

inline shmring::platform::Handle event(const std::string& name) {
    std::string error;
    shmring::platform::Handle h = shmring::platform::open_event(name, &error);
    EXPECT_NE(h, nullptr) << error;
    return h;
}

}  // namespace platform_test
