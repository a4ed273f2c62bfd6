// The block test bench: image building, loading and running (see harness.h).
#include "blocks/harness.h"

namespace blockbench {

namespace {

// Builds a three-block program in memory, loads it and runs just the block in the middle. A
// passive driver supplies the inputs through its outputs, and a passive sink gives the tested
// outputs links on which they can be observed. Play ties it together: per step it sets inputs and
// parameters, runs the block at the given clock value, then checks the change bits and cells on
// the links.
constexpr uint16_t driver_id = 1, dut_id = 2, sink_id = 3;
constexpr uint8_t code_passive = 0x15;

// Returns the first link that leaves the given output, or null if there is none.
fb_link* out_link_of(fb_instance* inst, uint8_t out) {
  for (fb_iter it = fb_out_links_begin(inst); !fb_out_links_end(&it); it = fb_out_links_next(&it)) {
    fb_link* l = fb_iter_link(it);
    if (l->cfg.src_out == out) return l;
  }
  return nullptr;
}

}  // namespace

void register_types() {
  // The type table is shared by the whole process, so it is cleared and filled once, before the
  // first image is loaded.
  static bool done = false;
  if (done) return;
  fb_types_clear();
  fb_register_all_types();
  done = true;
}

bench::bench(const config& cfg) : outputs_(cfg.outputs), inputs_(cfg.inputs.size()) {
  register_types();
  imgb::image img;
  img.target = imgb::target_info{};
  imgb::block driver{code_passive, 0, driver_id, 0, {}};
  imgb::block tested{cfg.type, 0, dut_id, cfg.period, cfg.data};
  // Kept apart from the data so that a test can give a record a size that does not match its
  // contents.
  tested.size = cfg.size;
  imgb::block sink{code_passive, 0, sink_id, 0, {}};
  std::vector<imgb::link> links;
  uint16_t link_id = 1;
  for (size_t j = 0; j < cfg.inputs.size(); ++j) {
    const input& in = cfg.inputs[j];
    // The driver output is the position in the list, not the input number: with inputs 1, 4 and 5,
    // set(2, ...) reaches in 4.
    links.push_back({link_id++, driver_id, uint8_t(j + 1), dut_id, in.dst_in, in.options, in.mask});
  }
  for (uint8_t k = 1; k <= cfg.outputs; ++k) links.push_back({link_id++, dut_id, k, sink_id, k, 0, 0});
  std::vector<imgb::param> params = cfg.params;
  // Overwrites whatever block number the test put into its parameters.
  for (auto& p : params) p.block = dut_id;
  img.blocks({driver, tested, sink}).links(links);
  if (!params.empty()) img.params(params);
  std::string error;
  if (!img.build(image_, error)) {
    ADD_FAILURE() << "image build failed: " << error;
    return;
  }
  // A refused image is no test failure here, unlike a failed build; loaded stays false and the
  // caller decides.
  if (fb_load_program(image_.data(), static_cast<uint32_t>(image_.size())) != 0) return;
  driver_ = fb_find_instance(driver_id, nullptr);
  dut = fb_find_instance(dut_id, nullptr);
  sink_ = fb_find_instance(sink_id, nullptr);
  loaded = driver_ && dut && sink_;
}

// The body runs before the members are destroyed, so the program is reset while image_ still
// exists. The call names no bench, so two benches must not be alive at once.
bench::~bench() { fb_reset_program(); }

void bench::set(int j, const value_cell& c) {
  if (loaded) fb_write_output(driver_, static_cast<uint8_t>(j), &c);
}

void bench::param(uint8_t no, const stored_value& v) {
  if (!loaded) return;
  fb_iter it{};
  fb_find_param(&it, dut, no);
  fb_param* p = fb_iter_param(it);
  if (!p) {
    ADD_FAILURE() << "no parameter " << int(no);
    return;
  }
  fb_write_param(p, &v);
}

std::optional<stored_value> bench::param_in_image(uint8_t no) const {
  if (!loaded) return std::nullopt;
  fb_iter it{};
  fb_find_param(&it, dut, no);
  fb_param* p = fb_iter_param(it);
  if (!p) return std::nullopt;
  // Decodes the value from the parameter's configuration bytes, where it starts at offset 5.
  return stored_value_decode(p->cfg_bytes + 5);
}

void bench::run(uint32_t now) {
  if (!loaded) return;
  // Marks the output links before the run, so a cell the block did not write shows up as the
  // sentinel.
  const value_cell s = sentinel();
  for (uint8_t k = 1; k <= outputs_; ++k) {
    if (fb_link* l = out_link(k)) {
      fb_write_link(l, &s);
      // Must follow the write above: the change bit then comes from the block alone, even if it
      // writes the same value again.
      fb_link_take_changed(l);
    }
  }
  fb_exec_instance(dut, now);
}

fb_link* bench::out_link(uint8_t out) const { return loaded ? out_link_of(dut, out) : nullptr; }
fb_link* bench::in_link(int j) const {
  return loaded ? out_link_of(driver_, static_cast<uint8_t>(j)) : nullptr;
}

bool bench::written(uint8_t out) const {
  fb_link* l = out_link(out);
  return l && (fb_link_flags(l) & fb_link_changed) != 0;
}

value_cell bench::out(uint8_t out) const {
  fb_link* l = out_link(out);
  return l ? fb_link_seen(l) : sentinel();
}

bool bench::in_changed(int j) const {
  fb_link* l = in_link(j);
  return l && (fb_link_flags(l) & fb_link_changed) != 0;
}

uint32_t bench::word(uint8_t n) const {
  if (!loaded) return 0;
  fb_state_word* w = fb_get_state_word(dut, n);
  // A missing state word also reads as 0, whereas poke_word fails the test for it.
  return w ? w->value : 0;
}

void bench::poke_word(uint8_t n, uint32_t value) {
  fb_state_word* w = loaded ? fb_get_state_word(dut, n) : nullptr;
  ASSERT_NE(w, nullptr) << "no state word " << int(n);
  fb_set_state_word(w, value);
}

void check(const bench& b, const expect& e) {
  SCOPED_TRACE(testing::Message() << "output " << int(e.out));
  ASSERT_TRUE(b.observed(e.out)) << "output " << int(e.out) << " is not linked in the bench";
  bool w = b.written(e.out);
  if (!e.written) {
    EXPECT_FALSE(w) << "written: " << describe(b.out(e.out));
    return;
  }
  ASSERT_TRUE(w) << "not written; expected " << describe(e.cell);
  value_cell got = b.out(e.out);
  // A negative tolerance asks for an exact match of type, quality and value bits. Comparing bits
  // lets an expected NaN match and tells 0.0 from -0.0.
  if (e.tol >= 0.0f) {
    EXPECT_EQ(got.type, e.cell.type) << describe(got);
    EXPECT_EQ(got.quality, e.cell.quality) << describe(got);
    EXPECT_NEAR(bitsf(got.value), bitsf(e.cell.value), e.tol) << describe(got);
    return;
  }
  EXPECT_TRUE(got.type == e.cell.type && got.quality == e.cell.quality && got.value == e.cell.value)
      << "got " << describe(got) << ", expected " << describe(e.cell);
}

void play(const config& cfg, const std::vector<step>& steps) {
  // One bench serves all steps, so block state and earlier inputs carry over between them.
  bench b(cfg);
  ASSERT_TRUE(b.loaded) << "bench image did not load";
  for (size_t i = 0; i < steps.size(); ++i) {
    const step& s = steps[i];
    SCOPED_TRACE(testing::Message() << "step " << i << " at " << s.now << " ms");
    for (const auto& [j, c] : s.set) b.set(j, c);
    for (const auto& [no, v] : s.params) b.param(no, v);
    b.run(s.now);
    for (const auto& e : s.expected) check(b, e);
    // Looked at after the run: a bit that is still set means the block did not take that input.
    for (const auto& [j, on] : s.in_changed)
      EXPECT_EQ(b.in_changed(j), on) << "changed bit of input link " << j;
  }
}

}  // namespace blockbench
