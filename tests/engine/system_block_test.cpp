// The system block driven directly with a synthetic clock and recording host services: trial
// countdown and revert, commands, log level, status outputs and the record's settings.
#include "exsys_support.h"

using namespace exsys_test;

namespace {

struct fake_host {
  // As the tests use them: 0x01 primary active, 0x02 secondary active, 0x04 trial with the primary
  // copy, 0x08 trial with the secondary copy, 0x10 a written project waiting to start.
  uint32_t flags = 0x01;
  uint32_t flags_after_confirm = 0x02;
  bool confirm_changes_flags = true;
  uint8_t level = 0;
  std::vector<int> levels_set;
  int confirms = 0, reverts = 0, restarts = 0, others = 0;
};
// At namespace level because the service lambdas capture nothing; build resets it.
fake_host host;

// Filled by position, so the order must follow the members of system_services. The constants
// 51200, 37 and 4242 differ so that outputs 2, 4 and 5 show which service fed them.
const system_services recording_services = {
    [](uint8_t l) { host.levels_set.push_back(l); },
    [] { return host.level; },
    []() -> uint32_t { return 51200; },
    [](uint32_t* f) { *f = host.flags; },
    [] {
      ++host.confirms;
      if (host.confirm_changes_flags) host.flags = host.flags_after_confirm;
    },
    [] { ++host.reverts; },
    [] { ++host.others; },
    [] { ++host.restarts; },
    []() -> uint32_t { return 37; },
    []() -> uint32_t { return 4242; },
};

class system_block : public engine_fixture {
 protected:
  // System block 1 (task 0, the given period) with its command from probe 5 (link 1) and its
  // five outputs into probe 7 (links 11 to 15); optionally the level from probe 6 (link 2) or
  // parameter 1.
  void build(uint16_t period, bool level_link = false, bool level_param = false, uint32_t param_level = 0) {
    host = fake_host{};
    fb_system_set_services(&recording_services);
    imgb::block sys;
    sys.type = fb_system_code;
    sys.id = 1;
    sys.period = period;
    sys.data = {imgb::text("10.0.0.5"), imgb::u16(5140), imgb::u16(60)};
    imgb::image img;
    img.blocks({task_block(2, 100), sys, probe(5, 0, 60000), probe(6, 0, 60000), probe(7, 0, 60000)});
    std::vector<imgb::link> links = {link(1, 5, 1, 1, 1)};
    if (level_link) links.push_back(link(2, 6, 1, 1, 2));
    // Link 10 + o carries output o into input o of the probe. out() relies on this numbering:
    // output 3, the trial seconds, is read from link 13.
    for (uint8_t o = 1; o <= 5; ++o) links.push_back(link(static_cast<uint16_t>(10 + o), 1, o, 7, o));
    img.links(links);
    if (level_param) img.params({imgb::param_uint(1, 1, 1, param_level)});
    load(img);
    sys_inst = top(1);
    ASSERT_NE(sys_inst, nullptr);
  }
  // Executes the one instance on the test's own thread, 1000 ms after the last run, so the number
  // of runs is exact.
  void run() {
    now += 1000;
    fb_exec_instance(sys_inst, now);
  }
  void command(uint32_t v, uint16_t quality = 0) {
    value_cell c{vt_uint, quality, v};
    fb_write_link(link_of(1), &c);
  }
  value_cell out(uint8_t n) { return fb_link_seen(link_of(static_cast<uint16_t>(10 + n))); }
  uint32_t status() { return out(1).value; }
  uint32_t trial_left() { return out(3).value; }

