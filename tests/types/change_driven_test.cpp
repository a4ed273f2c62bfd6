// The types the registration table marks change-driven: a run that is not the instance's first
// and finds none of its incoming links and parameters changed must change nothing, since the
// task passes leave the exec call out of such a run. Each marked type is built through the real
// loader with links into every input, parameters of every number and links from every output the
// block reference names (at least 1 to 8 of each, at most 40), its type data drawn at random
// from its layout, and driven through random changes of its
// sources. Before each check the test takes the changed bits its sources still hold, so that
// the run sees none; the run must then leave every output link (stores, seen and source cells),
// every state word and every changed bit as they were, whatever the clock says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/instance.h"
#include "engine/link.h"
#include "engine/loader.h"
#include "engine/module.h"
#include "engine/registry.h"
#include "tools/image_builder.h"
#include "types/block_reference.h"

namespace {

constexpr uint16_t driver_id = 1, tested_id = 2, sink_id = 3;
constexpr uint8_t code_passive = 0x15;
constexpr uint8_t pins = 8;        // at least this many of each, whatever the type names
constexpr uint8_t most_pins = 40;  // and at most this many, for the types with open-ended inputs

uint32_t float_bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

const uint32_t value_pool[] = {0u,
                               1u,
                               2u,
                               7u,
                               1000u,
                               0xFFFFFFFFu,
                               0x80000000u,
                               float_bits(1.5f),
                               float_bits(-2.5f),
                               float_bits(100.0f),
                               float_bits(0.0f)};
const uint16_t quality_pool[] = {0, 0, 0, 0, 0x1, 0x2, 0x8};

std::vector<imgb::field> random_type_data(uint8_t code, std::mt19937& rng) {
  std::vector<imgb::layout_field> layout;
  imgb::type_layout(code, layout);
  std::vector<imgb::field> data;
  for (const imgb::layout_field& f : layout) {
    switch (f.kind) {
      case imgb::layout_kind::u8: data.push_back(imgb::u8(static_cast<uint8_t>(rng() % 3))); break;
      case imgb::layout_kind::value_type: data.push_back(imgb::u8(static_cast<uint8_t>(rng() % 6))); break;
      case imgb::layout_kind::u16: data.push_back(imgb::u16(static_cast<uint16_t>(rng() % 200))); break;
      case imgb::layout_kind::u32: data.push_back(imgb::u32(rng() % 200)); break;
      case imgb::layout_kind::f32:
        data.push_back(imgb::f32(static_cast<float>(static_cast<int>(rng() % 41) - 20) / 2));
        break;
      case imgb::layout_kind::text: data.push_back(imgb::text("")); break;
      case imgb::layout_kind::blob16: data.push_back(imgb::u16(0)); break;
    }
  }
  return data;
}

value_cell random_cell(std::mt19937& rng) {
  value_cell c{};
  c.type = static_cast<uint8_t>(rng() % 4);
  c.quality = quality_pool[rng() % std::size(quality_pool)];
  c.value = value_pool[rng() % std::size(value_pool)];
  return c;
}

stored_value random_stored(std::mt19937& rng) {
  stored_value v{};
  v.type = static_cast<uint8_t>(rng() % 4);
  v.value = value_pool[rng() % std::size(value_pool)];
  return v;
}

// What a run may change.
struct snapshot {
  std::vector<uint64_t> outputs;  // per output link: stores, seen cell, source cell
  std::vector<uint32_t> words;
  std::vector<bool> changed;  // incoming links, then parameters
  bool operator==(const snapshot&) const = default;
};

snapshot take_snapshot(fb_instance* inst) {
  snapshot s;
  for (fb_iter it = fb_out_links_begin(inst); !fb_out_links_end(&it); it = fb_out_links_next(&it)) {
    fb_link* l = fb_iter_link(it);
    const value_cell seen = fb_link_seen(l), src = fb_link_src(l);
    s.outputs.push_back(fb_link_stores(l));
    s.outputs.push_back(value_pack(&seen));
    s.outputs.push_back(value_pack(&src));
  }
  for (uint8_t n = 1; n <= inst->word_count; ++n) s.words.push_back(fb_get_state_word(inst, n)->value);
  for (fb_iter it = fb_in_links_begin(inst); !fb_in_links_end(&it); it = fb_in_links_next(&it))
    s.changed.push_back(fb_link_is_changed(fb_iter_link(it)));
  for (unsigned i = 0; i < inst->param_count; ++i)
    s.changed.push_back((inst->params[i].flags.load() & fb_param_changed) != 0);
  return s;
}

void take_changed_bits(fb_instance* inst) {
  for (fb_iter it = fb_in_links_begin(inst); !fb_in_links_end(&it); it = fb_in_links_next(&it))
    fb_link_take_changed(fb_iter_link(it));
  for (unsigned i = 0; i < inst->param_count; ++i) fb_param_take_changed(&inst->params[i]);
}

TEST(ChangeDrivenTypes, RunWithoutAChangedSourceChangesNothing) {
  fb_types_clear();
  fb_register_all_types();
  std::vector<uint8_t> marked;
  for (fb_iter it = fb_types_begin(); !fb_types_end(&it); it = fb_types_next(&it)) {
    const fb_type_desc* d = fb_iter_type(it);
    if (fb_is_change_driven(d)) marked.push_back(static_cast<uint8_t>(d->type_code));
  }
  // The table marks the computing types that act only on a change (see types/register_all.cpp).
  EXPECT_GE(marked.size(), 30u);
  for (uint8_t code : marked) {
    SCOPED_TRACE(std::string("type 0x") + "0123456789abcdef"[code >> 4] + "0123456789abcdef"[code & 15]);
    // Every input, output and parameter the block reference names (at least 8 of each).
    const fbref::type_ref* ref = fbref::find_type(code);
    ASSERT_NE(ref, nullptr);
    auto pin_count = [](uint8_t named) { return std::clamp<uint8_t>(named, pins, most_pins); };
    const uint8_t ins = pin_count(fbref::last_input(*ref)), outs = pin_count(fbref::last_output(*ref)),
                  pars = pin_count(fbref::last_param(*ref));
    unsigned checks = 0;
    bool failed = false;
    for (uint32_t seed = 1; seed <= 40 && !failed; ++seed) {
      std::mt19937 rng(seed * 1000u + code);
      imgb::image img;
      img.target = imgb::target_info{};
      std::vector<imgb::link> links;
      uint16_t id = 1;
      for (uint8_t j = 1; j <= ins; ++j) links.push_back({id++, driver_id, j, tested_id, j});
      for (uint8_t k = 1; k <= outs; ++k) links.push_back({id++, tested_id, k, sink_id, k});
      std::vector<imgb::param> params;
      for (uint8_t n = 1; n <= pars; ++n) {
        const stored_value v = random_stored(rng);
        params.push_back(imgb::param{.id = n, .block = tested_id, .no = n, .type = v.type, .value = v.value});
      }
      img.blocks({{code_passive, 0, driver_id, 0, {}},
                  {code, 0, tested_id, 0, random_type_data(code, rng)},
                  {code_passive, 0, sink_id, 0, {}}})
          .links(links)
          .params(params);
      std::vector<uint8_t> bytes;
      std::string error;
      ASSERT_TRUE(img.build(bytes, error)) << error;
      ASSERT_EQ(fb_load_program(bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
      fb_instance* driver = fb_find_instance(driver_id, nullptr);
      fb_instance* tested = fb_find_instance(tested_id, nullptr);
      ASSERT_NE(driver, nullptr);
      ASSERT_NE(tested, nullptr);
      uint32_t now = 1000;
      for (uint8_t j = 1; j <= ins; ++j) {
        if (rng() % 2) {
          const value_cell c = random_cell(rng);
          fb_write_output(driver, j, &c);
        }
      }
      fb_exec_instance(tested, now);  // the first run
      for (int step = 0; step < 60; ++step) {
        now += 1 + rng() % 700;
        if (rng() % 3 == 0) {
          take_changed_bits(tested);
          const snapshot before = take_snapshot(tested);
          fb_exec_instance(tested, now);
          if (!(take_snapshot(tested) == before)) {
            ADD_FAILURE() << "the run changed something (seed " << seed << ", step " << step << ")";
            failed = true;
            break;
          }
          ++checks;
          continue;
        }
        for (unsigned n = 1 + rng() % 3; n > 0; --n) {
          const value_cell c = random_cell(rng);
          fb_write_output(driver, static_cast<uint8_t>(1 + rng() % ins), &c);
        }
        if (rng() % 4 == 0) {
          const stored_value v = random_stored(rng);
          fb_write_param(&tested->params[rng() % tested->param_count], &v);
        }
        fb_exec_instance(tested, now);
      }
      fb_reset_program();
    }
    if (!failed) {
      EXPECT_GT(checks, 500u);
    }
  }
  fb_types_clear();
}

}  // namespace
