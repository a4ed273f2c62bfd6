// The real binary: a project on trial that nobody confirms returns to the previous project by
// itself when the trial time (180 s) has run out, and what changed during the trial (a tool's
// parameter write, and the trial project's own write-back in every pass) is lost with it.
#include "tuning_support.h"

namespace {

using namespace tuning_test;

struct TrialTimeout : Trial {
  void SetUp() override { start_trial(project(0xA), project_with_moves(0xB, 15.0f)); }
};

TEST_F(TrialTimeout, NoConfirmWithinTheTrialTimeReturnsByItself) {
  ASSERT_EQ(c.write_param(4, 1, float_value(20.0f)), 0);
  c.close();
  const auto t0 = clock_type::now();
  // the system block reverts after 180 s and the runtime restarts into A
  const size_t stops = rf->rt->count("The stop mode of this process is running!\n");
  while (rf->rt->count("The stop mode of this process is running!\n") == stops &&
         clock_type::now() - t0 < 200s)
    std::this_thread::sleep_for(200ms);
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(clock_type::now() - t0);
  EXPECT_GE(took.count(), 150);
  EXPECT_LE(took.count(), 190);
  ASSERT_TRUE(rf->rt->wait_count("System started...\r\n", 3, 20000ms)) << rf->rt->output();
  EXPECT_EQ(
      rf->rt->count("Restart: the trial time ran out without a confirm; the previous project runs again.\n"),
      1u)
      << rf->rt->output();
  EXPECT_TRUE(rf->rt->wait_in_order(
      "Restart: the trial time ran out without a confirm; the previous project runs again.\n",
      "The stop mode of this process is running!\n", 1000ms));
  EXPECT_TRUE(rf->rt->only_first_process_runs());
  expect_back_on_a();
}

}  // namespace
