// The project storage of the real binary, driven by the tuning client: a revert, a direct
// download, a damaged copy or a broken download never cost the confirmed project.
#include "host/tuning.h"
#include "tuning_support.h"

#include <set>

namespace {

using namespace tuning_test;

// ---- a revert drops what changed during the trial

enum class revert_by { tool, system_block };

struct TrialRevert : Trial, ::testing::WithParamInterface<revert_by> {
  // The trial project changes its image by itself in every pass (write-back of a move block).
  void SetUp() override { start_trial(project(0xA), project_with_moves(0xB, 15.0f)); }
};

TEST_P(TrialRevert, PreviousProjectComesBackAsItWas) {
  ASSERT_EQ(c.write_param(4, 1, float_value(20.0f)), 0);
  if (GetParam() == revert_by::tool) {
    ASSERT_EQ(c.revert(), 0);
  } else {
    mvtune::value command{3, 4};  // the move block hands 4 to the system block's command input
    ASSERT_EQ(c.write_param(7, 1, command), 0);
  }
  c.close();
  ASSERT_TRUE(rf->rt->wait_count("The stop mode of this process is running!\n", 2, 10000ms))
      << rf->rt->output();
  ASSERT_TRUE(rf->rt->wait_count("System started...\r\n", 3, 20000ms)) << rf->rt->output();
  expect_back_on_a();
}

INSTANTIATE_TEST_SUITE_P(Storage, TrialRevert, ::testing::Values(revert_by::tool, revert_by::system_block),
                         [](const auto& info) {
                           return info.param == revert_by::tool ? "Tool" : "SystemBlock";
                         });

// ---- a direct download is not overwritten by the save of the old running image

struct DirectDownload : ::testing::TestWithParam<std::tuple<uint16_t, bool>> {};

TEST_P(DirectDownload, DownloadedProjectRunsAfterTheRestart) {
  const auto [area, later] = GetParam();
  const bytes a = project(0xA);
  const bytes c_image = project(0xC, 30.0f);
  runtime_in_folder rf(&a);
  ASSERT_TRUE(rf.started()) << rf.rt->output();
  mvtune::client c;
  ASSERT_TRUE(rf.connect(c));
  ASSERT_EQ(c.write_param(4, 1, float_value(20.0f)), 0);  // a change that is not saved yet
  ASSERT_EQ(c.download(area, c_image), 0);
  const fs::path written = rf.dir.path / (area == 3 ? "fl1014.bin" : "fl1017.bin");
  EXPECT_EQ(read_file(written), c_image);
  if (later) std::this_thread::sleep_for(4000ms);  // the save's 3000 ms have run out
  EXPECT_EQ(read_file(written), c_image);
  ASSERT_TRUE(rf.restart_and_reconnect(c));
  EXPECT_EQ(program_marker(c), 0xC);
  EXPECT_EQ(read_file(written), c_image);
  EXPECT_EQ(state_flags(rf.dir.path), area == 3 ? 0x01u : 0x02u);
}

INSTANTIATE_TEST_SUITE_P(Storage, DirectDownload,
                         ::testing::Combine(::testing::Values(uint16_t(3), uint16_t(4)), ::testing::Bool()),
                         [](const auto& info) {
                           return "Area" + std::to_string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "RestartFourSecondsLater" : "RestartAtOnce");
                         });

// ---- damaged copies and downloads

// A copy whose header is good and whose first record runs past the records.
bytes broken_records(uint8_t marker) {
  bytes img = project(marker);
  const uint32_t info_len =
      uint32_t(img[4]) | uint32_t(img[5]) << 8 | uint32_t(img[6]) << 16 | uint32_t(img[7]) << 24;
  img[12 + info_len + 1] = 0xFF;
  img[12 + info_len + 2] = 0xFF;
  return img;
}

