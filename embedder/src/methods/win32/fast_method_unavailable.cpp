// The fast method in the Windows build: its FFT library is not part of the
// Windows cross tree, so the program refuses the method with one line (the
// exact method and every other routine are the same as on Linux).
#include "methods/methods.h"

emb_status embed_fast(double*, int32_t*, double*, double*, int32_t, int32_t, int32_t, int32_t,
                      int32_t, double, uint32_t, int32_t, int32_t, const std::function<void()>&) {
    return failure(emb_error::bad_input,
                   "Error: the fast method is not available in the Windows build; "
                   "use the exact method or the Linux program.\n");
}
