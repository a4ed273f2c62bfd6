/*
 * Drives single links and parameters through the calls that write, force, re-option and report
 * them, then checks what the destination sees, which flags are up and which record bytes changed.
 * link_fixture wires two instances and one link together, so a value passes from a write through
 * invert and mask into the seen cell while the source cell keeps it raw. The hooks, the dirty flag
 * and the callback variables are global: the Links fixture resets the common ones and the tests
 * set the rest per row. Flags stay up until taken, so tests clear them before the step they
 * measure.
 */
#include "engine/link.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The bits are copied, not cast, because reading a float through a uint32_t pointer is undefined
// behaviour. Cells hold a float as its bit pattern, so 2.0f is expected as 0x40000000 and compared
// exactly, without a tolerance.
uint32_t fbits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// The trace hook reads this whenever it is called, so a test switches tracing by assigning it and
// need not install the hooks again.
bool tracing = false;
bool is_tracing() { return tracing; }

// One call of the cross-task hook. The cell is held by value because the hook gets only a pointer,
// and the target of that pointer need not outlive the call.
struct cross_call {
  uint8_t task;
  fb_link* link;
  value_cell cell;
};
std::vector<cross_call> cross_calls;
void record_cross(uint8_t task, fb_link* link, const value_cell* cell) {
  cross_calls.push_back({task, link, *cell});
}

// One link between two free-standing instances, its record in `bytes`.
struct link_fixture {
  uint8_t bytes[fb_link_cfg_bytes] = {};
  fb_instance src{};
  fb_instance dst{};
  fb_link link{};

  // The members point at one another (src.out_links at link, link.source at src), so a fixture is
  // handed on by reference; a copy would still point into the first object.
  link_fixture(uint8_t options, uint16_t mask) {
    const fb_link_cfg cfg{7, 1, 1, 2, 1, options, mask};
    // The config is encoded first and then decoded from the same bytes, so link.cfg and the record
    // agree at the start. Tests of options compare the record afterwards.
    fb_link_cfg_encode(&cfg, bytes);
    src.block_id = 1;
    dst.block_id = 2;
    link.cfg_bytes = bytes;
    link.cfg = fb_link_cfg_decode(bytes);
    link.source = &src;
    link.dest = &dst;
    src.out_links = &link;
    src.out_count = 1;
  }
  value_cell seen() const { return fb_link_seen(&link); }
  uint8_t flags() const { return fb_link_flags(&link); }
  // The changed bit is kept in the seen word; the destination's own call clears it.
  void clear_flags(uint8_t bits) {
    if (bits & fb_link_changed) fb_link_take_changed(&link);
    // The operator ~ promotes to int, so the cast brings the mask back to the width of the flags.
    // Bits not named in the argument, such as the forced bit, survive.
    link.flags.fetch_and(static_cast<uint8_t>(~bits));
  }
};

class Links : public ::testing::Test {
 protected:
  void SetUp() override {
    tracing = false;
    cross_calls.clear();
    // With no cross-task hook, a write to an instance of another task goes straight to the link.
    // Only WriteOutputHandsOtherTasksToTheHook installs one, and this line takes it out again for
    // the next test.
    fb_set_hooks(nullptr, is_tracing);
    cfg_set_dirty(0);
  }
  void TearDown() override { fb_set_hooks(nullptr, nullptr); }
};

