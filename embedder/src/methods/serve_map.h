// Serving a map: records placed on a map as they stream in through a ring.
//
// `embedder --serve-map FILE --input-ring IN --output-ring OUT` loads the
// map once, prepares one map_placer (methods/place_points.h) and then, until
// it is stopped, takes the records of ring IN as they arrive, places them in
// small batches and writes one record per input record to ring OUT.
//
// Input records (ring IN, which must exist; its record size chooses):
//   8*D bytes      D float64: the point, raw input coordinates as in data.dat
//   8*D + 8 bytes  a uint64 number from the sender, then the D float64
// Any other record size is refused at start (one Error: line).
// Output records (ring OUT, 8 + 8*d bytes):
//   uint64 number, then d float64: the position
// The number is the record's arrival index counted from 0 (first layout) or
// the sender's own number (second layout: gaps in it are input the ring lost
// and are reported on stderr). A record with a value that is not finite
// (and not the end record) gets a NaN position, reported on stderr.
//
// Stopping: a record whose D values are all NaN ends the stream; SIGINT or
// SIGTERM stops after the records already in ring IN. Either way every
// record taken is placed and written, then one end record (number
// kEndOfStream, position NaN) is written to OUT and the program ends with
// status 0.
//
// Linux only (the ring library's named objects); the Windows build refuses
// the option with one line.
#pragma once

#include <cstdint>

#include "embedder.h"
#include "support/status.h"

// The number of the end record written to the output ring.
inline constexpr uint64_t kEndOfStream = UINT64_MAX;

// Runs the serving program under `options` (serve_map, input_ring,
// output_ring, threads) until the end record or a stop signal. A failure at
// start (map, rings, sizes) or during the run is the returned status.
emb_status serve_map(const embedder_options& options);