// Starts a runtime on the folder as it is and says which project it runs (-1: none answers
// with a program, e.g. in tuning mode).
struct Boot {
  TempDir sys, dir;
  std::unique_ptr<Runtime> rt;
  mvtune::client c;
  void start() {
    rt = std::make_unique<Runtime>(std::vector<std::string>{"-n", "t", "-f", dir.str()},
                                   std::vector<std::string>{"MORVANECORE_SYSDIR=" + sys.str()});
  }
  bool connect() {
    if (!rt->wait_for("System started...\r\n", 20000ms)) return false;
    for (int i = 0; i < 50; ++i) {
      if (c.connect("127.0.0.1", rt->port(), 1000)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  int state() {
    mvtune::runtime_status s;
    return c.status(&s) == 0 ? s.state : -1;
  }
  int marker() { return program_marker(c); }
};

TEST(StorageDamage, DownloadWithBrokenRecordsIsRefused) {
  const bytes a = project(0xA);
  runtime_in_folder rf(&a);
  ASSERT_TRUE(rf.started()) << rf.rt->output();
  mvtune::client c;
  ASSERT_TRUE(rf.connect(c));
  for (uint16_t area : {1, 3, 4}) {
    SCOPED_TRACE(area);
    EXPECT_EQ(c.download(area, broken_records(0xB)), 4);
    EXPECT_EQ(read_file(rf.dir.path / "fl1014.bin"), a);
    EXPECT_FALSE(fs::exists(rf.dir.path / "fl1017.bin"));
    EXPECT_EQ(state_flags(rf.dir.path), 0x01u);
  }
}

TEST(StorageDamage, TrialCopyThatDoesNotLoadBootsThePreviousCopy) {
  Boot b;
  const bytes a = project(0xA);
  write_file(b.dir.path / "fl1014.bin", a);
  write_file(b.dir.path / "fl1017.bin", broken_records(0xB));
  write_file(b.dir.path / "fl1012.bin", state_file(0x19));  // downloaded, starts on trial now
  b.start();
  ASSERT_TRUE(b.connect()) << b.rt->output();
  EXPECT_EQ(b.state(), tuning_state_running) << b.rt->output();
  EXPECT_EQ(b.marker(), 0xA);
  EXPECT_EQ(state_flags(b.dir.path), 0x01u);
  EXPECT_EQ(read_file(b.dir.path / "fl1014.bin"), a);
  EXPECT_EQ(b.rt->count("Change Normal mode to Tuning mode\n"), 0u);
}

TEST(StorageDamage, CopyShorterThanItsHeaderSaysFallsBackToThePassiveCopy) {
  Boot b;
  // the header announces 0xFFFF0000 bytes; the file holds 16
  write_file(b.dir.path / "fl1014.bin",
             {0xA5, 0x55, 0xFF, 0x00, 0xF0, 0xFF, 0xFE, 0xFF, 0x04, 0, 0, 0, 1, 2, 3, 4});
  write_file(b.dir.path / "fl1017.bin", project(0xB));
  write_file(b.dir.path / "fl1012.bin", state_file(0x01));
  b.start();
  ASSERT_TRUE(b.connect()) << b.rt->output();
  const std::string log = b.rt->output();
  EXPECT_NE(log.find("Corrupt flash active config.\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Load passive config.\r\n"), std::string::npos) << log;
  EXPECT_EQ(b.state(), tuning_state_running);
  EXPECT_EQ(b.marker(), 0xB);
}

TEST(StorageDamage, TemporaryFilesOfAnInterruptedWriteAreRemovedAtStart) {
  Boot b;
  write_file(b.dir.path / "fl1014.bin", project(0xA));
  write_file(b.dir.path / "fl1012.bin", state_file(0x01));
  const std::vector<std::string> left = {"fl1012.bin.a1B2c3", "fl1014.bin.XyZ123", "fl1017.bin.000000"};
  const std::vector<std::string> kept = {"notes.txt", "fl1014.bin.1234567", "fl1099.bin.abcdef"};
  for (const auto& n : left) write_file(b.dir.path / n, {1, 2, 3});
  for (const auto& n : kept) write_file(b.dir.path / n, {1, 2, 3});
  b.start();
  ASSERT_TRUE(b.connect()) << b.rt->output();
  EXPECT_EQ(b.marker(), 0xA);
  for (const auto& n : left) EXPECT_FALSE(fs::exists(b.dir.path / n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(b.dir.path / n)) << n;
}

TEST(StorageTrialTime, StatusRightAfterATrialBootShowsTheWholeTrialTime) {
  // A task of 1 s: the system block's first run comes a second after the start.
  imgb::image img = project_image(0xB);
  img.records[0].blocks[1] = imgb::task_block(2, 1000);
  Boot b;
  write_file(b.dir.path / "fl1014.bin", project(0xA));
  write_file(b.dir.path / "fl1017.bin", img.bytes());
  write_file(b.dir.path / "fl1012.bin", state_file(0x19));
  b.start();
  const auto end = clock_type::now() + 20000ms;
  while (!b.c.connect("127.0.0.1", b.rt->port(), 200) && clock_type::now() < end)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(b.c.connected()) << b.rt->output();
  std::set<uint16_t> seen;
  for (const auto t0 = clock_type::now(); clock_type::now() - t0 < 2500ms;) {
    mvtune::runtime_status s;
    ASSERT_EQ(b.c.status(&s), 0);
    EXPECT_EQ(s.state, 4);
    seen.insert(s.trial_seconds);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_GE(*seen.begin(), 177) << "a trial reported as run out";
  EXPECT_LE(*seen.rbegin(), 180);
}

// ---- the download checks an image as the loader will

// The test project with `links` links more out of block 3's output 1 (into block 4's input 1),
// which has two already: 254 more make 256, one over what an output may have.
bytes project_with_fan(uint8_t marker, uint32_t links) {
  imgb::image img = project_image(marker);
  std::vector<imgb::link> fan;
  for (uint32_t i = 0; i < links; ++i)
    fan.push_back({.id = uint16_t(100 + i), .src = 3, .src_out = 1, .dst = 4, .dst_in = 1});
  img.links(fan);
  return img.bytes();
}

TEST(StorageDownloadCheck, ImageWithSpareBytesIsAcceptedAndRuns) {
  const bytes a = project(0xA);
  runtime_in_folder rf(&a);
  ASSERT_TRUE(rf.started()) << rf.rt->output();
  mvtune::client c;
  ASSERT_TRUE(rf.connect(c));
  bytes b = project(0xB);
  const bytes whole = b;
  b.insert(b.end(), {0xF0, 0xFF, 0xFF, 0x55, 0x00, 0x01, 0x02});
  ASSERT_EQ(c.download(4, b), 0) << rf.rt->output();
  EXPECT_EQ(read_file(rf.dir.path / "fl1017.bin"), b);  // kept as written
  bytes up;
  ASSERT_EQ(c.upload(4, &up), 0);
  EXPECT_EQ(up, whole);  // read as the image alone
  ASSERT_TRUE(rf.restart_and_reconnect(c));
  EXPECT_EQ(program_marker(c), 0xB);
  EXPECT_EQ(rf.rt->count("Change Normal mode to Tuning mode\n"), 0u) << rf.rt->output();
}

TEST(StorageDownloadCheck, ImageTheLoaderWouldRefuseIsRefusedWithItsReason) {
  const bytes a = project(0xA);
  runtime_in_folder rf(&a);
  ASSERT_TRUE(rf.started()) << rf.rt->output();
  mvtune::client c;
  ASSERT_TRUE(rf.connect(c));
  std::this_thread::sleep_for(1500ms);  // the system block's first run sets the log level (2)
  ASSERT_EQ(c.download(4, project_with_fan(0xB, 253)), 0);  // 255 out of one output: fine
  for (uint16_t area : {1, 3, 4}) {
    SCOPED_TRACE(area);
    EXPECT_EQ(c.download(area, project_with_fan(0xC, 254)), 4);
  }
  EXPECT_EQ(read_file(rf.dir.path / "fl1014.bin"), a);
  EXPECT_EQ(state_flags(rf.dir.path), 0x02u);
  EXPECT_TRUE(rf.rt->wait_for("block 3 has more than 255 outgoing links.\n", 2000ms)) << rf.rt->output();
}

TEST(StorageDownloadCheck, CopyTheLoaderRefusesIsLoggedWithItsReason) {
  Boot b;
  const bytes fan = project_with_fan(0xA, 254);
  write_file(b.dir.path / "fl1014.bin", fan);
  write_file(b.dir.path / "fl1012.bin", state_file(0x01));
  b.start();
  ASSERT_TRUE(b.connect()) << b.rt->output();
  EXPECT_EQ(b.state(), tuning_state_tuning_mode) << b.rt->output();  // tuning mode, waiting for a download
  const std::string log = b.rt->output();
  // the fan is the fourth top-level record; its 256th link is the image's last entry
  const std::string reason = "Error loading config.\r\nImage refused: record 4 at byte " +
                             std::to_string(fan.size() - 13) +
                             ": link 353: block 3 has more than 255 outgoing links.\n";
  EXPECT_NE(log.find(reason), std::string::npos) << log;
  EXPECT_NE(log.find("Change Normal mode to Tuning mode\n"), std::string::npos) << log;
}

// ---- a confirm of the system block is shown only once it is durable

// The system block confirms the trial (its command input gets 3); the tool polls the status
// and kills the runtime the moment it no longer reads "on trial". The next boot must run the
// confirmed project. Several rounds, since the window of a confirm that is shown too early is
// a fraction of a save-task round.
TEST(StorageConfirm, KillRightAfterASystemBlockConfirmShowsKeepsTheConfirmedProject) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    Boot b;
    write_file(b.dir.path / "fl1014.bin", project(0xA));
    write_file(b.dir.path / "fl1017.bin", project_with_moves(0xB));
    write_file(b.dir.path / "fl1012.bin", state_file(0x19));  // downloaded, starts on trial now
    b.start();
    ASSERT_TRUE(b.connect()) << b.rt->output();
    ASSERT_EQ(b.state(), tuning_state_on_trial) << b.rt->output();
    ASSERT_EQ(b.c.write_param(7, 1, mvtune::value{3, 3}), 0);  // handed to the command input
    int state = 4;
    const auto end = clock_type::now() + 5000ms;
    while (state == tuning_state_on_trial && clock_type::now() < end) state = b.state();
    b.rt->signal_group(SIGKILL);
    ASSERT_EQ(state, 2) << b.rt->output();
    b.rt->wait_exit(5000ms);
    b.c.close();

    b.start();
    ASSERT_TRUE(b.connect()) << "second boot: " << b.rt->output();
    EXPECT_EQ(b.state(), tuning_state_running);
    EXPECT_EQ(b.marker(), 0xB) << "the confirmed trial was reverted";
    EXPECT_EQ(state_flags(b.dir.path), 0x02u);
  }
}

// ---- tuning mode

TEST(StorageTuningMode, RestartAfterADownloadRunsTheProject) {
  TempDir sys, dir;
  Runtime rt({"-t", "-n", "t", "-f", dir.str()}, {"MORVANECORE_SYSDIR=" + sys.str()});
  ASSERT_TRUE(rt.wait_for("System started...\r\n", 20000ms));
  mvtune::client c;
  bool up = false;
  for (int i = 0; i < 50 && !up; ++i) {
    up = c.connect("127.0.0.1", rt.port(), 1000);
    if (!up) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(up);
  mvtune::runtime_status s;
  ASSERT_EQ(c.status(&s), 0);
  EXPECT_EQ(s.state, 1);
  const bytes a = project(0xA);
  ASSERT_EQ(c.download(1, a), 0);
  ASSERT_EQ(c.restart(), 0);
  c.close();
  ASSERT_TRUE(rt.wait_count("System started...\r\n", 2, 20000ms)) << rt.output();
  EXPECT_EQ(rt.count("Tuning mode\n"), 1u) << rt.output();
  up = false;
  for (int i = 0; i < 50 && !up; ++i) {
    up = c.connect("127.0.0.1", rt.port(), 1000);
    if (!up) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(up);
  ASSERT_EQ(c.status(&s), 0);
  EXPECT_EQ(s.state, 2);
  bytes info;
  ASSERT_EQ(c.program_info(&info), 0);
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info[0], 0xA);
}

}  // namespace