// Each row gets a fresh link whose seen cell is preset, then a single write. Change is judged
// after invert and mask: a bool 0 with invert on becomes 1, and since 1 was already seen, no flag
// goes up. Type and quality count as much as the value, so int 5 followed by uint 5 is a change.
TEST_F(Links, WriteAppliesInvertMaskAndChangeDetection) {
  struct Case {
    const char* what;
    uint8_t options;
    uint16_t mask;
    bool trace;
    value_cell before;  // seen cell before the write (changed bit cleared)
    value_cell write;
    value_cell seen;
    uint8_t flags;
  };
  const Case cases[] = {
      {"plain write changes",
       0,
       0,
       false,
       {0, 0, 0},
       {vt_float, 0, fbits(2.0f)},
       {vt_float, 0, fbits(2.0f)},
       fb_link_changed},
      {"same cell: no change", 0, 0, true, {vt_int, 0, 5}, {vt_int, 0, 5}, {vt_int, 0, 5}, 0},
      {"type alone differs", 0, 0, false, {vt_int, 0, 5}, {vt_uint, 0, 5}, {vt_uint, 0, 5}, fb_link_changed},
      {"quality alone differs",
       0,
       0,
       false,
       {vt_int, 0, 5},
       {vt_int, 0x2, 5},
       {vt_int, 0x2, 5},
       fb_link_changed},
      {"mask 0x2 turns 0x3 into 0x1",
       0,
       0x2,
       false,
       {0, 0, 0},
       {vt_float, 0x3, 0},
       {vt_float, 0x1, 0},
       fb_link_changed},
      {"masked difference is no change", 0, 0x2, false, {vt_int, 0, 1}, {vt_int, 0x2, 1}, {vt_int, 0, 1}, 0},
      {"invert bool false", 1, 0, false, {vt_bool, 0, 1}, {vt_bool, 0, 0}, {vt_bool, 0, 1}, 0},
      {"invert bool true", 1, 0, false, {vt_bool, 0, 1}, {vt_bool, 0, 1}, {vt_bool, 0, 0}, fb_link_changed},
      {"invert int",
       1,
       0,
       false,
       {0, 0, 0},
       {vt_int, 0, 5},
       {vt_int, 0, static_cast<uint32_t>(-5)},
       fb_link_changed},
      {"trace on adds report",
       0,
       0,
       true,
       {0, 0, 0},
       {vt_int, 0, 9},
       {vt_int, 0, 9},
       fb_link_changed | fb_link_report},
  };
  for (const auto& c : cases) {
    link_fixture f(c.options, c.mask);
    // Stored directly and not through a write, so the preset raises no flag and the source cell
    // stays untouched. Any flag found below comes from the one write under test.
    f.link.seen_cell.store(value_pack(&c.before));
    tracing = c.trace;
    fb_write_link(&f.link, &c.write);
    const value_cell seen = f.seen();
    EXPECT_TRUE(value_equal(&seen, &c.seen)) << c.what;
    // The whole flag byte is compared, so a stray bit fails too. The row that writes the same cell
    // with tracing on expects 0: tracing alone reports nothing, a change is needed as well.
    EXPECT_EQ(f.flags(), c.flags) << c.what;
    // The source cell holds what was written before invert and mask. In the invert int row the
    // destination sees -5 while this is still 5, which is what lets a later option change or
    // release work out the seen value anew.
    const value_cell src = fb_link_src(&f.link);
    EXPECT_TRUE(value_equal(&src, &c.write)) << c.what;
  }
}

// The first write differs from the zeroed cell and sets the changed bit; taking it clears it. The
// second write carries the same cell, so the bit must stay down and the consumer isn't woken twice
// for one value.
TEST_F(Links, ConsumerThatClearedSeesNoSecondChange) {
  link_fixture f(0, 0);
  const value_cell v{vt_float, 0, fbits(1.0f)};
  fb_write_link(&f.link, &v);
  EXPECT_TRUE(fb_link_take_changed(&f.link));
  fb_write_link(&f.link, &v);
  EXPECT_FALSE(fb_link_take_changed(&f.link));
}

// A sequence of operations on one link and what the destination sees after each.
enum op_kind { op_write, op_force, op_release, op_options };
// A row fills only the fields its op uses and leaves the others zero or empty. The options and
// mask of a release row are therefore ignored, and the link keeps those it had.
struct Step {
  op_kind op;
  value_cell cell;     // op_write
  stored_value value;  // op_force
  uint8_t options;     // op_options
  uint16_t mask;       // op_options
  value_cell seen;
  bool changed;
  bool forced;
};

// Steps run on one link without a reset, so each row depends on the ones before it. The step index
// goes into the messages because a single test runs several rows.
void run_steps(const char* name, link_fixture& f, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    // Only the changed bit is dropped between steps, so s.changed speaks of this step alone. The
    // forced bit has to carry over, since it lasts from the force to the release.
    f.clear_flags(fb_link_changed);
    switch (s.op) {
      case op_write: fb_write_link(&f.link, &s.cell); break;
      // The second argument selects the action: 1 forces the given value, 2 releases the link and
      // needs no value.
      case op_force: fb_force_link(&f.link, 1, &s.value); break;
      case op_release: fb_force_link(&f.link, 2, nullptr); break;
      case op_options: fb_set_link_options(&f.link, s.options, s.mask); break;
    }
    const value_cell seen = f.seen();
    EXPECT_EQ(seen.type, s.seen.type) << name << " step " << i;
    EXPECT_EQ(seen.quality, s.seen.quality) << name << " step " << i;
    EXPECT_EQ(seen.value, s.seen.value) << name << " step " << i;
    EXPECT_EQ((f.flags() & fb_link_changed) != 0, s.changed) << name << " step " << i;
    EXPECT_EQ((f.flags() & fb_link_forced) != 0, s.forced) << name << " step " << i;
  }
}

