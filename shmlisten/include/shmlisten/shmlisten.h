/* Plain C interface to the listener (see shmlisten/listener.h). */
#ifndef SHMLISTEN_SHMLISTEN_H
#define SHMLISTEN_SHMLISTEN_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct shmlisten_handle shmlisten_handle;
typedef void (*shmlisten_callback)(char* bytes, int length);
typedef void (*shmlisten_method)(void* context, char* bytes, int length);

/* Start a listener; size before count. Null when the ring cannot be used. */
shmlisten_handle* shmlisten_init(const char* name, shmlisten_callback callback, int size, int count,
                                 int priority);
/* The same, calling function(context, bytes, length) for every record. */
shmlisten_handle* shmlisten_init_method(const char* name, void* context, shmlisten_method function,
                                        int size, int count, int priority);
void shmlisten_free(shmlisten_handle* handle);
int shmlisten_last_burst(const shmlisten_handle* handle);
int shmlisten_tail(const shmlisten_handle* handle);

#ifdef __cplusplus
}
#endif

#endif
