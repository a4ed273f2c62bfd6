// The helpers every block module uses to read sources, decide and write outputs.
#include "engine/module.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/loader.h"
#include "test_types.h"
#include "tools/image_builder.h"

namespace {

using namespace engine_test;

// Cells and stored values carry a float as its raw 32 bits, so expected floats are compared in
// that form: 1.0f becomes 0x3F800000. memcpy copies the bits without breaking the aliasing rules.
uint32_t fbits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// Driver probe 1 feeds probe 2 on inputs 1 and 2; probe 2 has parameters 1 (standing in for
// input 1, which is linked) and 3 (for input 3, which is not).
class Module : public ::testing::Test {
 protected:
  void SetUp() override {
    register_test_types();
    clear_logs();
    imgb::image img;
    img.blocks({imgb::block{probe_code, 0, 1, 100}, imgb::block{probe_code, 0, 2, 250}})
        .links({imgb::link{1, 1, 1, 2, 1}, imgb::link{2, 1, 2, 2, 2}})
        .params({imgb::param_float(1, 2, 1, 9.5f), imgb::param_int(2, 2, 3, -7)});
    // The image is kept in a fixture member, so its bytes outlive SetUp and last for the whole
    // test.
    bytes = img.bytes();
    ASSERT_EQ(fb_load_program(bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
    // Table order follows the image: entry 0 is block 1, entry 1 is block 2.
    drv = fb_get_instance_capacity()->entries[0];
    dut = fb_get_instance_capacity()->entries[1];
  }
  void TearDown() override {
    fb_reset_program();
    fb_types_clear();
  }
  std::vector<uint8_t> bytes;
  fb_instance* drv = nullptr;
  fb_instance* dut = nullptr;
};

TEST_F(Module, LinkGoesFirstAndLeavesTheParameterAlone) {
  // Both candidates for input 1 get a pending change with different values, so the result shows
  // which was read: the link gives 2, the parameter would give 1.
  fb_write_float(drv, 1, 2.75f, 0x2);
  fb_iter p;
  fb_find_param(&p, dut, 1);
  const stored_value nv{vt_float, fbits(1.0f)};
  fb_write_param(fb_iter_param(p), &nv);

  value_cell w;
  bool changed = false;
  ASSERT_TRUE(fb_read_operand(dut, 1, 1, vt_int, &w, &changed));
  EXPECT_TRUE(changed);
  EXPECT_EQ(w.type, vt_int);
  EXPECT_EQ(w.value, 2u);  // truncated toward zero
  EXPECT_EQ(w.quality, 0x2);
  // the parameter's changed bit is neither read nor cleared
  EXPECT_TRUE(fb_iter_param(p)->flags.load() & fb_param_changed);

  // input 3 has no link: parameter 2 (number 3) stands in, loaded with quality 0
  changed = false;
  // The stored int -7 is converted to the requested float. A parameter that was loaded but not
  // written since reports no change.
  ASSERT_TRUE(fb_read_operand(dut, 3, 3, vt_float, &w, &changed));
  EXPECT_FALSE(changed);
  EXPECT_EQ(w.value, fbits(-7.0f));
  EXPECT_EQ(w.quality, 0);
  // no source at all: the preset stays and nothing is reported present
  EXPECT_FALSE(fb_read_operand(dut, 4, 4, vt_uint, &w, &changed));
  // w still held the float -7.0 from the previous read, so the call itself resets the cell to a
  // zero of the requested type.
  EXPECT_EQ(w.type, vt_uint);
  EXPECT_EQ(w.value, 0u);
  EXPECT_FALSE(fb_source_present(fb_find_source(dut, 4, 0)));
  EXPECT_TRUE(fb_source_present(fb_find_source(dut, 0, 3)));
}

TEST_F(Module, ReadingClearsTheChangedBitOnce) {
  fb_write_float(drv, 2, 1.0f, 0);
  EXPECT_TRUE(fb_any_in_link_changed(dut));
  EXPECT_TRUE(fb_any_in_link_changed(dut));  // the change test clears nothing
  value_cell w{vt_float, 0, 0};
  // One source is looked up once and reused across later writes: it refers to the live link, not
  // to a snapshot of its value.
  fb_source s = fb_find_source(dut, 2, 0);
  EXPECT_TRUE(fb_read_source(s, &w));
  EXPECT_FALSE(fb_read_source(s, &w));
  // This covers both links, so it also shows that link 1 has no change pending after the load.
  EXPECT_FALSE(fb_any_in_link_changed(dut));
  // an unchanged write marks nothing
  fb_write_float(drv, 2, 1.0f, 0);
  EXPECT_FALSE(fb_any_in_link_changed(dut));
  // a bool read as float is 1.0; a float out of int range is clamped with q_out_of_range
  fb_write_bool(drv, 2, true, 0);
  // The output goes from float 1.0 to bool true. That counts as a change even though both read as
  // 1.0 here.
  EXPECT_TRUE(fb_read_source(s, &w));
  EXPECT_EQ(w.value, fbits(1.0f));
  fb_write_float(drv, 1, 3e9f, 0x4);
  value_cell i{vt_int, 0, 0};
  EXPECT_TRUE(fb_read_source(fb_find_source(dut, 1, 0), &i));
  EXPECT_EQ(i.value, 0x7FFFFFFFu);
  // The source's 0x4 is kept and the out-of-range bit 0x1 is added to it, giving 0x5.
  EXPECT_EQ(i.quality, 0x5);
}

TEST_F(Module, EvaluationRules) {
  struct Case {
    fb_eval_rule rule;
    bool first;
    bool changed;
    bool compute;
  };
  const Case cases[] = {
      {fb_on_change_or_first, true, false, true}, {fb_on_change_or_first, false, false, false},
      {fb_on_change_or_first, false, true, true}, {fb_on_change_only, true, false, false},
      {fb_on_change_only, false, true, true},     {fb_every_run, false, false, true},
      {fb_every_run, true, false, true},
  };
  for (const auto& c : cases) {
    fb_state_word* w = fb_get_state_word(dut, 1);
    // Word 1 is overwritten whole, so no case depends on the state the previous one left.
    w->value = c.first ? (fb_word1_enabled | fb_word1_first_cycle) : fb_word1_enabled;
    EXPECT_EQ(fb_first_run(dut), c.first);
    EXPECT_EQ(fb_should_compute(dut, c.rule, c.changed), c.compute) << int(c.rule) << c.first << c.changed;
  }
}

TEST_F(Module, TypeFlagsKeepTheEngineBits) {
  fb_set_type_flags(dut, 0xA5);
  EXPECT_EQ(fb_type_flags(dut), 0xA5);
  // Type flags occupy bits 8 to 15 of word 1, above the engine's own bits: 0xA5 is stored as
  // 0xA500.
  EXPECT_EQ(fb_get_state_word(dut, 1)->value, 0xA500u | fb_word1_enabled | fb_word1_first_cycle);
  fb_set_type_flags(dut, 0);
  EXPECT_EQ(fb_get_state_word(dut, 1)->value, fb_word1_enabled | fb_word1_first_cycle);
  fb_set_word_value(dut, 2, 77);
  EXPECT_EQ(fb_word_value(dut, 2), 77u);
  EXPECT_EQ(fb_word_value(dut, 3), 0u);  // no such word
}

TEST_F(Module, StepIsTheRootPeriodFirstThenTheElapsedTime) {
  // On the first run there is no earlier time to subtract, so the step is the block's period of
  // 250 and the 1000 passed in does not affect it.
  EXPECT_EQ(fb_step_ms(dut, 2, 1000), 250u);
  fb_exec_instance(dut, 1000);
  // The run above ended the first cycle, so the step is now measured from the time kept in word 2:
  // 1340 - 1000 = 340. The call then stores 1340 there for the next step.
  EXPECT_EQ(fb_step_ms(dut, 2, 1340), 340u);
  EXPECT_EQ(fb_word_value(dut, 2), 1340u);
}

TEST_F(Module, PoolReportsAndRefuses) {
  // Each record reserves 3 and 4 entries of the two shared tables, so three counted blocks ask for
  // 9 and 12. Code 0x43 is not this pool's: it neither adds to the count nor gets an allocation.
  fb_pool pool{0x42, sizeof(probe_inst), 3, 4};
  for (int i = 0; i < 3; ++i) fb_pool_count(&pool, 0x42);
  fb_pool_count(&pool, 0x43);
  uint16_t n = 0, w = 0, p = 0;
  fb_pool_alloc(&pool, 0x43, &n, &w, &p);
  EXPECT_EQ(n, 0);
  fb_pool_alloc(&pool, 0x42, &n, &w, &p);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(w, 9);
  EXPECT_EQ(p, 12);
  fb_reset_program();  // frees the pool and forgets its counts
  EXPECT_EQ(pool.records, nullptr);
  EXPECT_EQ(pool.count, 0u);
}

}  // namespace

namespace {

#pragma pack(push, 1)
// Packing leaves three bytes after the header with no tail padding, so records laid end to end by
// sizeof would put the second header off its alignment.
struct odd_record {
  fb_instance hdr;
  uint8_t a;
  uint8_t b;
  uint8_t c;
};
#pragma pack(pop)

// The type's callbacks are plain functions that receive no pool pointer, so the pool has to live
// at namespace scope.
fb_pool odd_pool{0x42, sizeof(odd_record), 1, 0};
void odd_count(uint8_t code) { fb_pool_count(&odd_pool, code); }
void odd_alloc(uint8_t code, uint16_t* i, uint16_t* w, uint16_t* p) {
  fb_pool_alloc(&odd_pool, code, i, w, p);
}

TEST(ModulePool, RecordsOfOddSizeKeepTheirHeadersAligned) {
  fb_pool& pool = odd_pool;
  static const fb_type_desc desc{0x42, nullptr, nullptr, odd_count, odd_alloc, nullptr, nullptr, 0};
  fb_types_clear();
  fb_register_type(&desc);
  // Order matters: the type is registered first so that counting reaches odd_count, and all blocks
  // are counted before the tables are allocated, because the count fixes the pool's size.
  for (int i = 0; i < 3; ++i) fb_count_block(0x42);
  ASSERT_EQ(fb_alloc_tables(), 0);
  // Laid out like a block in an image: code, task, 16-bit id 1, 16-bit period 0, then three
  // configuration bytes, as many as odd_record has after its header.
  const uint8_t rec[] = {0x42, 0, 1, 0, 0, 0, 7, 8, 9};
  for (int i = 0; i < 3; ++i) {
    odd_record* r = fb_pool_take<odd_record>(&pool, rec, sizeof rec, 3);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&r->hdr) % alignof(fb_instance), 0u) << i;
  }
  // The pool does not grow: it holds the three records counted, and a further take returns null.
  EXPECT_EQ(fb_pool_take<odd_record>(&pool, rec, sizeof rec, 3), nullptr);  // the 4th
  fb_reset_program();
  fb_types_clear();
}

}  // namespace
