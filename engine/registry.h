// Block-type registry: one static descriptor per block type code, registered once at start-up
// (fb_register_all_types, before any other thread runs) and read-only afterwards; the loader and
// the instance functions find a type only through it. No lock: nothing changes it after start-up.
// Also the engine's iterator record and the runtime's own target identification.
#pragma once

#include <cstdint>

struct fb_instance;

// The engine's iterator: the current element and its index in the sequence. Returned by value
// by every begin and next operation of the engine (types, instances, links, parameters).
struct fb_iter {
  void* ptr;
  uint16_t index;
};

// One record per type code; fields in this order, each one machine word.
struct fb_type_desc {
  uint64_t type_code;  // only the low byte is compared with byte 0 of a block record
  void (*exec)(fb_instance* inst, uint32_t now_ms);
  // NULL unless byte 0 of the record is one of the module's codes; record_length is the length
  // of the block record, checked by the module against its type's fields.
  fb_instance* (*create)(const uint8_t* record, uint16_t record_length);
  void (*count)(uint8_t type_code);
  void (*alloc)(uint8_t type_code, uint16_t* instances, uint16_t* state_words, uint16_t* params);
  // Asked of the destination's type when a link is added; false drops the link. May be NULL.
  bool (*link_accept)(fb_instance* src, uint8_t src_out, fb_instance* dst, uint8_t dst_in);
  // True: this output carries structure, not a value, and is never reported. May be NULL.
  bool (*pin_filter)(fb_instance* inst, uint8_t out_pin);
  uint64_t reserved;  // always 0
};
static_assert(sizeof(fb_type_desc) == 64);

constexpr unsigned fb_registry_capacity = 100;

// Appends desc; a registration beyond the 100th is refused.
void fb_register_type(const fb_type_desc* desc);
fb_iter fb_types_begin();
bool fb_types_end(const fb_iter* it);
fb_iter fb_types_next(const fb_iter* it);
inline const fb_type_desc* fb_iter_type(const fb_iter& it) {
  return static_cast<const fb_type_desc*>(it.ptr);
}
uint8_t fb_types_count();

// The first registered descriptor whose low code byte equals code, or NULL.
const fb_type_desc* fb_find_type(uint8_t code);

// Registers every block module of the program in its fixed order. Defined by the registration
// table in types/register_all.cpp, above the module libraries; the engine never calls it.
void fb_register_all_types();

// Empties the registry. Only tests and fuzz targets that build their own registries use it.
void fb_types_clear();

// The runtime's own target: "VALDERPLANE", 0x10002, revision 1; returns 0.
int fb_get_target(const char** identifier, uint32_t* version, uint16_t* revision);
