// Kernel families and their dispatch tables: one way, for every kernel.
//
// A kernel family is a struct with one kernel written once over a level L:
//
//   struct near_family {
//       template <class L>
//       EMB_KERNEL static double run(const near_job& job, int64_t first, int64_t last) {
//           return near_sums<typename L::f64, 2>(job, first, last);
//       }
//       // Optional: levels wider than this one run its code.
//       static constexpr kernel_level widest = kernel_level::avx2;
//   };
//
// kernel_family<near_family> is its table, one entry per kernel level, each
// run<L> compiled for that level's instruction set, and
// kernel_table(kernel_family<near_family>) the entry of the level in use.
// Tables of anything else made per level (a struct of several entries, a
// flag) are level_table<Make>, Make::at<L>() giving the entry of level L;
// kernel_entry<Family, L> is one family's entry for that.
//
// A new level is one header like level_avx2.h (its types, its intrinsics and
// its level_entry), a value in kernel_level and a type in kernel_levels below.
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>

#include "platform/kernel_level.h"
#include "vec/level_avx2.h"
#include "vec/level_avx512.h"
#include "vec/level_sse2.h"

namespace {

// Every kernel level, in the order of kernel_level.
using kernel_levels = std::tuple<level_sse2, level_avx2, level_avx512>;
static_assert(std::tuple_size_v<kernel_levels> == kKernelLevels);

template <kernel_level K>
using level_of = std::tuple_element_t<static_cast<size_t>(K), kernel_levels>;

// The level whose code Family runs at level L: L, or Family::widest when L
// is wider.
template <class Family, class L, class = void>
struct code_level {
    using type = L;
};
template <class Family, class L>
struct code_level<Family, L, std::void_t<decltype(Family::widest)>> {
    using type = std::conditional_t<(L::level > Family::widest), level_of<Family::widest>, L>;
};

// Family::run<L> compiled for level L (or the family's widest).
template <class Family, class L>
constexpr auto kernel_entry = &level_entry<typename code_level<Family, L>::type, Family,
                                           decltype(&Family::template run<level_sse2>)>::call;

// Make::at<L>() for every level L, in the order of kernel_level.
template <class Make, class Levels = kernel_levels>
struct level_table_of;
template <class Make, class... Ls>
struct level_table_of<Make, std::tuple<Ls...>> {
    using entry = std::common_type_t<decltype(Make::template at<Ls>())...>;
    static constexpr entry table[sizeof...(Ls)] = {Make::template at<Ls>()...};
};
template <class Make>
constexpr const auto& level_table = level_table_of<Make>::table;

template <class Family>
struct family_entries {
    template <class L>
    static constexpr auto at() {
        return kernel_entry<Family, L>;
    }
};
template <class Family>
constexpr const auto& kernel_family = level_table<family_entries<Family>>;

}  // namespace