// f2 is written while the link is forced and shows up only at the release. That proves the source
// cell went on being updated: the seen cell goes from -1.0 with 0x8 to 2.5 with 0x2, which also
// counts as a change.
TEST_F(Links, ForceHoldsTheValueUntilRelease) {
  link_fixture f(0, 0);
  const value_cell f1{vt_float, 0, fbits(1.5f)};
  const value_cell f2{vt_float, 0x2, fbits(2.5f)};
  run_steps("force float", f,
            {
                {op_write, f1, {}, 0, 0, f1, true, false},
                // the stored int 7 is loaded as the seen type: 7.0 with the override bit
                {op_force, {}, {vt_int, 7}, 0, 0, {vt_float, 0x8, fbits(7.0f)}, true, true},
                // source writes change only src_cell
                {op_write, f2, {}, 0, 0, {vt_float, 0x8, fbits(7.0f)}, false, true},
                // a second force replaces the forced value
                {op_force, {}, {vt_float, fbits(-1.0f)}, 0, 0, {vt_float, 0x8, fbits(-1.0f)}, true, true},
                // release puts the source's last value back
                {op_release, {}, {}, 0, 0, f2, true, false},
                // release when not forced changes nothing
                {op_release, {}, {}, 0, 0, f2, false, false},
            });
}

// The link has seen an int, so the float 1e10 must become one. It lies above 2147483647 and is
// clamped to 0x7FFFFFFF, and the quality 0x9 is the override bit 0x8 together with 0x1 for the
// clamping.
TEST_F(Links, ForceOfOutOfRangeValueAddsBothBits) {
  link_fixture f(0, 0);
  const value_cell i1{vt_int, 0, 1};
  run_steps("force clamp", f,
            {
                {op_write, i1, {}, 0, 0, i1, true, false},
                {op_force, {}, {vt_float, fbits(1e10f)}, 0, 0, {vt_int, 0x9, 0x7FFFFFFFu}, true, true},
            });
  // A NULL value does nothing at all.
  f.clear_flags(fb_link_changed);
  // The changed bit was cleared just before, so equality with the forced bit alone shows that a
  // null value neither changes nor releases the link.
  fb_force_link(&f.link, 1, nullptr);
  EXPECT_EQ(f.flags(), fb_link_forced);
}

// The mask hides the override bit from the destination without losing it: going from mask 0x8 to
// 0x0 turns quality 0 into 0x8 again. Invert set while forced leaves the held value alone and acts
// at the release, where the source's 1 becomes 0. The held value was 0 too, so that release is no
// change.
TEST_F(Links, MaskChangeWhileForcedBringsOverrideBack) {
  link_fixture f(0, 0x8);  // the mask hides the override bit
  const value_cell b1{vt_bool, 0, 1};
  run_steps("mask while forced", f,
            {
                {op_write, b1, {}, 0, 0, b1, true, false},
                {op_force, {}, {vt_bool, 0}, 0, 0x8, {vt_bool, 0, 0}, true, true},
                {op_options, {}, {}, 0, 0x0, {vt_bool, 0x8, 0}, true, true},
                {op_options, {}, {}, 0, 0x8, {vt_bool, 0x0, 0}, true, true},
                // options changed while forced: the seen value stays forced
                {op_options, {}, {}, 1, 0x8, {vt_bool, 0x0, 0}, false, true},
                // release with invert on: the source's true comes back inverted
                {op_release, {}, {}, 0, 0, {vt_bool, 0, 0}, false, false},
            });
}

