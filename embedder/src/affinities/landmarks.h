// Choice of the landmark points (landmarks.cpp).
#pragma once

#include <cstdint>

#include "support/status.h"

// The landmarks for landmark_spec (a fraction of point_count, or a count
// whose list *landmark_index already holds); see choose_landmarks.
emb_status select_landmarks(int32_t point_count, double landmark_spec, int32_t** landmark_index,
                            int32_t* landmark_count);
