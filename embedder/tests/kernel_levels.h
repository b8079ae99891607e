// Runs a suite once per kernel level this machine has (baseline, AVX2,
// AVX-512: whichever the processor reports), with every kernel of the
// library forced to that level for the test and restored afterwards.
#ifndef EMBEDDER_TESTS_KERNEL_LEVELS_H
#define EMBEDDER_TESTS_KERNEL_LEVELS_H

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "platform/kernel_level.h"

inline void PrintTo(kernel_level level, std::ostream* os) {
    *os << kernel_level_name(level);
}

// Sets a kernel level for the lifetime of the object.
class kernel_level_scope {
  public:
    explicit kernel_level_scope(kernel_level level) : saved_(kernel_level_active()) {
        ok_ = set_kernel_level(level);
    }
    ~kernel_level_scope() { set_kernel_level(saved_); }
    kernel_level_scope(const kernel_level_scope&) = delete;
    kernel_level_scope& operator=(const kernel_level_scope&) = delete;
    bool ok() const { return ok_; }

  private:
    kernel_level saved_;
    bool ok_ = false;
};

class KernelLevelTest : public ::testing::TestWithParam<kernel_level> {
  protected:
    void SetUp() override {
        saved_ = kernel_level_active();
        ASSERT_TRUE(set_kernel_level(GetParam()));
        ASSERT_EQ(kernel_level_active(), GetParam());
    }
    void TearDown() override { set_kernel_level(saved_); }

  private:
    kernel_level saved_ = kernel_level::baseline;
};

inline std::string kernel_level_test_name(const ::testing::TestParamInfo<kernel_level>& info) {
    return kernel_level_name(info.param);
}

#define INSTANTIATE_FOR_KERNEL_LEVELS(suite)                                                   \
    INSTANTIATE_TEST_SUITE_P(Levels, suite, ::testing::ValuesIn(kernel_levels_supported()), \
                             kernel_level_test_name)

#endif
