// The byte buffer and the list (bytebuf.h): growth, appends and reads within the held length,
// and the list's entries that own a copy of their data or point at it.
#include "platform/bytebuf.h"

#include <cstdlib>
#include <cstring>

// Holds with 8-byte pointers: two 4-byte fields, a pointer, four 4-byte fields and a pointer make
// 8 + 8 + 16 + 8. A target with 4-byte pointers fails to compile here.
static_assert(sizeof(list) == 40, "the list header is 40 bytes");
static_assert(sizeof(list_entry) == 16);

namespace {

bool inside(const bytebuf* b, const uint8_t* p) {
  return b->data && p >= b->data && p < b->data + b->capacity;
}

}  // namespace

// ---- byte buffer ----

bytebuf* bytebuf_init(bytebuf* b, uint32_t n) {
  if (!b) return nullptr;
  b->heap = 0;
  b->data = n ? static_cast<uint8_t*>(std::malloc(n)) : nullptr;
  if (!b->data) n = 0;
  b->capacity = n;
  b->length = n;
  b->read_pos = 0;
  return b;
}

bytebuf* bytebuf_new(uint32_t n) {
  auto* b = static_cast<bytebuf*>(std::malloc(sizeof(bytebuf)));
  if (!b) return nullptr;
  bytebuf_init(b, n);
  b->heap = 1;
  return b;
}

void bytebuf_free(bytebuf* b) {
  if (!b) return;
  std::free(b->data);
  b->data = nullptr;
  b->capacity = b->length = b->read_pos = 0;
  if (b->heap) std::free(b);
}

int bytebuf_set(bytebuf* b, const uint8_t* src, uint32_t n) {
  if (!b) return 0;
  if (b->capacity < n) {
    auto* block = static_cast<uint8_t*>(std::malloc(n));
    if (!block) return 0;
    // The source may lie in the old block: copy before releasing it.
    if (src) std::memcpy(block, src, n);
    std::free(b->data);
    b->data = block;
    b->capacity = n;
  } else if (src && n) {
    std::memmove(b->data, src, n);
  }
  b->length = n;
  b->read_pos = 0;
  return 1;
}

int bytebuf_append(bytebuf* b, const uint8_t* src, uint32_t n) {
  if (!b) return 0;
  uint32_t unread = b->length - b->read_pos;
  if (n > UINT32_MAX - unread) return 0;  // the size would wrap
  // Bytes appended from the buffer's own block would move under the copy: take them first.
  uint8_t* own_copy = nullptr;
  if (src && n && inside(b, src)) {
    own_copy = static_cast<uint8_t*>(std::malloc(n));
    if (!own_copy) return 0;
    std::memcpy(own_copy, src, n);
    src = own_copy;
  }
  if (b->capacity - unread < n) {
    auto* block = static_cast<uint8_t*>(std::malloc(size_t(unread) + n));
    if (!block) {
      std::free(own_copy);
      return 0;
    }
    if (unread) std::memcpy(block, b->data + b->read_pos, unread);
    std::free(b->data);
    b->data = block;
    b->capacity = unread + n;
  } else if (unread && b->read_pos) {
    std::memmove(b->data, b->data + b->read_pos, unread);
  }
  b->length = unread;
  if (src && n) std::memcpy(b->data + b->length, src, n);
  b->length += n;
  b->read_pos = 0;
  std::free(own_copy);
  return 1;
}

uint8_t* bytebuf_data(bytebuf* b, uint32_t* count) {
  if (!b) {
    if (count) *count = 0;
    return nullptr;
  }
  if (count) *count = b->length - b->read_pos;
  return b->data ? b->data + b->read_pos : nullptr;
}

uint32_t bytebuf_consume(bytebuf* b, uint32_t n) {
  if (!b) return 0;
  uint32_t unread = b->length - b->read_pos;
  if (n > unread) n = unread;
  b->read_pos += n;
  return n;
}

// ---- list ----

