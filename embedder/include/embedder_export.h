/* How libembedder marks its named routines (EMB_API). The library's own build
 * defines the macro (exported from the shared library, or from the Windows
 * program); callers need nothing. */
#ifndef EMBEDDER_EXPORT_H
#define EMBEDDER_EXPORT_H

#ifndef EMB_API
#define EMB_API
#endif

#endif /* EMBEDDER_EXPORT_H */
