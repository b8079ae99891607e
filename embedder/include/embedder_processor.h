/* libembedder's processor queries: the processor code, the clock rate and
 * the start-up banner, and the instruction-set level of the kernels. */
#ifndef EMBEDDER_PROCESSOR_H
#define EMBEDDER_PROCESSOR_H

#include <stdint.h>

#include "embedder_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Processor identification ------------------------------------------ */
EMB_API int32_t query_processor_code(void);
EMB_API int32_t measure_clock_mhz(void);
EMB_API void print_processor_banner(void);

/* ---- Kernel level -------------------------------------------------------- */
/* The instruction-set level of the kernels (vector primitives at levels 1 to
 * 3, distances, walks, optimiser): 0 baseline (SSE2), 1 AVX2 with FMA, 2
 * AVX-512. The widest the machine runs unless forced lower. */
EMB_API int32_t get_kernel_level(void);
/* Makes every kernel run at `level` (for tests and benchmarks, between
 * runs); 0 on success, -1 (nothing changes) when the machine cannot run it. */
EMB_API int32_t force_kernel_level(int32_t level);

#ifdef __cplusplus
}
#endif

#endif /* EMBEDDER_PROCESSOR_H */
