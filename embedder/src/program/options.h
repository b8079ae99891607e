// The program's options (the library's embedder_default_options and
// embedder_parse_options, embedder_embedding.h, forward here).
#pragma once

#include <cstdint>

#include "embedder.h"

// The defaults: the exact method, the seed from the calendar time, a thread
// per hardware thread, the principal-component start, the method's own
// iteration count, no map.
void default_options(embedder_options* options);

// Parses argv[1 ..]: 0 when the run goes on, 1 after --help (printed), 2
// after a refusal (one line on stderr); `options` is written only on 0.
int32_t parse_options(int argc, char** argv, embedder_options* options);
