// ringpush(name, data): writes each column of data into the ring `name` as
// one record, first column first. A column's bytes (rows x bytes per
// element, as the array stores them) fill the record from its start; a
// shorter column is padded with zero bytes, a longer one is refused. data
// is a real numeric or char array; a char array gives one byte per
// character (characters must be below 256). Higher dimensions count as
// further columns; an empty array pushes nothing. Nothing is written when
// the call is refused.
//
// A ring has one writer: do not push from two processes at once.
#include <vector>

#include "mex_checks.h"
#include "ring_access.h"

namespace {

enum { IN_NAME, IN_DATA, N_IN };

bool push(const mxArray* prhs[], ring_mex::Message* msg) {
    char name[ring_mex::kMaxName + 1];
    if (!ring_mex::get_name(prhs[IN_NAME], name, msg)) return false;
    const mxArray* data = prhs[IN_DATA];
    const bool is_char = mxIsChar(data);
    if ((!mxIsNumeric(data) && !is_char) || mxIsComplex(data) || mxIsSparse(data)) {
        return msg->set("Data must be a real numeric or char array");
    }
    const size_t rows = mxGetM(data);
    const size_t columns = rows ? mxGetNumberOfElements(data) / rows : mxGetN(data);
    const size_t element = is_char ? 1 : mxGetElementSize(data);
    const size_t bytes = rows * element;
    const mxChar* chars = is_char ? mxGetChars(data) : nullptr;
    if (is_char) {
        for (size_t i = 0, n = rows * columns; i < n; ++i) {
            if (static_cast<uint32_t>(chars[i]) > 255) {
                return msg->set("Characters must be below 256 to be pushed as bytes");
            }
        }
    }
    std::unique_ptr<TRingBuffer> ring = ring_mex::attach(name, msg);
    if (!ring) return false;
    // An empty array (0 rows or 0 columns) holds no record.
    if (mxGetNumberOfElements(data) == 0) return true;
    const size_t size = static_cast<size_t>(ring->RecordSize());
    if (bytes > size) {
        return msg->set("A record of ring '%s' holds %zu bytes; each column of data has %zu",
                        name, size, bytes);
    }
    std::vector<char> record(size, 0);
    const char* p = static_cast<const char*>(mxGetData(data));
    for (size_t c = 0; c < columns; ++c) {
        if (is_char) {
            for (size_t r = 0; r < rows; ++r) {
                record[r] = static_cast<char>(static_cast<unsigned char>(chars[c * rows + r]));
            }
        } else if (bytes) {
            std::memcpy(record.data(), p + c * bytes, bytes);
        }
        ring->Push(record.data(), static_cast<int>(size));
    }
    return true;
}

}  // namespace

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    (void)plhs;
    ring_mex::run(nlhs, nrhs, N_IN, 0, "Usage: ringpush (name, data)",
                  [&](ring_mex::Message* msg) { push(prhs, msg); });
}
