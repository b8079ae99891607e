/* Public interface of libembedder: the routines of the embedding program,
 * with C linkage so that tests and other languages can call them.
 * Counts are int32, arrays are pointers to double or int32, matrices are
 * row-major. Every double array handed between these routines comes from
 * vec_alloc (32-byte aligned). One header per concern, all included here:
 *   embedder_primitives.h  vector primitives, their level, the generator
 *   embedder_processor.h   processor code, clock, banner, kernel level
 *   embedder_exchange.h    data and result files, landmark choice
 *   embedder_embedding.h   embedding calls, the program, its options */
#ifndef EMBEDDER_H
#define EMBEDDER_H

#include "embedder_export.h"
#include "embedder_primitives.h"
#include "embedder_processor.h"
#include "embedder_exchange.h"
#include "embedder_embedding.h"

#endif /* EMBEDDER_H */
