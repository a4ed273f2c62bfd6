// A small project for block tests: blocks and links built into an image with the image
// builder and loaded by the real loader. Block 1 is a driver (passive block) whose outputs the
// test writes, block 2 a sink whose input links show what the blocks under test wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

#include "engine/instance.h"
#include "engine/link.h"
#include "engine/loader.h"
#include "engine/registry.h"
#include "tools/image_builder.h"

namespace mqtt_test {

constexpr uint16_t driver_id = 1;
constexpr uint16_t sink_id = 2;

struct project {
  std::vector<imgb::block> blocks{{0x15, 0, driver_id, 0, {}}, {0x15, 0, sink_id, 0, {}}};
  std::vector<imgb::link> links;
  std::vector<imgb::param> params;
  std::vector<uint8_t> image;
  bool loaded = false;

  void block(uint8_t type, uint16_t id, std::vector<imgb::field> data) {
    blocks.push_back({type, 0, id, 0, std::move(data)});
  }
  void link(uint16_t src, uint8_t out, uint16_t dst, uint8_t in) {
    links.push_back({static_cast<uint16_t>(links.size() + 1), src, out, dst, in, 0, 0});
  }
  bool load() {
    static bool registered = false;
    if (!registered) {
      fb_types_clear();
      fb_register_all_types();
      registered = true;
    }
    imgb::image img;
    img.target = imgb::target_info{};
    img.blocks(blocks).links(links);
    if (!params.empty()) img.params(params);
    std::string error;
    if (!img.build(image, error)) {
      ADD_FAILURE() << error;
      return false;
    }
    loaded = fb_load_program(image.data(), static_cast<uint32_t>(image.size())) == 0;
    return loaded;
  }
  ~project() {
    if (loaded) fb_reset_program();
  }
  fb_instance* get(uint16_t id) { return fb_find_instance(id, nullptr); }
  void set(uint8_t out, const value_cell& c) { fb_write_output(get(driver_id), out, &c); }
  // Every block once, in creation order.
  void run(uint32_t now) {
    const fb_instance_table* t = fb_get_instance_capacity();
    for (uint16_t i = 0; i < t->created; ++i) fb_exec_instance(t->entries[i], now);
  }
  fb_link* sink_link(uint8_t in) {
    fb_iter it;
    fb_find_in_link(&it, get(sink_id), in);
    return static_cast<fb_link*>(it.ptr);
  }
  // Puts a cell no block writes on sink input `in` (its changed bit cleared), so that any
  // write of the block shows as a change.
  void poke(uint8_t in) {
    value_cell c{0x7F, 0xFFFF, 0xA5A5A5A5u};
    fb_write_link(sink_link(in), &c);
    fb_link_take_changed(sink_link(in));
  }
  // The cell on sink input `in`, and whether it was written since the last look.
  value_cell seen(uint8_t in) { return fb_link_seen(sink_link(in)); }
  bool written(uint8_t in) { return fb_link_take_changed(sink_link(in)); }
};

inline float bits_float(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

}  // namespace mqtt_test
