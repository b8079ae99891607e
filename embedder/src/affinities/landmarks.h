// The landmark points: their choice, and where each data row sits among
// them (landmarks.cpp).
#pragma once

#include <cstdint>

#include "support/status.h"
#include "support/vec_buffer.h"

// Fills perm with a random permutation of 0..m-1 drawn from the 15-bit
// generator (random_permutation).
void draw_permutation(int32_t* perm, int32_t m);

// The landmarks for landmark_spec (a fraction of point_count, or a count
// whose list *landmark_index already holds); see choose_landmarks.
emb_status select_landmarks(int32_t point_count, double landmark_spec, int32_t** landmark_index,
                            int32_t* landmark_count);

// slot[i]: the position of data row i among the landmarks (the later one for
// a row listed twice), or -1.
emb_status landmark_slots(int32_t point_count, const int32_t* landmark_index,
                          int32_t landmark_count, malloc_ptr<int32_t>& slot);
