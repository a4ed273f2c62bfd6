// The example project of the README, built from its description and run by the real binary:
// its generators run, seen through a realtime trace of the development tool's link.
#include "example_project.h"
#include "tools/tuning_client.h"

#include <fstream>
#include <iterator>
#include <set>

namespace {

using namespace mvtest;

TEST(Example, SineProjectComputes) {
  TempDir sys, proj;
  ASSERT_TRUE(write_example_project(proj.path));

  Runtime rt({"-n", "sine", "-f", proj.str()}, {"MORVANECORE_SYSDIR=" + sys.str()});
  ASSERT_TRUE(rt.wait_for("System started...\r\n"));
  EXPECT_EQ(rt.output().find("Change Normal mode to Tuning mode"), std::string::npos);

  // the tuning port opens from its own thread, just after the start: retry a little
  mvtune::client c;
  mvtune::runtime_status st;
  bool up = false;
  for (int i = 0; i < 30 && !up; ++i) {
    up = c.connect("127.0.0.1", rt.port(), 1000) && c.status(&st) == 0;
    if (!up) {
      c.close();
      std::this_thread::sleep_for(200ms);
    }
  }
  ASSERT_TRUE(up) << rt.output();
  EXPECT_EQ(st.state, 2);  // normal run
  ASSERT_EQ(c.trace_realtime(), 0);
  // links 3 and 4 carry the two sine waves into the sum: each takes many values (about
  // ten a second; a loaded machine may take longer)
  std::set<uint32_t> wave1, wave2;
  const auto end = std::chrono::steady_clock::now() + 20000ms;
  while ((wave1.size() < 5 || wave2.size() < 5) && std::chrono::steady_clock::now() < end) {
    for (const auto& n : c.notifications(100)) {
      if (n.code != 11 || (n.id != 3 && n.id != 4)) continue;
      EXPECT_EQ(n.seen.type, 1);  // float
      EXPECT_EQ(n.seen.quality, 0);
      if (n.id == 3) wave1.insert(n.seen.bits);
      if (n.id == 4) wave2.insert(n.seen.bits);
    }
  }
  EXPECT_GE(wave1.size(), 5u);
  EXPECT_GE(wave2.size(), 5u);
  ASSERT_EQ(c.trace_off(), 0);
  c.close();
  rt.signal(SIGINT);
  EXPECT_EQ(rt.wait_exit(3000ms), 0);
}

}  // namespace