// While a trace is on, every option change that changes what the destination sees is reported
// to the tool: the mask on a forced link too, which re-masks the held value.
TEST_F(Links, OptionChangeThatChangesTheSeenCellIsReportedWhileTracing) {
  struct Case {
    const char* what;
    bool force;  // forced to false, with the mask 0x8 hiding the override bit, before the change
    uint8_t options;
    uint16_t mask;
    uint16_t seen_quality;
    uint32_t seen_value;
    bool reported;
  };
  const Case cases[] = {
      {"forced, mask no longer hides the override", true, 0, 0x0, 0x8, 0, true},
      {"forced, mask hides the override again", true, 0, 0x8, 0x0, 0, true},
      {"not forced, invert", false, 1, 0x8, 0x0, 0, true},
      {"not forced, mask of a bit the value does not have", false, 0, 0x9, 0x0, 1, false},
  };
  for (const auto& c : cases) {
    link_fixture f(0, 0x8);
    // Tracing is off during the setup and goes on only for the call under test, so the write and
    // the force can't leave a report bit behind.
    tracing = false;
    const value_cell b1{vt_bool, 0, 1};
    fb_write_link(&f.link, &b1);
    if (c.force) {
      const stored_value off{vt_bool, 0};
      fb_force_link(&f.link, 1, &off);
      // the first change of the pair below starts from the unmasked override
      if (c.mask == 0x8) fb_set_link_options(&f.link, 0, 0x0);
    }
    // Both bits are cleared because the setup has changed the seen cell. In the last row mask 0x9
    // meets a quality of 0, the seen cell stays as it was, and the report bit must remain down.
    f.clear_flags(fb_link_changed | fb_link_report);
    tracing = true;
    fb_set_link_options(&f.link, c.options, c.mask);
    const value_cell seen = f.seen();
    EXPECT_EQ(seen.quality, c.seen_quality) << c.what;
    EXPECT_EQ(seen.value, c.seen_value) << c.what;
    EXPECT_EQ((f.flags() & fb_link_report) != 0, c.reported) << c.what;
  }
}

TEST_F(Links, OptionsAreWrittenBackAndMarkTheImageDirty) {
  link_fixture f(0, 0);
  const value_cell t{vt_bool, 0x4, 1};
  fb_write_link(&f.link, &t);
  // The flag is reset after the write, so the 1 expected further down can only come from the
  // option change.
  cfg_set_dirty(0);
  fb_set_link_options(&f.link, 1, 0x4);
  const value_cell seen = f.seen();
  EXPECT_EQ(seen.value, 0u);  // follows the new options at once
  EXPECT_EQ(seen.quality, 0);
  EXPECT_EQ(f.bytes[8], 1);
  // The mask is stored low byte first in bytes 9 and 10, after the options in byte 8.
  EXPECT_EQ(f.bytes[9], 0x4);
  EXPECT_EQ(f.bytes[10], 0);
  EXPECT_EQ(cfg_get_dirty(), 1);
  // the same options again: nothing, not even the dirty flag
  cfg_set_dirty(0);
  fb_set_link_options(&f.link, 1, 0x4);
  EXPECT_EQ(cfg_get_dirty(), 0);
}

// The tasks of the two ends decide the route. If they differ and a hook is set, the hook gets the
// link and cell and the link stays unwritten; in the other rows the write happens at once.
TEST_F(Links, WriteOutputHandsOtherTasksToTheHook) {
  struct Case {
    const char* what;
    bool hook;
    uint8_t src_task, dst_task;
    bool written_at_once;
    size_t hook_calls;
  };
  const Case cases[] = {
      {"same task, hook set", true, 2, 2, true, 0},
      {"other task, hook set", true, 2, 3, false, 1},
      {"other task, no hook", false, 2, 3, true, 0},
  };
  for (const auto& c : cases) {
    cross_calls.clear();
    fb_set_hooks(c.hook ? record_cross : nullptr, is_tracing);
    link_fixture f(0, 0);
    f.src.task = c.src_task;
    f.dst.task = c.dst_task;
    const value_cell v{vt_int, 0, 42};
    EXPECT_EQ(fb_write_output(&f.src, 1, &v), 0);
    EXPECT_EQ(f.seen().value == 42, c.written_at_once) << c.what;
    // This has to be an ASSERT: the lines below index cross_calls[0], which would be out of range
    // if the count were wrong.
    ASSERT_EQ(cross_calls.size(), c.hook_calls) << c.what;
    if (c.hook_calls == 1) {
      EXPECT_EQ(cross_calls[0].task, c.src_task) << c.what;  // the writer's task
      EXPECT_EQ(cross_calls[0].link, &f.link) << c.what;
      EXPECT_EQ(cross_calls[0].cell.value, 42u) << c.what;
    }
    // another output number writes nothing
    const value_cell w{vt_int, 0, 43};
    // The fixture's link leaves from output 1, so a write to output 2 finds no link and 43 must
    // not arrive.
    fb_write_output(&f.src, 2, &w);
    EXPECT_NE(f.seen().value, 43u) << c.what;
  }
}

