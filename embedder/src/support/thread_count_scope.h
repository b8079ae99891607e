// The process's thread count set for one run and restored when the run ends
// (the library's callers share the process-wide setting).
#pragma once

#include <cstdint>

#include "support/parallel.h"

class thread_count_scope {
  public:
    explicit thread_count_scope(int32_t threads) : saved_(thread_count_setting()) {
        set_thread_count(threads);
    }
    ~thread_count_scope() { set_thread_count(saved_); }
    thread_count_scope(const thread_count_scope&) = delete;
    thread_count_scope& operator=(const thread_count_scope&) = delete;

  private:
    int32_t saved_;
};
