// A project on trial, run by the real binary: its system block confirms or reverts it through
// the storage, and a revert restarts the runtime into the previous copy.
#include "runtime_harness.h"
#include "tools/image_builder.h"

#include <fstream>
#include <iterator>

namespace {

using namespace mvtest;

// A project whose system block receives the command `command` (0: none) on its command input:
// the clock compared with 0 gives true, and a sum of `command` links from it gives the number.
std::vector<uint8_t> project(uint8_t command) {
  imgb::image img;
  img.target = imgb::target_info{};
  std::vector<imgb::block> blocks = {
      imgb::system_block(1, 100),
      imgb::task_block(2, 50),
      {.type = 0x2d, .task = 0, .id = 5, .period = 50},                         // clock
      {.type = 0x0e, .task = 0, .id = 3, .period = 50},                         // clock >= 0
      {.type = 0x05, .task = 0, .id = 4, .period = 50, .data = {imgb::u8(3)}},  // sum as uint
  };
  img.blocks(blocks);
  std::vector<imgb::link> links = {{.id = 30, .src = 5, .src_out = 1, .dst = 3, .dst_in = 1}};
  for (uint8_t i = 1; i <= command; ++i)
    links.push_back({.id = i, .src = 3, .src_out = 1, .dst = 4, .dst_in = i});
  if (command) links.push_back({.id = 20, .src = 4, .src_out = 1, .dst = 1, .dst_in = 1});
  img.links(links);
  img.params({imgb::param_float(1, 3, 1, 0.0f), imgb::param_float(2, 3, 2, 0.0f)});
  return img.bytes();
}

bool wait_state(const fs::path& p, uint32_t flags, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (read_file(p) == state_file(flags)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return read_file(p) == state_file(flags);
}

TEST(Trial, SystemBlockConfirmsTheProjectOnTrial) {
  TempDir sys, proj;
  const auto previous = project(0);
  const auto trial = project(3);
  write_file(proj.path / "fl1014.bin", previous);
  write_file(proj.path / "fl1017.bin", trial);
  write_file(proj.path / "fl1012.bin", state_file(0x19));  // downloaded, not started yet
  Runtime rt({"-n", "t", "-f", proj.str()}, {"MORVANECORE_SYSDIR=" + sys.str()});
  ASSERT_TRUE(rt.wait_for("System started...\r\n"));
  // the start begins the trial (0x09); the command confirms it: the secondary copy is active
  EXPECT_TRUE(wait_state(proj.path / "fl1012.bin", 0x02, 5000ms));
  EXPECT_EQ(read_file(proj.path / "fl1014.bin"), previous);
  EXPECT_EQ(read_file(proj.path / "fl1017.bin"), trial);
  EXPECT_EQ(rt.count("The stop mode of this process is running!\n"), 0u);
  rt.signal(SIGINT);
  EXPECT_EQ(rt.wait_exit(3000ms), 0);
}

TEST(Trial, SystemBlockRevertRestartsIntoThePreviousCopy) {
  TempDir sys, proj;
  write_file(proj.path / "fl1014.bin", project(0));
  write_file(proj.path / "fl1017.bin", project(4));
  write_file(proj.path / "fl1012.bin", state_file(0x19));
  Runtime rt({"-n", "t", "-f", proj.str()}, {"MORVANECORE_SYSDIR=" + sys.str()});
  ASSERT_TRUE(rt.wait_in_order("Restart after a revert: the previous project runs again.\n",
                               "The stop mode of this process is running!\n", 6000ms))
      << rt.output();
  EXPECT_TRUE(wait_state(proj.path / "fl1012.bin", 0x01, 2000ms));
  // the same process runs the previous copy, which asks for nothing
  ASSERT_TRUE(rt.wait_count("System started...\r\n", 2, 12000ms)) << rt.output();
  EXPECT_EQ(rt.count("!!! ExSys Task started !!!\n"), 2u) << rt.output();
  EXPECT_TRUE(rt.only_first_process_runs()) << "the revert's restart kept the process";
  std::this_thread::sleep_for(500ms);  // several runs of its system block
  EXPECT_EQ(rt.count("The stop mode of this process is running!\n"), 1u);
  EXPECT_EQ(read_file(proj.path / "fl1012.bin"), state_file(0x01));
}

}  // namespace
