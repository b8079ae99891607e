// The perplexity's rule, in one place for every path that takes one: the
// data file's reader, the exact method and the fast method.
#pragma once

#include <cstdint>

#include "support/status.h"

// True for a finite positive perplexity, the only kind any affinity accepts.
bool perplexity_is_sound(double perplexity);

// Refuses a perplexity that is not finite and positive; warns (one line)
// when it is more than n points allow.
emb_status check_perplexity(double perplexity, int32_t n);
