// ring_feeder NAME COUNT: the writer of the ringpop benchmark. Waits until
// a tail of the existing ring NAME is taken, then pushes COUNT records
// numbered 0, 1, ... (uint32, little-endian, in the first bytes; the rest
// of each record is filler), keeping at most half a ring ahead of the
// slowest taken tail so that no record is lapped.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "shmring/ring_buffer.h"
#include "shmring/shmring.h"

namespace {

// Records between a tail and the head, from the positions of the header:
// records sit every RecordSize + 4 bytes from HeaderSize, and a position at
// or past HeaderSize + RecordCount x RecordSize wraps to HeaderSize.
long records_ahead(const TRingHeader& h, uint32_t tail) {
    const long stride = long(h.RecordSize) + 4;
    const long wrap = long(h.HeaderSize) + long(h.RecordCount) * h.RecordSize;
    const long slots = (wrap - long(h.HeaderSize) + stride - 1) / stride;
    long head_slot = (long(h.Head) - long(h.HeaderSize)) / stride;
    long tail_slot = (long(tail) - long(h.HeaderSize)) / stride;
    return ((head_slot - tail_slot) % slots + slots) % slots;
}

long slots_per_lap(const TRingHeader& h) {
    const long stride = long(h.RecordSize) + 4;
    return (long(h.RecordCount) * h.RecordSize + stride - 1) / stride;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: ring_feeder NAME COUNT\n");
        return 2;
    }
    if (!shmring_exists(argv[1])) {
        std::fprintf(stderr, "ring_feeder: no ring named '%s'\n", argv[1]);
        return 1;
    }
    TRingBuffer ring(argv[1], 0, 0);
    const long count = std::atol(argv[2]);
    TRingHeader h{};
    if (!ring.IsOpen() || !ring.ReadHeader(&h) || ring.RecordSize() < 4) {
        std::fprintf(stderr, "ring_feeder: cannot use ring '%s'\n", argv[1]);
        return 1;
    }
    const long limit = slots_per_lap(h) / 2;
    while (ring.ReadHeader(&h) && h.TailMask == 0) shmring_sleep(1);
    std::vector<char> rec(size_t(ring.RecordSize()), 'r');
    for (long k = 0; k < count; ++k) {
        if (k % 32 == 0) {
            for (;;) {
                ring.ReadHeader(&h);
                long worst = 0;
                for (int t = 0; t < 8; ++t) {
                    if (h.TailMask & (1u << t)) {
                        long a = records_ahead(h, h.Tail[t]);
                        if (a > worst) worst = a;
                    }
                }
                if (worst + 32 < limit) break;
                shmring_sleep(0);
            }
        }
        uint32_t n = uint32_t(k);
        std::memcpy(rec.data(), &n, 4);
        ring.Push(rec.data(), int(rec.size()));
    }
    return 0;
}
