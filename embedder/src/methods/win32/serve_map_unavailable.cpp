// Serving a map in the Windows build: the ring library is not linked there,
// so the option is refused with one line.
#include "methods/serve_map.h"

emb_status serve_map(const embedder_options&) {
    return failure(emb_error::bad_input,
                   "Error: --serve-map is not available in the Windows build; use the Linux "
                   "program.\n");
}
