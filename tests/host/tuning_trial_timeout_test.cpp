// The real binary: a project on trial that nobody confirms returns to the previous project by
// itself when the trial time (180 s) has run out.
#include "tuning_support.h"

namespace {

using namespace tuning_test;

TEST_F(Trial, NoConfirmWithinTheTrialTimeReturnsByItself)
{
  c.close();
  const auto t0 = clock_type::now();
  // the system block reverts after 180 s and the runtime restarts into A
  const size_t stops = rf->rt->count("The stop mode of this process is running!\n");
  while (rf->rt->count("The stop mode of this process is running!\n") == stops && clock_type::now() - t0 < 200s)
    std::this_thread::sleep_for(200ms);
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(clock_type::now() - t0);
  EXPECT_GE(took.count(), 150);
  EXPECT_LE(took.count(), 190);
  std::this_thread::sleep_for(1000ms);
  ASSERT_TRUE(rf->connect(c, 20000ms)) << rf->rt->output();
  mvtune::runtime_status s;
  ASSERT_EQ(c.status(&s), 0);
  EXPECT_EQ(s.state, 2);
  EXPECT_EQ(state_flags(dir()), 0x01u);
  EXPECT_EQ(running_marker(), 0xA);
}

}  // namespace
