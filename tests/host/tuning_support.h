// What the end-to-end tuning tests share: the test project (two sine generators into a sum),
// a runtime started on it in a folder of its own, and a tuning client connected to it.
#pragma once

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>

#include "runtime_harness.h"
#include "tools/image_builder.h"
#include "tools/tuning_client.h"

namespace tuning_test {

using namespace mvtest;
using mvtune::bytes;

// marker goes into the first byte of the program info, so that the tool can tell projects
// apart; amplitude is parameter 1 of block 4.
inline imgb::image project_image(uint8_t marker, float amplitude = 10.0f) {
  imgb::image img;
  img.target = imgb::target_info{};
  img.target->head[0] = marker;
  img.blocks({imgb::system_block(1, 1000),
              imgb::task_block(2, 100),
              {.type = 0x0e, .task = 0, .id = 3, .period = 100},
              {.type = 0x08, .task = 0, .id = 4, .period = 100},
              {.type = 0x08, .task = 0, .id = 5, .period = 100},
              {.type = 0x05, .task = 0, .id = 6, .period = 100, .data = {imgb::u8(1)}}});
  img.links({{.id = 1, .src = 3, .src_out = 1, .dst = 4, .dst_in = 1},
             {.id = 2, .src = 3, .src_out = 1, .dst = 5, .dst_in = 1},
             {.id = 3, .src = 4, .src_out = 1, .dst = 6, .dst_in = 1},
             {.id = 4, .src = 5, .src_out = 1, .dst = 6, .dst_in = 2}});
  img.params({imgb::param_uint(1, 1, 1, 2), imgb::param_float(2, 3, 1, 1.0f),
              imgb::param_float(3, 3, 2, 0.0f), imgb::param_float(4, 4, 1, amplitude),
              imgb::param_uint(5, 4, 2, 10000), imgb::param_float(6, 4, 3, 0.0f),
              imgb::param_float(7, 5, 1, 2.5f), imgb::param_uint(8, 5, 2, 1500),
              imgb::param_float(9, 5, 3, 1.5708f)});
  return img;
}

inline bytes project(uint8_t marker, float amplitude = 10.0f) {
  return project_image(marker, amplitude).bytes();
}

// The test project with two move blocks more: block 7 hands its parameter (uint, 0 at first)
// to the system block's command input, so that writing 4 into it reverts a trial; block 8
// writes the sine of block 4 back into its own parameter in every pass, so that the running
// image changes all the time without any tool.
inline bytes project_with_moves(uint8_t marker, float amplitude = 10.0f) {
  imgb::image img = project_image(marker, amplitude);
  img.blocks({{.type = 0x0b, .task = 0, .id = 7, .period = 100, .data = {imgb::u8(3), imgb::u8(0)}},
              {.type = 0x0b, .task = 0, .id = 8, .period = 100, .data = {imgb::u8(1), imgb::u8(1)}}});
  img.links({{.id = 5, .src = 7, .src_out = 1, .dst = 1, .dst_in = 1},
             {.id = 6, .src = 4, .src_out = 1, .dst = 8, .dst_in = 1}});
  img.params({imgb::param_uint(10, 7, 1, 0), imgb::param_float(11, 8, 1, 0.0f)});
  return img.bytes();
}

inline mvtune::value float_value(float x) {
  mvtune::value v{1, 0};
  std::memcpy(&v.bits, &x, 4);
  return v;
}

inline uint32_t state_flags(const fs::path& dir) {
  const bytes b = read_file(dir / "fl1012.bin");
  if (b.size() < 8) return 0xFFFFFFFF;
  return uint32_t(b[4]) | uint32_t(b[5]) << 8 | uint32_t(b[6]) << 16 | uint32_t(b[7]) << 24;
}

// A runtime in a folder of its own: with a project (flags 1, primary copy) or in tuning mode.
struct runtime_in_folder {
  TempDir sys, dir;
  std::unique_ptr<Runtime> rt;

