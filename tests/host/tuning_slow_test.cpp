// The real binary over seconds: the heartbeat that drops a silent tool, parameter saves by the
// save task, and the life of a project on trial (confirm, revert, and the trial time running out).
#include "tuning_support.h"

namespace {

using namespace tuning_test;


TEST(TuningHeartbeat, SilentToolIsDroppedAndABusyOneIsNot)
{
  runtime_in_folder rf(nullptr, true);
  ASSERT_TRUE(rf.started());
  mvtune::client silent, busy;
  ASSERT_TRUE(rf.connect(silent));  // (one status request: the silence starts after it)
  const auto t0 = clock_type::now();
  ASSERT_TRUE(silent.wait_disconnected(13000));
  const auto took = clock_type::now() - t0;
  EXPECT_GE(took, 9500ms);
  EXPECT_LE(took, 12500ms);
  silent.close();
  // a tool that asks something every 5 s stays connected
  ASSERT_TRUE(rf.connect(busy));
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(5000ms);
    mvtune::runtime_status s;
    ASSERT_EQ(busy.status(&s), 0) << "round " << i;
  }
  EXPECT_TRUE(busy.connected());
}

struct SaveTask : ::testing::Test {
  void SetUp() override
  {
    image = project(1);
    rf = std::make_unique<runtime_in_folder>(&image);
    ASSERT_TRUE(rf->started()) << rf->rt->output();
    ASSERT_TRUE(rf->connect(c));
  }
  fs::path primary() const { return rf->dir.path / "fl1014.bin"; }
  bytes image;
  std::unique_ptr<runtime_in_folder> rf;
  mvtune::client c;
};

TEST_F(SaveTask, ParameterIsInTheActiveCopyThreeToFourSecondsLater)
{
  ASSERT_EQ(c.write_param(4, 1, float_value(20.0f)), 0);
  const auto took = wait_change(primary(), image, 6000ms);
  EXPECT_GE(took, 2800ms);
  EXPECT_LE(took, 4200ms);
  EXPECT_EQ(read_file(primary()), project(1, 20.0f));
  EXPECT_TRUE(rf->rt->wait_for("Config save into flash.\n", 1000ms));  // logged just after the write
  EXPECT_EQ(rf->rt->count("Config save into flash.\n"), 1u);
}

TEST_F(SaveTask, TenWritesWithinTwoSecondsGiveOneSave)
{
  for (int i = 1; i <= 10; ++i) {
    ASSERT_EQ(c.write_param(4, 1, float_value(float(i))), 0);
    std::this_thread::sleep_for(180ms);
  }
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(rf->rt->count("Config save into flash.\n"), 1u) << rf->rt->output();
  EXPECT_EQ(read_file(primary()), project(1, 10.0f));
}

TEST_F(SaveTask, WriteJustBeforeTheStopIsSaved)
{
  ASSERT_EQ(c.write_param(4, 1, float_value(33.0f)), 0);
  std::this_thread::sleep_for(1000ms);
  rf->rt->signal(SIGINT);
  EXPECT_EQ(rf->rt->wait_exit(8000ms), 0);
  EXPECT_EQ(read_file(primary()), project(1, 33.0f));
}

TEST_F(SaveTask, WriteInTheLastRoundBeforeTheStopIsSaved)
{
  // no save is pending yet when the stop comes: the change is saved all the same
  ASSERT_EQ(c.write_param(4, 1, float_value(44.0f)), 0);
  rf->rt->signal(SIGINT);
  EXPECT_EQ(rf->rt->wait_exit(8000ms), 0);
  EXPECT_EQ(read_file(primary()), project(1, 44.0f));
}

TEST_F(Trial, ConfirmKeepsTheNewProjectAndItIsSaved)
{
  // a parameter written during the trial is not saved
  ASSERT_EQ(c.write_param(4, 1, float_value(16.0f)), 0);
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(read_file(dir() / "fl1017.bin"), b);
  ASSERT_EQ(c.confirm(), 0);
  EXPECT_EQ(state_flags(dir()), 0x02u);
  mvtune::runtime_status s;
  ASSERT_EQ(c.status(&s), 0);
  EXPECT_EQ(s.state, 2);
  // the confirm marks the image changed; the save task writes it, with the change, 3 s later
  EXPECT_GE(wait_change(dir() / "fl1017.bin", b, 4500ms), 2800ms);
  EXPECT_EQ(read_file(dir() / "fl1017.bin"), project(0xB, 16.0f));
  EXPECT_EQ(read_file(dir() / "fl1014.bin"), a);
  EXPECT_EQ(c.revert(), 32);  // nothing on trial any more
}

TEST_F(Trial, RevertReturnsToThePreviousProject)
{
  ASSERT_EQ(c.revert(), 0);
  c.close();
  ASSERT_TRUE(rf->rt->wait_for("Restart after a revert: the previous project runs again.\n"
                               "The stop mode of this process is running!\n"))
      << rf->rt->output();
  std::this_thread::sleep_for(1000ms);
  ASSERT_TRUE(rf->connect(c, 20000ms)) << rf->rt->output();
  EXPECT_TRUE(rf->rt->only_first_process_runs()) << "the revert's restart kept the process";
  mvtune::runtime_status s;
  ASSERT_EQ(c.status(&s), 0);
  EXPECT_EQ(s.state, 2);
  EXPECT_EQ(state_flags(dir()), 0x01u);
  EXPECT_EQ(running_marker(), 0xA);
  bytes active;
  ASSERT_EQ(c.upload(2, &active), 0);
  EXPECT_EQ(active, a);
}

}  // namespace