list* list_create(uint32_t n, uint32_t grow_by) {
  if (n > UINT32_MAX / sizeof(list_entry)) return nullptr;
  auto* l = static_cast<list*>(std::malloc(sizeof(list)));
  if (!l) return nullptr;
  l->entries = nullptr;
  if (n) {
    l->entries = static_cast<list_entry*>(std::calloc(n, sizeof(list_entry)));
    if (!l->entries) {
      std::free(l);
      return nullptr;
    }
  }
  l->heap = 1;
  l->header_size = sizeof(list);
  l->block = l;
  l->grow_by = grow_by;
  l->capacity = n;
  l->capacity_bytes = uint32_t(n * sizeof(list_entry));
  l->count = 0;
  return l;
}

void* list_get(list* l, uint32_t i, uint32_t* owned) {
  if (!l || i >= l->count) return nullptr;
  if (owned) *owned = l->entries[i].owned;
  return l->entries[i].data;
}

int32_t list_set(list* l, uint32_t i, void* data, uint32_t size) {
  if (!l || i > l->count || i > uint32_t(INT32_MAX)) return -1;
  if (i == l->count && l->count >= l->capacity) return -1;  // no room: never write past the array
  void* stored = data;
  if (size > 0) {
    stored = std::malloc(size);
    if (!stored) return -1;
    if (data)
      std::memcpy(stored, data, size);
    else
      std::memset(stored, 0, size);
  }
  list_entry& e = l->entries[i];
  if (i < l->count && e.owned) std::free(e.data);
  e.data = stored;
  e.owned = size;
  if (i == l->count) ++l->count;
  return int32_t(i);
}

int32_t list_append(list* l, void* data, uint32_t size) {
  if (!l) return -1;
  if (l->count == l->capacity) {
    if (l->grow_by == 0) return -1;
    uint64_t cap = uint64_t(l->capacity) + l->grow_by;
    if (cap * sizeof(list_entry) > UINT32_MAX) return -1;
    auto* grown = static_cast<list_entry*>(std::malloc(size_t(cap) * sizeof(list_entry)));
    if (!grown) return -1;
    if (l->count) std::memcpy(grown, l->entries, l->count * sizeof(list_entry));
    std::memset(grown + l->capacity, 0, size_t(cap - l->capacity) * sizeof(list_entry));
    std::free(l->entries);
    l->entries = grown;
    l->capacity = uint32_t(cap);
    l->capacity_bytes = uint32_t(cap * sizeof(list_entry));
  }
  return list_set(l, l->count, data, size);
}

int list_remove(list* l, uint32_t i) {
  if (!l || i >= l->count) return 0;
  if (l->entries[i].owned) std::free(l->entries[i].data);
  uint32_t after = l->count - i - 1;
  if (after) std::memmove(l->entries + i, l->entries + i + 1, after * sizeof(list_entry));
  l->entries[l->count - 1] = list_entry{nullptr, 0};
  --l->count;
  return 1;
}

void list_clear(list* l) {
  if (!l) return;
  while (l->count) list_remove(l, l->count - 1);
}

int32_t list_find(list* l, const void* key, uint32_t len, uint32_t offset, uint32_t start) {
  if (!l) return -1;
  for (uint32_t i = start; i < l->count && i <= uint32_t(INT32_MAX); ++i) {
    const list_entry& e = l->entries[i];
    if (len == 0) {
      if (e.data == key) return int32_t(i);
      continue;
    }
    if (!e.data || !key) continue;
    // An owned copy shorter than the compared range is no match (and is not read past).
    if (e.owned && uint64_t(offset) + len > e.owned) continue;
    if (std::memcmp(static_cast<const uint8_t*>(e.data) + offset, key, len) == 0) {
      return int32_t(i);
    }
  }
  return -1;
}

uint32_t list_count(list* l) { return l ? l->count : 0; }

void list_destroy(list** cell) {
  if (!cell || !*cell) return;
  list* l = *cell;
  *cell = nullptr;
  list_clear(l);
  std::free(l->entries);
  l->entries = nullptr;
  if (l->heap) std::free(l->block);
}