  explicit runtime_in_folder(const bytes* primary, bool tuning_mode = false,
                             std::vector<std::string> env = {}) {
    if (primary) {
      write_file(dir.path / "fl1014.bin", *primary);
      write_file(dir.path / "fl1012.bin", state_file(0x01));
    }
    std::vector<std::string> args{"-n", "t", "-f", dir.str()};
    if (tuning_mode) args.insert(args.begin(), "-t");
    env.push_back("MORVANECORE_SYSDIR=" + sys.str());
    rt = std::make_unique<Runtime>(args, env);
  }
  uint16_t port() const { return rt->port(); }
  bool started(std::chrono::milliseconds limit = 20000ms) {
    return rt->wait_for("System started...\r\n", limit);
  }
  // Connects, retrying while the runtime (re)starts.
  bool connect(mvtune::client& c, std::chrono::milliseconds limit = 15000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (c.connect("127.0.0.1", port(), 1000)) {
        mvtune::runtime_status s;
        if (c.status(&s) == 0) return true;
      }
      c.close();
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  // Asks the runtime for a restart and connects again once it has made its start number `starts`.
  ::testing::AssertionResult restart_and_reconnect(mvtune::client& c, int starts = 2) {
    if (c.restart() != 0) return ::testing::AssertionFailure() << "the restart was refused";
    c.close();
    if (!rt->wait_count("System started...\r\n", starts, 20000ms))
      return ::testing::AssertionFailure() << "no start " << starts << ":\n" << rt->output();
    if (!connect(c, 20000ms)) return ::testing::AssertionFailure() << "no connection after the restart";
    return ::testing::AssertionSuccess();
  }
};

// The first byte of the running program's information (the test projects' marker), -1 when
// it cannot be read.
inline int program_marker(mvtune::client& c) {
  bytes info;
  if (c.program_info(&info) != 0 || info.empty()) return -1;
  return info[0];
}

using clock_type = std::chrono::steady_clock;

// Waits until the file differs from before; the time it took, or -1 ms.
inline std::chrono::milliseconds wait_change(const fs::path& p, const bytes& before,
                                             std::chrono::milliseconds limit) {
  const auto t0 = clock_type::now();
  while (clock_type::now() - t0 < limit) {
    if (read_file(p) != before)
      return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0);
    std::this_thread::sleep_for(20ms);
  }
  return -1ms;
}

// A project on trial.
struct Trial : ::testing::Test {
  void SetUp() override { start_trial(project(0xA), project(0xB, 15.0f)); }
  // Starts on A (primary copy), downloads B into the passive copy and restarts into the trial.
  void start_trial(bytes a_, bytes b_) {
    a = std::move(a_);
    b = std::move(b_);
    rf = std::make_unique<runtime_in_folder>(&a);
    ASSERT_TRUE(rf->started()) << rf->rt->output();
    ASSERT_TRUE(rf->connect(c));
    ASSERT_EQ(c.download(1, b), 0);
    EXPECT_EQ(read_file(dir() / "fl1017.bin"), b);
    EXPECT_EQ(state_flags(dir()), 0x19u);
    mvtune::runtime_status s;
    ASSERT_EQ(c.status(&s), 0);
    EXPECT_EQ(s.state, 3);
    EXPECT_EQ(c.confirm(), 32);  // written, not started: nothing to confirm yet
    const int pid = rf->rt->pid();
    ASSERT_EQ(c.restart(), 0);
    c.close();
    ASSERT_TRUE(rf->rt->wait_in_order("Restart asked by the development tool: the downloaded project runs.\n",
                                      "The stop mode of this process is running!\n"))
        << rf->rt->output();
    std::this_thread::sleep_for(1000ms);
    ASSERT_TRUE(rf->connect(c, 20000ms)) << rf->rt->output();
    EXPECT_EQ(rf->rt->pid(), pid);
    EXPECT_TRUE(rf->rt->only_first_process_runs()) << "the tool's restart kept the process";
    ASSERT_EQ(c.status(&s), 0);
    EXPECT_EQ(s.state, 4);
    EXPECT_LE(s.trial_seconds, 180);
    EXPECT_GE(s.trial_seconds, 160);
    EXPECT_EQ(state_flags(dir()), 0x09u);
    EXPECT_EQ(running_marker(), 0xB);
  }
  // After a restart: connects again and says whether A runs with A's own parameter 1 of block
  // 4 (the amplitude), and both copies hold exactly what was downloaded.
  void expect_back_on_a() {
    ASSERT_TRUE(rf->connect(c, 20000ms)) << rf->rt->output();
    mvtune::runtime_status s;
    ASSERT_EQ(c.status(&s), 0);
    EXPECT_EQ(s.state, 2);
    EXPECT_EQ(running_marker(), 0xA);
    mvtune::value v;
    ASSERT_EQ(c.read_param(4, 1, &v), 0);
    EXPECT_EQ(v.type, float_value(10.0f).type);
    EXPECT_EQ(v.bits, float_value(10.0f).bits);
    EXPECT_EQ(state_flags(dir()), 0x01u);
    EXPECT_EQ(read_file(dir() / "fl1014.bin"), a);
    EXPECT_EQ(read_file(dir() / "fl1017.bin"), b);
  }
  fs::path dir() const { return rf->dir.path; }
  int running_marker() {
    bytes info;
    if (c.program_info(&info) != 0 || info.empty()) return -1;
    return info[0];
  }
  bytes a, b;
  std::unique_ptr<runtime_in_folder> rf;
  mvtune::client c;
};

}  // namespace tuning_test
