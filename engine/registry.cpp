// The block-type registry (registry.h): one descriptor per type code, filled at start-up.
#include "engine/registry.h"

namespace {

struct type_registry {
  const fb_type_desc* entries[fb_registry_capacity];
  uint8_t count;
};

type_registry registry;

}  // namespace

void fb_register_type(const fb_type_desc* desc) {
  if (desc == nullptr || registry.count >= fb_registry_capacity) return;
  registry.entries[registry.count++] = desc;
}

fb_iter fb_types_begin() {
  if (registry.count == 0) return fb_iter{nullptr, 0};
  return fb_iter{const_cast<fb_type_desc*>(registry.entries[0]), 0};
}

bool fb_types_end(const fb_iter* it) { return it->ptr == nullptr || it->index >= registry.count; }

fb_iter fb_types_next(const fb_iter* it) {
  const unsigned next = it->index + 1u;
  // Past the last entry the pointer becomes NULL, which fb_types_end takes as the end.
  if (next >= registry.count) return fb_iter{nullptr, 0};
  return fb_iter{const_cast<fb_type_desc*>(registry.entries[next]), static_cast<uint16_t>(next)};
}

uint8_t fb_types_count() { return registry.count; }

const fb_type_desc* fb_find_type(uint8_t code) {
  for (unsigned i = 0; i < registry.count; ++i) {
    // Higher bits are ignored, so a type_code of 0x105 matches code 5.
    if ((registry.entries[i]->type_code & 0xFF) == code) return registry.entries[i];
  }
  return nullptr;
}

void fb_types_clear() { registry.count = 0; }

int fb_get_target(const char** identifier, uint32_t* version, uint16_t* revision) {
  if (identifier != nullptr) *identifier = "VALDERPLANE";
  if (version != nullptr) *version = 0x10002;
  if (revision != nullptr) *revision = 1;
  return 0;
}
