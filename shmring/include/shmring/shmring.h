/* Plain C interface to a ring, over the same operations as TRingBuffer
 * (see shmring/ring_buffer.h for what each does). Errors are results: 0,
 * -1 or null; nothing is written by a refused call. */
#ifndef SHMRING_SHMRING_H
#define SHMRING_SHMRING_H

#include <stdint.h>

#include "shmring/platform.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct shmring_ring shmring_ring;

/* Attaches to or creates the ring; never null. shmring_is_open tells
 * whether it could be made or attached, shmring_open_error why not. */
shmring_ring* shmring_create(const char* name, unsigned int count, int record_size);
void shmring_destroy(shmring_ring* ring);
int shmring_is_open(const shmring_ring* ring);
const char* shmring_open_error(const shmring_ring* ring);
int shmring_record_size(const shmring_ring* ring);

void shmring_push(shmring_ring* ring, const char* bytes, int n);
int shmring_pop(shmring_ring* ring, char* buffer, int tail);
/* Records the tail lost to the writer lapping it since the last call for
 * that tail (see TRingBuffer::TakeLostRecords); the count starts again. */
uint64_t shmring_take_lost_records(shmring_ring* ring, int tail);
int shmring_have_data(shmring_ring* ring, int tail);
int shmring_acquire_tail(shmring_ring* ring);
int shmring_acquire_counter(shmring_ring* ring, int divider);
int shmring_release_tail(shmring_ring* ring, int tail);
void shmring_reset_tail(shmring_ring* ring, int tail);
void shmring_set_named_events(shmring_ring* ring);
void shmring_set_clock_events(shmring_ring* ring, uint32_t clock);
int shmring_set_user_data(shmring_ring* ring, const char* bytes, int n);
char* shmring_user_data_ptr(shmring_ring* ring);
shmring_handle shmring_event(shmring_ring* ring, int tail);
unsigned int shmring_position(shmring_ring* ring, int tail);
int shmring_datasize(shmring_ring* ring);
char* shmring_buffer_name(shmring_ring* ring);
char* shmring_version_number(void);
/* 1 if the backing file of ring `name` exists (the ring was made once). */
int shmring_exists(const char* name);
/* As InitEvent: open or create the named manual-reset event. */
shmring_handle shmring_init_event(const char* name);
/* Opens the event of tail `tail` (0..7) of ring `name`, for a process that
 * waits on a tail it has not taken itself in this attachment; null when it
 * cannot be opened. Close it with shmring_close_handle. */
shmring_handle shmring_open_tail_event(const char* name, int tail);

#ifdef __cplusplus
}
#endif

#endif
