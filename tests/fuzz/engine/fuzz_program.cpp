// Feeds arbitrary bytes as an image to the loader with the program's real block types
// registered, then runs every computing block a few times: no type may read past its record
// or misbehave on the type data, links and parameters that an image can hold.
#include <cstdint>
#include <vector>

#include "engine/link.h"
#include "engine/loader.h"
#include "loader_seeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool registered = [] {
    fb_register_all_types();
    return true;
  }();
  (void)registered;
  if (size > (1u << 20)) return 0;
  std::vector<uint8_t> image(data, data + size);
  if (fb_load_program(image.data(), static_cast<uint32_t>(image.size())) == 0) {
    const fb_instance_table* t = fb_get_instance_capacity();
    const uint32_t times[] = {0, 100, 50, 0xFFFFFFF0u, 5000};
    for (uint32_t now : times) {
      for (uint32_t i = 0; i < t->created; ++i) {
        fb_instance* inst = t->entries[i];
        const uint8_t code = inst->desc != nullptr ? static_cast<uint8_t>(inst->desc->type_code) : 0;
        // The computing types and the composite types (which run their children).
        if (engine_test::is_library_code(code) || code == 0x67 || code == 0x65 || code == 0x66 ||
            code == 0x79) {
          fb_exec_instance(inst, now);
        }
      }
    }
  }
  fb_reset_program();
  return 0;
}
