#include "engine/instance.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "test_types.h"

namespace {

using namespace engine_test;

std::vector<uint8_t> record(uint8_t type, uint16_t id, uint16_t period, std::vector<uint8_t> data = {},
                            uint8_t task = 0) {
  std::vector<uint8_t> r = {type,
                            task,
                            static_cast<uint8_t>(id),
                            static_cast<uint8_t>(id >> 8),
                            static_cast<uint8_t>(period),
                            static_cast<uint8_t>(period >> 8)};
  for (uint8_t d : data) r.push_back(d);
  return r;
}

// Counts the records, allocates the tables and creates them, as the loader's passes do, with
// parents given explicitly (index into the list, -1 for none).
struct built {
  // Filled completely before the first instance is created, so the data pointers handed to
  // fb_create_instance stay put.
  std::vector<std::vector<uint8_t>> records;
  std::vector<fb_instance*> insts;
};

built build(std::vector<std::pair<std::vector<uint8_t>, int>> list) {
  built b;
  for (auto& [r, parent] : list) {
    fb_count_block(r[0]);
    b.records.push_back(r);
  }
  EXPECT_EQ(fb_alloc_tables(), 0);
  for (size_t i = 0; i < list.size(); ++i) {
    fb_instance* parent = list[i].second >= 0 ? b.insts[list[i].second] : nullptr;
    b.insts.push_back(
        fb_create_instance(b.records[i].data(), static_cast<uint16_t>(b.records[i].size()), parent));
  }
  return b;
}

class Instances : public ::testing::Test {
 protected:
  void SetUp() override {
    register_test_types();
    fb_reset_program();
    clear_logs();
  }
  void TearDown() override {
    // The program goes before the types, as its instances point at the registered descriptors.
    fb_reset_program();
    fb_types_clear();
  }
};

TEST_F(Instances, InitFillsHeaderAndWordOne) {
  built b = build({{record(probe_code, 0x1234, 250, {}, 3), -1}});
  fb_instance* inst = b.insts[0];
  ASSERT_NE(inst, nullptr);
  EXPECT_EQ(inst->desc, fb_find_type(probe_code));
  EXPECT_EQ(inst->task, 3);
  EXPECT_EQ(inst->block_id, 0x1234);
  EXPECT_EQ(inst->period, 250);
  EXPECT_EQ(inst->last_exec, 0u);
  ASSERT_EQ(inst->word_count, 2);  // word 1 and the probe's own word 2
  EXPECT_EQ(fb_get_state_word(inst, 1)->value, fb_word1_enabled | fb_word1_first_cycle);
  EXPECT_EQ(fb_get_state_word(inst, 1)->owner, inst);
  EXPECT_EQ(fb_get_state_word(inst, 2)->index, 2);
  // Words are numbered from 1, so with two words both 3 and 0 lie outside the range and give null.
  EXPECT_EQ(fb_get_state_word(inst, 3), nullptr);
  EXPECT_EQ(fb_get_state_word(inst, 0), nullptr);
  EXPECT_EQ(fb_block_header_size(), 6);
}

TEST_F(Instances, StateWordsNeverPassThePool) {
  // Two probes reserve 2 words each: the pool holds exactly 4.
  built b = build({{record(probe_code, 1, 0), -1}, {record(probe_code, 2, 0), -1}});
  ASSERT_NE(b.insts[1], nullptr);
  EXPECT_FALSE(fb_add_state_word(b.insts[1], 3));  // pool used up
  EXPECT_FALSE(fb_add_state_word(b.insts[1], 5));  // skips a word
  EXPECT_EQ(b.insts[1]->word_count, 2);
  // The first instance's words are not followed by free entries either.
  EXPECT_FALSE(fb_add_state_word(b.insts[0], 3));
}

TEST_F(Instances, IsDueTable) {
  struct Case {
    const char* what;
    uint16_t period;
    uint32_t last;
    uint32_t now;
    bool enabled;
    bool due;
  };
  // The wrap cases count modulo 0xFFFFFFFF: from 0xFFFFFFFE the clock steps to 0, so now 3 is 4 ms
  // later. Period 4 is therefore due and period 5 is not; a plain 32-bit subtraction would give 5
  // and make both due.
  const Case cases[] = {
      {"period 0 always due", 0, 500, 500, true, true},
      {"999 of 1000 ms", 1000, 1, 1000, true, false},
      {"1000 of 1000 ms", 1000, 1, 1001, true, true},
      {"first test measures from 0", 100, 0, 100, true, true},
      {"across the clock wrap (period 0xFFFFFFFF)", 4, 0xFFFFFFFE, 3, true, true},
      {"across the clock wrap, one short", 5, 0xFFFFFFFE, 3, true, false},
      {"across the wrap, too early", 10, 0xFFFFFFFE, 3, true, false},
      {"disabled never due", 0, 0, 100000, false, false},
  };
  for (const auto& c : cases) {
    // Each case counts and allocates its own single probe, so the previous case's tables have to
    // go first.
    fb_reset_program();
    built b = build({{record(probe_code, 1, c.period), -1}});
    fb_instance* inst = b.insts[0];
    inst->last_exec = c.last;
    if (!c.enabled) fb_get_state_word(inst, 1)->value &= ~fb_word1_enabled;
    EXPECT_EQ(fb_is_due(c.now, inst), c.due) << c.what;
  }
}

TEST_F(Instances, ExecEndsFirstCycleOnlyForEnabled) {
  built b = build({{record(probe_code, 1, 0), -1}, {record(probe_code, 2, 0), -1}});
  // Only the enabled bit is cleared, so this block still carries its first-cycle bit. The run must
  // leave that bit set for a later enable, although the call is logged and last_exec is stamped as
  // for an enabled block.
  fb_get_state_word(b.insts[1], 1)->value &= ~fb_word1_enabled;
  fb_exec_instance(b.insts[0], 77);
  fb_exec_instance(b.insts[1], 78);
  EXPECT_EQ(fb_get_state_word(b.insts[0], 1)->value, fb_word1_enabled);
  EXPECT_EQ(fb_get_state_word(b.insts[1], 1)->value, fb_word1_first_cycle);
  EXPECT_EQ(b.insts[0]->last_exec, 77u);
  EXPECT_EQ(b.insts[1]->last_exec, 78u);
  ASSERT_EQ(exec_log().size(), 2u);
  EXPECT_EQ(exec_log()[0].block_id, 1);
  EXPECT_EQ(exec_log()[0].now, 77u);
}

TEST_F(Instances, ParentsScopeTheFinds) {
  // composite 5 (period 40) > composite 6 > probe 1; probe 1 also at top level; probe 2 in 5.
  built b = build({
      {record(probe_code, 1, 10, {}, 2), -1},
      {record(composite_code, 5, 40, {1}, 2), -1},
      {record(composite_code, 6, 7, {2}), 1},
      {record(probe_code, 1, 3), 2},
      {record(probe_code, 2, 3), 1},
  });
  for (fb_instance* i : b.insts) ASSERT_NE(i, nullptr);
  fb_instance *top1 = b.insts[0], *c5 = b.insts[1], *c6 = b.insts[2], *deep1 = b.insts[3], *p2 = b.insts[4];
  EXPECT_EQ(fb_find_instance(1, nullptr), top1);
  EXPECT_EQ(fb_find_instance(1, c6), deep1);
  EXPECT_EQ(fb_find_instance(1, c5), nullptr);
  EXPECT_EQ(fb_find_instance(2, nullptr), nullptr);
  EXPECT_EQ(fb_find_instance(2, c5), p2);
  // Children take their parent's task; first children are recorded in the composites.
  EXPECT_EQ(deep1->task, 2);
  EXPECT_EQ(reinterpret_cast<fb_composite_head*>(c5)->first_child, c6);
  EXPECT_EQ(reinterpret_cast<fb_composite_head*>(c6)->first_child, deep1);
  EXPECT_EQ(fb_root_period(deep1), 40);
  EXPECT_EQ(fb_root_period(top1), 10);

  fb_iter it;
  fb_find_instance_by_id(&it, 1, 0);
  EXPECT_EQ(fb_iter_instance(it), top1);
  fb_find_instance_by_id(&it, 2, 0);  // any parent, a child too
  EXPECT_EQ(fb_iter_instance(it), p2);
  EXPECT_EQ(it.index, 4);
  fb_find_instance_by_id(&it, 1, 6);  // only children of composites with id 6
  EXPECT_EQ(fb_iter_instance(it), deep1);
  fb_find_instance_by_id(&it, 2, 6);
  EXPECT_EQ(it.ptr, nullptr);
  EXPECT_TRUE(fb_instances_end(&it));

  EXPECT_EQ(fb_find_instance_index(c6), 2);
  EXPECT_EQ(fb_find_instance_index(nullptr), -1);
  std::vector<fb_instance*> walked;
  for (fb_iter i = fb_instances_begin(); !fb_instances_end(&i); i = fb_instances_next(&i))
    walked.push_back(fb_iter_instance(i));
  EXPECT_EQ(walked, b.insts);
}

TEST_F(Instances, CreateRefusesBeyondTheCountedAndShortRecords) {
  fb_count_block(probe_code);
  fb_count_block(cfg_probe_code);
  ASSERT_EQ(fb_alloc_tables(), 0);
  auto r1 = record(probe_code, 1, 0);
  auto r2 = record(probe_code, 2, 0);
  auto short_cfg = record(cfg_probe_code, 3, 0);  // lacks its type data byte
  auto cfg = record(cfg_probe_code, 4, 0, {9});
  auto unknown = record(0x99, 5, 0);
  EXPECT_NE(fb_create_instance(r1.data(), 6, nullptr), nullptr);
  // The slot counted for the other type is still free here, but it does not serve a probe.
  EXPECT_EQ(fb_create_instance(r2.data(), 6, nullptr), nullptr);  // pool holds the one counted
  // The refusal must not use up the slot, because the complete record of the same type still has
  // to fit below.
  EXPECT_EQ(fb_create_instance(short_cfg.data(), 6, nullptr), nullptr);
  EXPECT_EQ(fb_create_instance(unknown.data(), 6, nullptr), nullptr);
  EXPECT_EQ(fb_create_instance(r1.data(), 5, nullptr), nullptr);  // shorter than the head
  fb_instance* c = fb_create_instance(cfg.data(), 7, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(reinterpret_cast<probe_inst*>(c)->cfg, 9);
  // Refused records are not counted as created.
  EXPECT_EQ(fb_get_instance_capacity()->created, 2);
}

TEST_F(Instances, FlexChunksAreSeparate) {
  built b = build({{record(probe_code, 1, 0), -1}});
  // Taken after the build, so that only the two chunks below add to it: at least 16 + 32 = 48
  // bytes.
  const uint32_t before = flex_mem_total();
  flex_chunk* a = flex_mem_alloc(b.insts[0], 16);
  flex_chunk* c = flex_mem_alloc(b.insts[0], 32);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(a->data, c->data);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(a->data[i], 0);
  // Fills the second chunk to the end; an overlap would show up in the first one, which was zero
  // on allocation.
  std::memset(c->data, 0xAB, 32);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(a->data[i], 0);
  EXPECT_EQ(a->owner, b.insts[0]);
  EXPECT_EQ(c->size, 32u);
  EXPECT_GE(flex_mem_total(), before + 48);
  flex_mem_touched(c);
}

}  // namespace
