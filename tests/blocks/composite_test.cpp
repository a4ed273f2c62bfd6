// Blocks inside a composite block take the period of their top-level ancestor as their
// sampling interval (their own period is 0 here): the first step of the continuous-control
// blocks and the window of the moving average.
#include "blocks/harness.h"

using namespace blockbench;

namespace {

constexpr uint16_t composite_id = 10, driver_id = 1, block_id = 2, sink_id = 3;

// A top-level composite (period 200 ms) whose definition holds driver -> block -> sink.
struct composite_bench {
  std::vector<uint8_t> image;
  fb_instance* driver = nullptr;
  fb_instance* block = nullptr;
  fb_link* out = nullptr;

  composite_bench(uint8_t code, std::vector<imgb::field> data, std::vector<imgb::param> params) {
    register_types();
    imgb::composite_def def(1);
    def.blocks(
        {{0x15, 0, driver_id, 0, {}}, {code, 0, block_id, 0, std::move(data)}, {0x15, 0, sink_id, 0, {}}});
    def.links({{1, driver_id, 1, block_id, 1, 0, 0}, {2, block_id, 1, sink_id, 1, 0, 0}});
    for (auto& p : params) p.block = block_id;
    if (!params.empty()) def.params(params);
    imgb::image img;
    img.target = imgb::target_info{};
    img.library({def}).blocks({imgb::composite_block(composite_id, 1, 0, 200)});
    std::string error;
    if (!img.build(image, error) || fb_load_program(image.data(), uint32_t(image.size())) != 0) return;
    fb_instance* comp = fb_find_instance(composite_id, nullptr);
    if (!comp) return;
    driver = fb_find_instance(driver_id, comp);
    block = fb_find_instance(block_id, comp);
    if (block) {
      fb_iter it = fb_out_links_begin(block);
      out = fb_out_links_end(&it) ? nullptr : fb_iter_link(it);
    }
  }
  ~composite_bench() { fb_reset_program(); }

  value_cell run(uint32_t now, float x) {
    value_cell c = F(x);
    fb_write_output(driver, 1, &c);
    fb_exec_instance(block, now);
    return fb_link_seen(out);
  }
};

TEST(CompositeChildren, UseTheTopLevelPeriod) {
  struct cc {
    const char* name;
    uint8_t code;
    std::vector<imgb::field> data;
    std::vector<imgb::param> params;
    std::vector<float> x;
    std::vector<float> y;
  };
  const std::vector<cc> cases = {
      // First step 200 ms with T = 200: y = K x at once (with the block's own period 0: y = 0).
      {"first-order lag",
       0x1f,
       {},
       {imgb::param_float(1, 0, 1, 1.0f), imgb::param_uint(2, 0, 2, 200)},
       {4.0f},
       {4.0f}},
      {"integrator",
       0x1d,
       {},
       {imgb::param_float(1, 0, 1, -9.0f), imgb::param_float(2, 0, 2, 9.0f), imgb::param_uint(3, 0, 3, 400)},
       {4.0f},
       {2.0f}},
      // W = 400 ms over 200 ms gives a window of 2 samples (with period 0 it would be 1).
      {"moving average",
       0x1b,
       {imgb::u8(0)},
       {imgb::param_float(1, 0, 1, 400.0f)},
       {2.0f, 4.0f, 8.0f},
       {2.0f, 3.0f, 6.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    composite_bench b(c.code, c.data, c.params);
    ASSERT_NE(b.block, nullptr);
    ASSERT_NE(b.out, nullptr);
    ASSERT_NE(b.driver, nullptr);
    EXPECT_EQ(fb_root_period(b.block), 200);
    for (size_t i = 0; i < c.x.size(); ++i) {
      value_cell y = b.run(uint32_t(1000 + 200 * i), c.x[i]);
      EXPECT_EQ(y.type, vt_float);
      EXPECT_EQ(bitsf(y.value), c.y[i]) << "run " << i;
    }
  }
}

}  // namespace
