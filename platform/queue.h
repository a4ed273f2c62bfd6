// The bounded blocking FIFO: ExSys task messages (fixed form), socket receive data and events,
// the serial send slot, Modbus request queues (variable form: each entry owns a data block).
// Any number of producer and consumer threads; the queue's own mutex guards it and is taken
// after every lock of the caller, which a notifier can release as soon as it is held (on every
// path, early refusals included). Closing wakes every blocked caller (they return 0); the
// memory goes at least 100 ms later and only once no caller is still inside, released by the
// one thread "ThreadFinishQueue" that serves every closed queue of the process, whatever the
// rate of closes.
#pragma once

#include "platform/thread.h"

#include <cstdint>

struct queue;

constexpr uint32_t queue_wait_forever = 0xFFFFFFFFu;

queue* queue_create(uint32_t n, uint32_t element_size);        // variable form
queue* queue_create_fixed(uint32_t n, uint32_t element_size);  // fixed form

// 1 when added, 0 on time-out, close, refusal (variable form with len 0) or no memory.
// A NULL element leaves the entry's element bytes zero.
int queue_put(queue* q, const void* data, uint32_t len, const void* element, uint32_t ms, const notifier* n);
// Removes the oldest entry: its data length (variable) or the element size (fixed); 0 on
// time-out or close. Variable form with buf and len given: when the data is longer than *len
// nothing is removed, *len is set to the needed length and that length is returned. With a
// NULL buf the entry is removed without copying (no size check).
uint32_t queue_get(queue* q, void* buf, void* element, uint32_t* len, uint32_t ms, const notifier* n);
// The data blocks read as one byte stream (variable form only): waits once, then copies what
// is there, up to n bytes; a block partly read keeps its rest for the next read.
uint32_t queue_read_stream(queue* q, uint8_t* buf, uint32_t n, uint32_t ms, const notifier* nt);
// Waits like queue_get and copies the oldest entry without removing it. Variable form: when
// the data is longer than *len nothing is copied, 0 returned and *len set to 0.
uint32_t queue_peek_wait(queue* q, void* buf, void* element, uint32_t* len, uint32_t ms);
// Without waiting: 0 when empty; variable form: the data length, a pointer to the data (valid
// until the entry is removed; safe with one consumer) and a copy of the element.
uint32_t queue_peek(queue* q, uint8_t** data, void* element);
uint32_t queue_count(queue* q);
int queue_is_full(queue* q);
// Removes every entry, releasing the data blocks: empty, not-full signalled.
void queue_flush(queue* q);
// Closes the queue in the cell and clears the cell; the finisher thread releases it later
// (started by the first close; when it cannot be started, the close releases the queue itself
// after the delay).
void queue_close(queue** cell);
void queue_destroy(queue* q);
int queue_put_fixed(queue* q, const void* element, uint32_t ms);
int queue_get_fixed(queue* q, void* element, uint32_t ms);
// Returns once every closed queue's memory is released (checks every 10 ms).
void queue_wait_finishers();
// Closed queues whose memory is not released yet (for tests and the serial port close).
uint32_t queue_pending_finishers();
