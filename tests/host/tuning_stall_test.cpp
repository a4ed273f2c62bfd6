// A tool on the tuning port that stops reading during a realtime trace, against the cycle of
// the task whose links are traced: the task's trace notifications never wait for the tool.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "test_ports.h"
#include "tools/runtime_rig.h"

namespace {

// The tool asks for the status every half second (so the heartbeat never drops it) and reads
// nothing: the task keeps its cycle, and the tool is dropped once it has stayed behind for the
// heartbeat's time.
TEST(TuningStall, ToolThatStopsReadingDuringARealtimeTraceDoesNotHoldUpTheTask) {
  testports::reserved_port port;
  ASSERT_NE(port.port(), 0);
  std::string dir = (std::filesystem::temp_directory_path() / "mvstallXXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  rig::program_shape shape;  // a 1 ms task: 100 parameter-reading blocks, 200 traced links
  ASSERT_TRUE(rig::start(rig::build_program(shape), port.port(), dir));
  rig::tool tool;
  ASSERT_TRUE(tool.connect(port.port()));
  ASSERT_TRUE(tool.send_frame(9, 1));  // trace realtime
  ASSERT_TRUE(tool.wait_frame(7, 5000));
  ASSERT_TRUE(tool.wait_frame(11, 5000));  // the trace values flow
  // From now on the tool reads nothing; the connection fills within a second or two.
  const auto stopped = std::chrono::steady_clock::now();
  rig::meter_reset();
  bool dropped = false;
  uint8_t tag = 2;
  while (!dropped && std::chrono::steady_clock::now() - stopped < std::chrono::seconds(6)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    dropped = !tool.send_frame(30, tag++);
  }
  const rig::lateness late = rig::lateness_of(rig::meter_intervals_us(), shape.cycle_ms);
  while (!dropped && std::chrono::steady_clock::now() - stopped < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    dropped = !tool.send_frame(30, tag++);
  }
  const auto behind = std::chrono::steady_clock::now() - stopped;
  tool.close();
  rig::stop();
  std::filesystem::remove_all(dir);
  EXPECT_GT(late.cycles, 100u);  // (fewer than 6000 under the sanitizers)
  EXPECT_LT(late.max, 1000000) << "the task stood still for " << late.max / 1000 << " ms";
  EXPECT_TRUE(dropped);
  EXPECT_GT(behind, std::chrono::seconds(6));  // not before the heartbeat's time
}

}  // namespace
