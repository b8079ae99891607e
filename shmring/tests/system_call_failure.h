// Fixture of the tests that make one system call of the backend's
// create-or-open fail (platform/<os>/system_call_failure_test.cpp): a
// failing call is installed in the backend's table (platform/<os>/
// system_calls.h, included before this header), the attempt must be
// refused, and nothing may be left behind. What counts as left behind is
// the platform's: `Leftovers` notes the state when it is made (given the
// folder, it may put entries of its own into the table, under the failing
// one) and expect_none(call) checks that the attempt changed nothing.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ring_dir.h"

namespace system_call_failure {

namespace pf = shmring::platform;

// One call made to fail: its name for the messages, and how to put the
// failing version into the table.
struct Failure {
    const char* call;
    void (*install)(pf::SystemCalls*);
};

template <class Leftovers>
class Fixture : public RingDir {
  protected:
    void TearDown() override {
        pf::system_calls() = pf::real_system_calls();
        RingDir::TearDown();
    }
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (auto& e : std::filesystem::directory_iterator(dir_)) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // Runs `attempt` with the call of `f` failing; checks that it left
    // nothing behind and that the folder holds `after`.
    void expect_refused_cleanly(const Failure& f, const std::function<bool()>& attempt,
                                const std::vector<std::string>& after) {
        Leftovers before(dir_);
        f.install(&pf::system_calls());
        EXPECT_FALSE(attempt()) << f.call;
        pf::system_calls() = pf::real_system_calls();
        before.expect_none(f.call);
        EXPECT_EQ(files(), after) << f.call;
    }
};

}  // namespace system_call_failure
