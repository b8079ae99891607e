// The input's preparation before any distance is taken.
#pragma once

#include <cstdint>

// Maps the whole N x D data matrix into [0, 1] in place (minimum to 0,
// maximum to 1; all zeros when every entry is equal).
void normalise_input(double* data, int32_t count);
