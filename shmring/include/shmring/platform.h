/* Named kernel objects as the ring libraries see them: handles, waits and
 * manual-reset events, shaped like the Win32 operations the ring was
 * designed around. Callers (the listener library, tools) only ever hold a
 * `shmring_handle`; the platform's own types stay inside the backend. */
#ifndef SHMRING_PLATFORM_H
#define SHMRING_PLATFORM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct shmring_object* shmring_handle;

/* Results of shmring_wait, numbered as on Win32. */
enum {
    SHMRING_WAIT_OBJECT_0 = 0x0,   /* the object was signalled / the mutex obtained */
    SHMRING_WAIT_ABANDONED = 0x80, /* mutex obtained; its previous holder died */
    SHMRING_WAIT_TIMEOUT = 0x102,  /* the time-out passed first */
    SHMRING_WAIT_FAILED = -1       /* null or unusable handle */
};
#define SHMRING_INFINITE 0xFFFFFFFFu

/* Waits until the event is signalled or the mutex is obtained, at most
 * timeout_ms milliseconds (SHMRING_INFINITE: without limit; 0: test only). */
int shmring_wait(shmring_handle h, uint32_t timeout_ms);
/* Manual-reset events: 1 on success, 0 for a null or non-event handle. */
int shmring_set_event(shmring_handle h);
int shmring_reset_event(shmring_handle h);
/* Gives up the processor for ms milliseconds (0: yield). */
void shmring_sleep(uint32_t ms);
/* Closes a handle (for example one returned by InitEvent); null is ignored. */
void shmring_close_handle(shmring_handle h);
/* Why the last call of this thread that opens a named object and reports
 * failure only as null or 0 (InitEvent, shmring_init_event,
 * shmring_open_tail_event, AcquireTail and AcquireCounter when the tail's
 * event cannot be opened) failed, with the OS error; "" until one fails.
 * Valid until the thread's next such call. Like errno, a success leaves it. */
const char* shmring_last_error(void);

#ifdef __cplusplus
}
#endif

#endif
