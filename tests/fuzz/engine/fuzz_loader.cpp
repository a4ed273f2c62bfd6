// Feeds arbitrary bytes to the program loader as an image, then exercises what it built: every
// instance runs once, every link is written, forced and released, every parameter written.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/link.h"
#include "engine/loader.h"
#include "test_types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The initialiser of a static runs once per process, so the types are registered for the first
  // input and kept for all later ones.
  static bool registered = [] {
    engine_test::register_test_types();
    return true;
  }();
  (void)registered;
  if (size > (1u << 20)) return 0;
  // A copy of exactly the input's size lets a memory checker catch reads past its end. It has to
  // live until the reset below, since instances can hold pointers to their text.
  std::vector<uint8_t> image(data, data + size);
  if (fb_load_program(image.data(), static_cast<uint32_t>(image.size())) == 0) {
    const fb_instance_table* t = fb_get_instance_capacity();
    for (uint32_t i = 0; i < t->created; ++i) {
      fb_instance* inst = t->entries[i];
      fb_exec_instance(inst, 1000);
      (void)fb_is_due(2000, inst);
      (void)fb_root_period(inst);
      const value_cell v{vt_float, 0x3, 0x3F800000u};
      for (fb_iter it = fb_out_links_begin(inst); !fb_out_links_end(&it); it = fb_out_links_next(&it)) {
        fb_write_output(inst, fb_iter_link(it)->cfg.src_out, &v);
      }
      for (fb_iter it = fb_in_links_begin(inst); !fb_in_links_end(&it); it = fb_in_links_next(&it)) {
        (void)fb_link_take_changed(fb_iter_link(it));
      }
      for (fb_iter it = fb_params_begin(inst); !fb_params_end(&it); it = fb_params_next(&it)) {
        const stored_value sv{vt_int, 5};
        fb_write_param(fb_iter_param(it), &sv);
      }
    }
    const fb_link_table* lt = fb_get_link_table();
    for (uint32_t i = 0; i < lt->capacity; ++i) {
      fb_link* l = &lt->links[i];
      const stored_value sv{vt_uint, 7};
      // Operation 1 forces the link to the given value, and operation 2 further down releases it
      // and needs none.
      fb_force_link(l, 1, &sv);
      fb_set_link_options(l, 1, 0x8);
      fb_force_link(l, 2, nullptr);
      (void)fb_find_link_by_id(l->cfg.link_id);
    }
    uint32_t number = 0;
    const char* text = nullptr;
    // Walking the text with strlen reads every byte up to its terminator, so a missing one shows.
    if (fb_read_target(image.data(), static_cast<uint32_t>(image.size()), &number, &text) == 1) {
      (void)std::strlen(text);
    }
  }
  // Runs after a failed load too, so that nothing half built reaches the next input, and before
  // the image is freed.
  fb_reset_program();
  return 0;
}