  fb_instance* sys_inst = nullptr;
  uint32_t now = 100000;
};

TEST_F(system_block, TrialCountsDownOneNominalPeriodPerRunAndRevertsOnce) {
  build(1000);
  host.flags = 0x09;  // primary active, trial with the secondary copy
  run();
  EXPECT_EQ(trial_left(), 180u);
  EXPECT_EQ(trial_seconds_left.load(), 180);
  run();
  EXPECT_EQ(trial_left(), 179u);
  // Run n of the trial shows 181 - n seconds, so run 180 leaves 1 and the next one reaches 0.
  for (int i = 3; i <= 180; ++i) run();
  EXPECT_EQ(trial_left(), 1u);
  EXPECT_EQ(host.reverts, 0);
  run();  // the 181st run
  EXPECT_EQ(host.reverts, 1);
  EXPECT_EQ(trial_left(), 0u);
  // The fake revert leaves the flags at 0x09, so the trial still seems to run and only the block
  // itself can hold back a second revert.
  run();
  run();
  EXPECT_EQ(host.reverts, 1);
}

TEST_F(system_block, CountdownUsesTheNominalPeriodNotTheMeasuredTime) {
  build(1000);
  host.flags = 0x05;
  run();
  now += 60000;  // a late run still counts one period
  run();
  // The second run comes 61 seconds after the first; measured time would have given 119.
  EXPECT_EQ(trial_left(), 179u);
}

TEST_F(system_block, CountdownStopsWhenTheTrialEndsElsewhere) {
  build(1000);
  host.flags = 0x09;
  run();
  host.flags = 0x02;  // confirmed by the development tool
  run();
  EXPECT_EQ(trial_left(), 0u);
  EXPECT_EQ(status() & 0x08, 0u);
  // More runs than the 181 of a full countdown, so one still going on unseen would end in a
  // revert.
  for (int i = 0; i < 200; ++i) run();
  EXPECT_EQ(host.reverts, 0);
}

TEST_F(system_block, ConfirmOnTrialEndsTheTrialInTheSameRun) {
  build(1000);
  host.flags = 0x09;
  run();
  EXPECT_NE(status() & 0x08, 0u);
  command(3);
  // The fake confirm switches the flags to 0x02 at once, so the outputs of this run must show the
  // state after the command, not before it.
  run();
  EXPECT_EQ(host.confirms, 1);
  EXPECT_EQ(status() & 0x08, 0u);
  EXPECT_EQ(trial_left(), 0u);
  EXPECT_EQ(trial_seconds_left.load(), 0);
}

TEST_F(system_block, CommandRunsOnlyWhenItsValueChanges) {
  build(1000);
  host.flags = 0x09;
  host.confirm_changes_flags = false;  // stays on trial so every confirm is allowed
  run();
  struct Case {
    uint32_t value;
    uint16_t quality;
    int confirms;
  } cases[] = {
      {3, 0, 1}, {3, 0, 1},  // the same again: nothing
      {0, 0, 1}, {3, 0, 2},  // 3, 0, 3 confirms twice
      {0, 2, 2},             // bad quality: ignored, last command stays 3
      {3, 0, 2},
  };
  // The counts add up over the rows. If the 0 with bad quality had been taken as the last command,
  // the 3 after it would count as a change and give a third confirm. The changed flag must be
  // clear after each run, also when the command was repeated or ignored.
  for (const Case& c : cases) {
    command(c.value, c.quality);
    run();
    EXPECT_EQ(host.confirms, c.confirms) << c.value << "/" << c.quality;
    EXPECT_FALSE(fb_link_flags(link_of(1)) & fb_link_changed);
  }
  EXPECT_EQ(host.others, 1);  // the 0
}

TEST_F(system_block, ConfirmAndRevertNeedARunningTrialAndNoWaitingProject) {
  struct Case {
    uint32_t flags;
    uint32_t cmd;
    int confirms, reverts;
  } cases[] = {
      {0x01, 3, 0, 0},  // not on trial: the storage state is left alone
      {0x19, 3, 0, 0},  // a new project written and not started yet
      {0x19, 4, 0, 0}, {0x02, 4, 0, 0}, {0x09, 3, 1, 0}, {0x09, 4, 0, 1}, {0x06, 4, 0, 1},
  };
  for (const Case& c : cases) {
    build(1000);
    host.flags = c.flags;
    run();
    command(c.cmd);
    run();
    EXPECT_EQ(host.confirms, c.confirms) << std::hex << c.flags << " cmd " << c.cmd;
    EXPECT_EQ(host.reverts, c.reverts) << std::hex << c.flags << " cmd " << c.cmd;
    // Restarting the fixture by hand gives each row a new instance, so the last command and the
    // countdown do not carry over.
    TearDown();
    SetUp();
  }
}

TEST_F(system_block, RestartAndOtherCommands) {
  build(1000);
  run();
  command(5);
  run();
  command(17);
  run();
  EXPECT_EQ(host.restarts, 1);
  // The run before command 5 adds nothing here: an input not yet written is not taken as a command
  // 0.
  EXPECT_EQ(host.others, 1);
}

TEST_F(system_block, LogLevelFromInputParameterOrNothing) {
  build(1000);
  run();
  EXPECT_EQ(host.levels_set, std::vector<int>{0});  // nothing connected: level 0
  TearDown();
  SetUp();
  build(1000, false, true, 2);
  run();
  run();
  EXPECT_EQ(host.levels_set, std::vector<int>{2});
  const stored_value three{vt_uint, 3};
  fb_iter it{};
  fb_param* p = fb_iter_param(*fb_find_param(&it, sys_inst, 1));
  ASSERT_NE(p, nullptr);
  fb_write_param(p, &three);
  run();
  EXPECT_EQ(host.levels_set, (std::vector<int>{2, 3}));
  TearDown();
  SetUp();
  build(1000, true, true, 2);                    // the link wins over the parameter
  const value_cell f{vt_float, 0, 0x40400000u};  // 3.0, converted to uint
  fb_write_link(link_of(2), &f);
  run();
  EXPECT_EQ(host.levels_set, std::vector<int>{3});
}

// The first run adds 0x10. Levels 1, 2 and 3 set 0x20, 0x40 and 0x80, level 0 none; 0x08 marks a
// trial, and 0x02 or 0x04 the primary or secondary copy in use, on trial the one being tried. So
// flags 0x09 with level 3 give 0x80 + 0x10 + 0x08 + 0x04 = 0x9C, then 0x8C.
TEST_F(system_block, StatusBitsOfFirstAndLaterRuns) {
  struct Case {
    uint32_t flags;
    uint8_t level;
    uint32_t first, second;
  } cases[] = {
      {0x02, 2, 0x54, 0x44},  // secondary active, level 2
      {0x01, 1, 0x32, 0x22},
      {0x09, 3, 0x9C, 0x8C},  // trial with the secondary copy
      {0x06, 0, 0x1A, 0x0A},  // trial with the primary copy
  };
  for (const Case& c : cases) {
    build(1000);
    host.flags = c.flags;
    host.level = c.level;
    run();
    EXPECT_EQ(status(), c.first) << std::hex << c.flags;
    run();
    EXPECT_EQ(status(), c.second) << std::hex << c.flags;
    TearDown();
    SetUp();
  }
}

TEST_F(system_block, ServiceOutputsAndMissingServices) {
  build(1000);
  run();
  EXPECT_EQ(out(2).value, 51200u);
  EXPECT_EQ(out(4).value, 37u);
  EXPECT_EQ(out(5).value, 4242u);
  for (uint8_t o : {1, 2, 3, 4, 5}) {
    EXPECT_EQ(out(o).type, vt_uint);
    EXPECT_EQ(out(o).quality, 0);
  }
  // Taking the services away from a loaded block shows that it does not keep those it started
  // with. The outputs they feed fall to 0 with a failure quality, while the status output stays
  // good.
  fb_system_set_services(nullptr);
  run();
  for (uint8_t o : {2, 4, 5}) {
    EXPECT_EQ(out(o).value, 0u) << int(o);
    EXPECT_EQ(out(o).quality, q_sensor_failure) << int(o);
  }
  EXPECT_EQ(out(1).quality, 0);
}

TEST_F(system_block, SettingsComeFromTheFirstOfTwoRecords) {
  fb_system_set_services(&recording_services);
  imgb::block a, b;
  a.type = b.type = fb_system_code;
  a.id = 1;
  b.id = 2;
  a.data = {imgb::text("192.168.1.9"), imgb::u16(7000), imgb::u16(120)};
  b.data = {imgb::text("10.1.1.1"), imgb::u16(1), imgb::u16(2)};
  imgb::image img;
  img.blocks({a, b});
  load(img);
  const config_info* cfg = fb_system_config();
  ASSERT_NE(cfg, nullptr);
  EXPECT_STREQ(cfg->debug_address, "192.168.1.9");
  EXPECT_EQ(cfg->debug_port, 7000);
  EXPECT_EQ(cfg->time_bias, 120);
  EXPECT_NE(top(1), nullptr);
  EXPECT_EQ(top(2), nullptr);
}

TEST_F(system_block, NoSystemBlockGivesNoSettings) {
  imgb::image img;
  img.blocks({task_block(1, 10)});
  load(img);
  EXPECT_EQ(fb_system_config(), nullptr);
}

TEST_F(system_block, EmptyAddressAndMalformedRecords) {
  imgb::block a;
  a.type = fb_system_code;
  a.id = 1;
  a.data = {imgb::text(""), imgb::u16(0), imgb::u16(0)};
  imgb::image img;
  img.blocks({a});
  load(img);
  ASSERT_NE(fb_system_config(), nullptr);
  EXPECT_STREQ(fb_system_config()->debug_address, "");
  // A text without its terminator, and a record cut before the port, create nothing.
  struct Case {
    const char* what;
    std::vector<uint8_t> record;
  };
  // Both records give a text length of 2. In the first the text is a, b with no zero at its end;
  // in the second it ends properly, but only one byte of the two-byte port follows.
  const Case cases[] = {
      {"no zero", {fb_system_code, 0, 1, 0, 0, 0, 2, 0, 'a', 'b', 0, 0, 0, 0}},
      {"cut", {fb_system_code, 0, 1, 0, 0, 0, 2, 0, 'a', 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    imgb::image raw_img;
    imgb::block raw;
    raw.type = fb_system_code;
    raw.data = {imgb::raw(std::vector<uint8_t>(c.record.begin() + 6, c.record.end()))};
    raw_img.blocks({raw});
    load(raw_img);
    EXPECT_EQ(fb_system_config(), nullptr);
  }
}

// With no nominal period to count by, a run 1000 ms after the last must still take off one second.
TEST_F(system_block, PeriodZeroStillCountsDown) {
  build(0);
  host.flags = 0x09;
  run();
  run();  // 1000 ms later
  EXPECT_EQ(trial_left(), 179u);
}

// The level link is taken, then read: a level written by another task between the two is
// applied in this run or the next, never consumed unseen.
std::atomic<int> applied_level{-1};
const system_services level_services = {
    [](uint8_t l) { applied_level.store(l); },
    nullptr,
    nullptr,
    [](uint32_t* f) { *f = 0x01; },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

TEST_F(system_block, LevelChangeFromAnotherTaskIsNeverLost) {
  build(1000, true);
  // Replaces the services set by build before the thread starts, since the recording ones write to
  // host without locking.
  fb_system_set_services(&level_services);
  applied_level = -1;
  std::atomic<bool> done{false};
  std::thread runs([&] {
    uint32_t t = now;
    while (!done.load()) fb_exec_instance(sys_inst, t += 1000);
  });
  int lost = 0;
  for (int round = 1; round <= 3000 && lost == 0; ++round) {
    // Cycles through 2, 3, 1, so neighbouring rounds differ and the wait below cannot be met by
    // the level of the round before.
    const uint32_t level = 1u + static_cast<uint32_t>(round % 3);
    const value_cell c{vt_uint, 0, level};
    if (fb_link_seen(link_of(2)).value == level) continue;
    fb_write_link(link_of(2), &c);
    // A lost change ends the wait after five seconds and names its round, instead of hanging the
    // test.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (applied_level.load() != static_cast<int>(level) && std::chrono::steady_clock::now() < end)
      std::this_thread::yield();
    if (applied_level.load() != static_cast<int>(level)) lost = round;
  }
  // Must come before join, or the thread never leaves its loop; join in turn must come before the
  // fixture is torn down, as the thread uses the instance.
  done = true;
  runs.join();
  EXPECT_EQ(lost, 0) << "the level written in round " << lost << " was never applied";
}

}  // namespace
