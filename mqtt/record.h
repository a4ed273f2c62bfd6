// Bounded reading of a block record's type data (from byte 6) for the MQTT and JSON modules;
// private to mqtt/. Used only by create, on the start-up thread.
#pragma once

#include <cstdint>

#include "engine/module.h"

struct rec_reader {
  const uint8_t* rec;
  uint16_t len;
  uint16_t off = 6;

  bool u8(uint8_t* out) {
    if (off + 1u > len) return false;
    *out = rec[off++];
    return true;
  }
  bool u16(uint16_t* out) {
    if (off + 2u > len) return false;
    *out = static_cast<uint16_t>(rec[off] | rec[off + 1] << 8);
    off = static_cast<uint16_t>(off + 2);
    return true;
  }
  bool bytes(const uint8_t** out, uint16_t n) {
    if (off + static_cast<uint32_t>(n) > len) return false;
    *out = rec + off;
    off = static_cast<uint16_t>(off + n);
    return true;
  }
  bool text(const char** out) { return fb_record_text(rec, len, &off, out); }
};