// The stored type governs the conversion: an int parameter takes -3.9 as -3, cut towards zero, and
// a uint takes -3 as 0. Only a parameter of type any adopts the type of the value written.
TEST_F(Links, ParameterWriteConvertsMarksAndDirties) {
  struct Case {
    const char* what;
    stored_value stored;
    stored_value write;
    stored_value after;
  };
  const Case cases[] = {
      {"any becomes float", {vt_any, 0}, {vt_float, fbits(2.5f)}, {vt_float, fbits(2.5f)}},
      {"int keeps its type", {vt_int, 1}, {vt_float, fbits(-3.9f)}, {vt_int, static_cast<uint32_t>(-3)}},
      {"uint clamps a negative", {vt_uint, 1}, {vt_int, static_cast<uint32_t>(-3)}, {vt_uint, 0}},
  };
  for (const auto& c : cases) {
    // Five leading bytes of the record, then the stored value, whose type byte is at index 5. The
    // write must reach these bytes, not just the decoded copy in p.cfg.
    uint8_t bytes[fb_param_cfg_bytes] = {1, 0, 3, 0, 1};
    stored_value_encode(&c.stored, bytes + 5);
    fb_param p{};
    p.cfg_bytes = bytes;
    p.cfg = fb_param_cfg_decode(bytes);
    cfg_set_dirty(0);
    fb_write_param(&p, &c.write);
    const stored_value v = fb_param_value(&p);
    EXPECT_EQ(v.type, c.after.type) << c.what;
    EXPECT_EQ(v.value, c.after.value) << c.what;
    EXPECT_EQ(bytes[5], c.after.type) << c.what;  // in the image
    EXPECT_EQ(cfg_get_dirty(), 1) << c.what;
    EXPECT_TRUE(fb_param_take_changed(&p)) << c.what;
    EXPECT_FALSE(fb_param_take_changed(&p)) << c.what;
  }
  // A null value is ignored: it neither dirties the image nor marks the parameter changed.
  fb_param p{};
  uint8_t bytes[fb_param_cfg_bytes] = {};
  p.cfg_bytes = bytes;
  cfg_set_dirty(0);
  fb_write_param(&p, nullptr);
  EXPECT_EQ(cfg_get_dirty(), 0);
  EXPECT_FALSE(fb_param_take_changed(&p));
}

std::vector<uint16_t> reported;
// What the callback answers, set per row: 0 means delivered and lets the report bit be cleared,
// 128 keeps it for a later attempt.
uint8_t report_result = 0;
uint8_t report(fb_instance* parent, uint16_t id, uint32_t, const value_cell*) {
  EXPECT_EQ(parent, nullptr);
  reported.push_back(id);
  return report_result;
}
// Makes output 1 structural, the output the fixture's link starts from.
bool structural_pin(fb_instance*, uint8_t out) { return out == 1; }

// A report bit goes down once the report is delivered, and also when the output isn't reported at
// all, as for a child of a composite or a structural output; those rows expect no call and a
// cleared bit. Passing all calls the callback for unflagged links too.
TEST_F(Links, ReportOutputsClearsOnlyWhatWasDeliveredOrNeverReported) {
  struct Case {
    const char* what;
    bool child;
    bool structural;
    uint8_t result;
    bool all;
    bool report_bit;
    size_t calls;
    bool bit_after;
  };
  const Case cases[] = {
      {"delivered", false, false, 0, false, true, 1, false},
      {"no tool: kept", false, false, 128, false, true, 1, true},
      {"not flagged", false, false, 0, false, false, 0, false},
      {"all reports unflagged too", false, false, 0, true, false, 1, false},
      {"child of a composite", true, false, 0, false, true, 0, false},
      {"structural output", false, true, 0, false, true, 0, false},
  };
  for (const auto& c : cases) {
    link_fixture f(0, 0);
    fb_instance parent{};
    fb_type_desc desc{};
    desc.pin_filter = c.structural ? structural_pin : nullptr;
    f.src.desc = &desc;
    f.src.parent = c.child ? &parent : nullptr;
    if (c.report_bit) fb_set_report(&f.src, true);
    reported.clear();
    report_result = c.result;
    fb_report_outputs(&f.src, report, c.all);
    EXPECT_EQ(reported.size(), c.calls) << c.what;
    if (c.calls == 1) {
      EXPECT_EQ(reported[0], 7) << c.what;
    }
    EXPECT_EQ((f.flags() & fb_link_report) != 0, c.bit_after) << c.what;
  }
  // Without a callback nothing can be delivered, so the bit stays up even when all outputs are
  // asked for. fb_set_report with false is then what takes it down.
  link_fixture f(0, 0);
  fb_set_report(&f.src, true);
  fb_report_outputs(&f.src, nullptr, true);
  EXPECT_EQ(f.flags() & fb_link_report, fb_link_report);
  fb_set_report(&f.src, false);
  EXPECT_EQ(f.flags() & fb_link_report, 0);
}

}  // namespace
