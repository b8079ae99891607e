// A sparse n x n matrix in compressed rows: row i's entries are
// column[start[i] .. start[i+1]-1] with their values, columns ascending.
// Holds the affinities of the fast method (memory O(entries), never n x n).
#pragma once

#include <cstdint>
#include <vector>

struct sparse_rows {
    int32_t n = 0;
    std::vector<int64_t> start;  // n + 1 offsets into column and value
    std::vector<int32_t> column;
    std::vector<double> value;

    int64_t entries() const { return start.empty() ? 0 : start.back(); }
};
