// Two small containers: bytebuf, a growable byte buffer with a read position (frames built or
// collected), and list, a growable array of entries that own a private copy of their data or
// only point at it. Neither locks: their owners guard them. Allocation failures and sizes that
// would overflow are refused and leave the container as it was.
#pragma once

#include <cstdint>

struct bytebuf {
  uint32_t heap;      // 1: the record itself came from bytebuf_new
  uint8_t* data;      // storage, or NULL
  uint32_t capacity;  // bytes in the storage
  uint32_t length;    // end of the valid bytes
  uint32_t read_pos;  // start of the unread bytes; read_pos <= length <= capacity
};

bytebuf* bytebuf_init(bytebuf* b, uint32_t n);  // n valid (uninitialised) bytes
bytebuf* bytebuf_new(uint32_t n);
void bytebuf_free(bytebuf* b);
int bytebuf_set(bytebuf* b, const uint8_t* src, uint32_t n);     // exactly n bytes; 1 or 0
int bytebuf_append(bytebuf* b, const uint8_t* src, uint32_t n);  // after the unread bytes
uint8_t* bytebuf_data(bytebuf* b, uint32_t* count);              // first unread byte
// Marks n unread bytes as read (at most the unread count); returns the bytes consumed.
uint32_t bytebuf_consume(bytebuf* b, uint32_t n);

struct list_entry {
  void* data;
  uint32_t owned;  // 0: the caller's pointer; > 0: the list's private copy of that many bytes
};

struct list {
  uint32_t heap;         // 1: allocated by list_create, released by list_destroy
  uint32_t header_size;  // 40
  void* block;           // the header itself
  uint32_t grow_by;      // entries added when full; 0: cannot grow
  uint32_t capacity_bytes;
  uint32_t capacity;  // entries
  uint32_t count;     // entries 0 .. count-1 are valid, in insertion order
  list_entry* entries;
};

list* list_create(uint32_t n, uint32_t grow_by);
void* list_get(list* l, uint32_t i, uint32_t* owned);
// i < count replaces, i == count appends when there is room; -1 otherwise (also on a full list).
int32_t list_set(list* l, uint32_t i, void* data, uint32_t size);
int32_t list_append(list* l, void* data, uint32_t size);
int list_remove(list* l, uint32_t i);
void list_clear(list* l);
// len > 0: compares len bytes at data + offset (entries whose owned copy is shorter than
// offset + len are skipped); len 0: compares the data pointer with key.
int32_t list_find(list* l, const void* key, uint32_t len, uint32_t offset, uint32_t start);
uint32_t list_count(list* l);
void list_destroy(list** cell);
