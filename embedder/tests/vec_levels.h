// Shared fixture of the vector primitive tests: one parameter per
// implementation this machine can run (level 0, levels 1 to 3 at the widest
// kernel level, and level 3 at each lower kernel level), so every suite runs
// against every implementation through the public entry points.
#ifndef EMBEDDER_TESTS_VEC_LEVELS_H
#define EMBEDDER_TESTS_VEC_LEVELS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "embedder.h"
#include "platform/kernel_level.h"
#include "vec/vec_dispatch.h"

struct VecLevel {
    int32_t level;
    kernel_level isa;
    std::string name;
};

inline std::vector<VecLevel> all_vec_levels() {
    const kernel_level widest = kernel_level_supported();
    const std::string widest_name = kernel_level_name(widest);
    std::vector<VecLevel> levels;
    levels.push_back({0, widest, "level0"});
    for (int32_t level = 1; level <= 3; ++level) {
        levels.push_back({level, widest, "level" + std::to_string(level) + "_" + widest_name});
    }
    for (kernel_level lower : kernel_levels_supported()) {
        if (lower != widest) {
            levels.push_back({3, lower, std::string("level3_") + kernel_level_name(lower)});
        }
    }
    return levels;
}

inline void PrintTo(const VecLevel& level, std::ostream* os) {
    *os << level.name;
}

// Processor codes that select each level.
inline int32_t code_for_level(int32_t level) {
    const int32_t codes[] = {0, 5, 6, 8};
    return codes[level];
}

class VecLevelTest : public ::testing::TestWithParam<VecLevel> {
  protected:
    void SetUp() override {
        saved_isa_ = kernel_level_active();
        ASSERT_TRUE(set_kernel_level(GetParam().isa));
        select_primitive_level(code_for_level(GetParam().level));
        ASSERT_EQ(get_primitive_level(), GetParam().level);
    }
    void TearDown() override {
        set_kernel_level(saved_isa_);
        select_primitive_level(0);
    }

  private:
    kernel_level saved_isa_ = kernel_level::baseline;
};

inline std::string vec_level_name(const ::testing::TestParamInfo<VecLevel>& info) {
    return info.param.name;
}

#define INSTANTIATE_FOR_ALL_VEC_LEVELS(suite) \
    INSTANTIATE_TEST_SUITE_P(Levels, suite, ::testing::ValuesIn(all_vec_levels()), vec_level_name)

inline uint64_t bits_of(double x) {
    uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

inline double from_bits_of(uint64_t u) {
    double x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

// A 32-byte aligned array from vec_alloc, freed on scope exit.
class VecBlock {
  public:
    explicit VecBlock(int32_t n) : n_(n), p_(vec_alloc(n)) {}
    VecBlock(const std::vector<double>& v) : VecBlock(static_cast<int32_t>(v.size())) {
        std::memcpy(p_, v.data(), v.size() * sizeof(double));
    }
    ~VecBlock() { vec_free(p_); }
    VecBlock(const VecBlock&) = delete;
    VecBlock& operator=(const VecBlock&) = delete;
    double* get() const { return p_; }
    double& operator[](int32_t i) const { return p_[i]; }
    std::vector<double> values() const { return std::vector<double>(p_, p_ + n_); }

  private:
    int32_t n_;
    double* p_;
};

#endif
