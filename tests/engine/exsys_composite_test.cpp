// Composite blocks with their terminals, nested composites and the cycle-time block, built
// with the image builder and loaded by the real loader; exec driven with an explicit now.
#include "exsys_support.h"

using namespace exsys_test;

namespace {

imgb::block typed(uint8_t code, uint16_t id, uint8_t byte6, uint16_t period = 100) {
  imgb::block b;
  b.type = code;
  b.id = id;
  b.period = period;
  b.data = {imgb::u8(byte6)};
  return b;
}

class composite : public engine_fixture {
 protected:
  void SetUp() override {
    engine_fixture::SetUp();
    // Definition 1: input 1 straight to output 2; input 2 through probe 12 to output 1 (and,
    // unread, to probe 12's input 2 by link 24).
    imgb::composite_def d1(1);
    d1.blocks({typed(fb_composite_in_code, 10, 1), typed(fb_composite_in_code, 11, 2), probe(12, 0, 0),
               typed(fb_composite_out_code, 13, 1), typed(fb_composite_out_code, 14, 2)});
    d1.links(
        {link(21, 10, 1, 14, 1), link(22, 11, 1, 12, 1), link(23, 12, 1, 13, 1), link(24, 11, 1, 12, 2)});
    // Definition 2: a composite of type 1 inside, fed from input 1 into its input 2.
    imgb::composite_def d2(2);
    d2.blocks({typed(fb_composite_in_code, 30, 1), typed(fb_composite_code, 32, 1),
               typed(fb_composite_out_code, 34, 1)});
    d2.links({link(31, 30, 1, 32, 2), link(33, 32, 1, 34, 1)});

    // Definition 3: a cycle-time block inside, to output 1.
    imgb::composite_def d3(3);
    d3.blocks({typed(fb_cycle_time_code, 50, 0, 7), typed(fb_composite_out_code, 51, 1)});
    d3.links({link(52, 50, 1, 51, 1)});

    imgb::image img;
    img.library({d1, d2, d3});
    img.blocks({task_block(1, 100), probe(3, 0, 60000), probe(4, 0, 60000), typed(fb_composite_code, 5, 1),
                typed(fb_composite_code, 8, 1), typed(fb_composite_code, 9, 2), probe(6, 0, 60000),
                typed(fb_cycle_time_code, 40, 0), typed(fb_composite_out_code, 41, 1),
                typed(fb_composite_code, 12, 3, 250)});
    img.links({link(1, 3, 1, 5, 1), link(2, 4, 1, 5, 2), link(3, 5, 1, 6, 1), link(4, 5, 2, 6, 2),
               link(5, 3, 1, 5, 3), link(6, 3, 1, 8, 2), link(7, 8, 1, 6, 3), link(8, 4, 1, 9, 1),
               link(9, 9, 1, 6, 4), link(10, 40, 1, 6, 5), link(11, 3, 1, 41, 1), link(12, 12, 1, 6, 6)});
    load(img);
  }
  void put(uint16_t link_id, int32_t v) {
    const value_cell c = value_make_int(v, 0);
    fb_write_link(link_of(link_id), &c);
  }
  void exec(uint16_t id, uint32_t now = 1000) { fb_exec_instance(top(id), now); }
  fb_link* inner_link(uint16_t composite_id, uint16_t src_id, uint16_t link_id) {
    fb_instance* src = fb_find_instance(src_id, top(composite_id));
    if (src == nullptr) return nullptr;
    for (fb_iter it = fb_out_links_begin(src); !fb_out_links_end(&it); it = fb_out_links_next(&it))
      if (fb_iter_link(it)->cfg.link_id == link_id) return fb_iter_link(it);
    return nullptr;
  }
};

TEST_F(composite, InputReachesOnlyTheTerminalOfItsNumber) {
  put(2, 40);
  exec(5);
  EXPECT_EQ(seen_int(3), 41);                                 // input 2 -> probe 12 -> output 1
  EXPECT_EQ(fb_link_flags(link_of(4)) & fb_link_changed, 0);  // input 1 never written: nothing on output 2
  put(1, 7);
  put(5, 99);  // composite input 3 has no terminal
  exec(5);
  EXPECT_EQ(seen_int(4), 7);
  for (uint16_t id : {1, 2, 5}) EXPECT_EQ(fb_link_flags(link_of(id)) & fb_link_changed, 0) << id;
  EXPECT_EQ(seen_int(7), 0);  // the other composite of the same type is untouched
  EXPECT_EQ(fb_link_flags(link_of(7)) & fb_link_changed, 0);
}

TEST_F(composite, UnchangedInputSetsNoChangedBitInside) {
  fb_link* l24 = inner_link(5, 11, 24);
  ASSERT_NE(l24, nullptr);
  put(2, 40);
  exec(5);
  EXPECT_TRUE(fb_link_take_changed(l24));
  exec(5);  // the terminal is written again with the same value
  EXPECT_FALSE(fb_link_take_changed(l24));
  put(2, 41);
  exec(5);
  EXPECT_TRUE(fb_link_take_changed(l24));
}

TEST_F(composite, OutputTerminalPassesOnlyChanges) {
  put(2, 40);
  exec(5);
  ASSERT_EQ(seen_int(3), 41);
  put(3, 99);  // stands for another value on the composite's output link
  exec(5);     // probe 12 writes 41 again: unchanged, nothing passed on
  EXPECT_EQ(seen_int(3), 99);
  put(2, 50);
  exec(5);
  EXPECT_EQ(seen_int(3), 51);
}

TEST_F(composite, NestedCompositeRunsInTheSamePass) {
  put(8, 100);
  exec(9);
  EXPECT_EQ(seen_int(9), 101);
}

TEST_F(composite, TwoCompositesOfOneTypeHaveSeparateChildren) {
  fb_instance* c5 = top(5);
  fb_instance* c8 = top(8);
  fb_instance* p5 = fb_find_instance(12, c5);
  fb_instance* p8 = fb_find_instance(12, c8);
  ASSERT_NE(p5, nullptr);
  ASSERT_NE(p8, nullptr);
  EXPECT_NE(p5, p8);
  EXPECT_EQ(p5->task, c5->task);
  put(6, 70);
  exec(8);
  EXPECT_EQ(seen_int(7), 71);
  EXPECT_EQ(fb_link_flags(link_of(3)) & fb_link_changed, 0);
}

TEST_F(composite, CycleTimeGivesTheRootPeriodFirstThenTheMeasuredTime) {
  exec(40, 1000);
  fb_link* l = link_of(10);
  value_cell c = fb_link_seen(l);
  EXPECT_EQ(c.type, vt_float);
  EXPECT_EQ(value_as_float(&c), 100.0f);
  exec(40, 1130);
  c = fb_link_seen(l);
  EXPECT_EQ(value_as_float(&c), 130.0f);
  EXPECT_EQ(c.quality, 0);
}

TEST_F(composite, CycleTimeInsideACompositeStartsFromTheTopLevelPeriod) {
  exec(12, 1000);
  value_cell c = fb_link_seen(link_of(12));
  EXPECT_EQ(value_as_float(&c), 250.0f);  // the composite's period, not the child's own 7
  exec(12, 1300);
  c = fb_link_seen(link_of(12));
  EXPECT_EQ(value_as_float(&c), 300.0f);
}

TEST_F(composite, OutputTerminalOutsideAnyCompositeDoesNothing) {
  put(11, 5);
  exec(41);  // no parent to write to: nothing is read or written
  EXPECT_NE(fb_link_flags(link_of(11)) & fb_link_changed, 0);
  EXPECT_EQ(fb_composite_type_byte(top(41)), 1);
  EXPECT_EQ(fb_composite_type_byte(top(5)), 1);
  EXPECT_EQ(fb_composite_type_byte(top(9)), 2);
}

}  // namespace
