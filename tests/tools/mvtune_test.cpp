// The mvtune command end to end against the real runtime binary running the README's example
// project: sessions of several commands over one connection (step trace, break point, realtime
// watch), commands from standard input, refusals in words, and the command-line conventions.
#include "host/tuning_status.h"
#include "tools/mvtune_support.h"

namespace {

using namespace mvtest;

// In the example, block 7 (clock) feeds block 3 (compare) by link 5, which starts the generators
// 4 and 5 (links 1, 2) that feed the sum 6 (links 3, 4).
TEST_F(Mvtune, StepTraceByBlockRunsOneBlockPerStep) {
  const run_result r = mvtune("trace tag next next next off");
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  // the start of the trace is the first step; each next one more
  EXPECT_EQ(count_of(r.out, " runs\n"), 4u) << r.out;
  EXPECT_EQ(count_of(r.out, "trace next: done\n"), 3u) << r.out;
  EXPECT_NE(r.out.find("trace off: done"), std::string::npos) << r.out;
}

TEST_F(Mvtune, StepTraceByTimeReportsEveryOutputAtEachStep) {
  const run_result r = mvtune("trace time 300 next next off");
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  // three steps, each reports link 3 (generator 4 into the sum) once
  EXPECT_EQ(count_of(r.out, "link 3 = float"), 3u) << r.out;
}

TEST_F(Mvtune, RunToABlockStepsUntilItHasRun) {
  const run_result r = mvtune("trace tag run 6 mode off");
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  const size_t run = r.out.find("trace run 6: done");
  ASSERT_NE(run, std::string::npos) << r.out;
  // the sum (block 6) runs last in the example's table: every block before it ran on the way
  EXPECT_NE(r.out.find("block 6 runs", run), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("block 5 runs", run), std::string::npos) << r.out;
  // then the step trace by block goes on
  EXPECT_NE(r.out.find("trace mode 1\n", run), std::string::npos) << r.out;
}

TEST_F(Mvtune, BreakPointIsHitDuringARealtimeTrace) {
  const run_result r = mvtune("trace on break 3 watch 3 off");
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("paused at block 3"), std::string::npos) << r.out;
}

TEST_F(Mvtune, WatchPrintsTheRealtimeTraceOfTheSameSession) {
  const run_result r = mvtune("trace on watch 2");
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_GE(count_of(r.out, "link 3 = float"), 2u) << r.out;
  EXPECT_GE(count_of(r.out, "link 4 = float"), 2u) << r.out;
}

TEST_F(Mvtune, SessionFromStandardInputPrintsNotificationsBetweenCommands) {
  const run_result r = mvtune("-i", "echo 'trace on'; sleep 2; echo 'mode'; echo 'param 99 1'; echo 'off'");
  // a refused command is said and the session goes on: the exit code says a command failed
  EXPECT_EQ(r.rc, 1) << r.out << r.err;
  const size_t on = r.out.find("trace on: done"), mode = r.out.find("trace mode 3"),
               off = r.out.find("trace off: done");
  ASSERT_NE(on, std::string::npos) << r.out;
  ASSERT_NE(mode, std::string::npos) << r.out;
  ASSERT_NE(off, std::string::npos) << r.out;
  const size_t value = r.out.find("link 3 = float", on);
  EXPECT_LT(value, mode) << "no notification printed while no command came\n" << r.out;
  EXPECT_NE(r.err.find("param 99 1: refused: no such block (status 21)"), std::string::npos) << r.err;
}

TEST_F(Mvtune, ForcedAfterReleaseSaysNotForcedWithoutAValue) {
  // (until the generator has written link 3 once, it has the type of a fresh cell, bool)
  const run_result r = mvtune("trace on watch 1 trace off force 3 float 225 forced 3 release 3 forced 3");
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("link 3 forced to float 225\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("link 3 not forced\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("not forced,"), std::string::npos) << r.out;
}

TEST_F(Mvtune, RefusalsAreSaidInWords) {
  struct Case {
    const char* args;
    const char* err;
  } const cases[] = {
      {"param 99 1", "refused: no such block (status 21)"},
      {"param 4 9", "refused: no such parameter (status 23)"},
      {"forced 99", "refused: no such link (status 22)"},
      {"options 3 0 0", "refused: the link already has these options and mask (status 16)"},
      {"trace next", "refused: not in a step trace (trace time MS or trace tag first) (status 27)"},
      {"trace break 3", "refused: a break point is set during a realtime trace (trace on first) (status 39)"},
      {"trace on on", "refused: another trace mode is on (trace off first) (status 28)"},
      {"confirm", "refused: nothing on trial to confirm or revert (status 32)"},
      {"trace run 3", "refused: not in a step trace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const run_result r = mvtune(c.args);
    EXPECT_EQ(r.rc, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("usage"), std::string::npos) << r.err;
  }
}

TEST_F(Mvtune, DownloadSaysWhatBecomesOfTheImage) {
  // the project's own image into the primary copy: it becomes the active copy
  const run_result up = mvtune("upload 2 '" + (work_.path / "active.bin").string() + "'");
  ASSERT_EQ(up.rc, 0) << up.out << up.err;
  const run_result r = mvtune("download 3 '" + (work_.path / "active.bin").string() + "'");
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_NE(
      r.out.find("written into the primary copy (fl1014.bin), now the active copy; it runs after the next "
                 "restart"),
      std::string::npos)
      << r.out;
  // the progress line ends before anything else is said
  EXPECT_NE(r.err.find(" bytes\n"), std::string::npos) << r.err;
}

TEST_F(Mvtune, TakenToolPlaceIsSaid) {
  // a first tool holds the place for 4 s
  const std::string bin = std::string(std::getenv("MORVANE_BINARY_DIR")) + "/tools/mvtune";
  const std::string first = "'" + bin + "' -p " + std::to_string(rt_->port()) + " watch 4 >/dev/null 2>&1 &";
  ASSERT_EQ(std::system(first.c_str()), 0);
  std::this_thread::sleep_for(1000ms);
  const run_result r =
      run_tool("mvtune", "-p " + std::to_string(rt_->port()) + " -t 1500 status", work_.path);
  EXPECT_EQ(r.rc, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("the tool place is taken by another tool"), std::string::npos) << r.err;
  // once it has gone the place is free again
  const run_result after = mvtune("status");
  EXPECT_EQ(after.rc, 0) << after.err;
}

// Without any runtime: what is wrong with a command line is said before anything is reached.
TEST(MvtuneCommandLine, ArgumentsAreCheckedBeforeConnecting) {
  TempDir dir;
  const uint16_t port = free_port();
  const std::string p = "-p " + std::to_string(port) + " -t 300 ";
  struct Case {
    std::string args;
    int rc;
    const char* err;
  } const cases[] = {
      {"-p 70000 status", 2, "-p: '70000' is not a port number"},
      {p + "force 3 bool maybe", 2, "'maybe' is not a value of type 'bool'"},
      {p + "watch abc", 2, "'abc' is not a number of seconds"},
      {p + "bogus", 2, "unknown command 'bogus'"},
      {p + "download 2 x.bin", 2, "a download goes into area 1 (passive copy), 3 (primary) or 4 (secondary)"},
      {p + "download 1 /nonexistent/x.bin", 2, "cannot read /nonexistent/x.bin"},
      {p + "upload 5 x.bin", 2, "the areas are 1 to 4"},
      {p + "options 3 1", 2, "wants LINK, or LINK INVERT MASK"},
      {p + "trace", 2, "trace wants one of"},
      {p + "next", 2, "'next' is a trace operation: trace next"},
      {p + "status -w x", 2, "-w wants a number of seconds"},
      {p + "-i status", 2, "-i reads the commands from standard input"},
      {p + "status", 1, "cannot connect to 127.0.0.1 port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const run_result r = run_tool("mvtune", c.args, dir.path);
    EXPECT_EQ(r.rc, c.rc) << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    if (c.rc == 2) {
      EXPECT_EQ(r.err.find("cannot connect"), std::string::npos) << r.err;
    }
  }
}

TEST(MvtuneCommandLine, HelpAndVersionOnStandardOutput) {
  TempDir dir;
  for (const char* tool : {"mvtune", "mvimage"}) {
    SCOPED_TRACE(tool);
    const run_result h = run_tool(tool, "--help", dir.path);
    EXPECT_EQ(h.rc, 0);
    EXPECT_NE(h.out.find("usage: "), std::string::npos) << h.out;
    EXPECT_EQ(h.err, "");
    const run_result v = run_tool(tool, "--version", dir.path);
    EXPECT_EQ(v.rc, 0);
    EXPECT_TRUE(
        std::regex_search(v.out, std::regex(std::string("^") + tool + " [0-9]+\\.[0-9]+\\.[0-9]+\n$")))
        << v.out;
    const run_result none = run_tool(tool, "", dir.path);
    EXPECT_EQ(none.rc, 2);
    EXPECT_NE(none.err.find("usage: "), std::string::npos) << none.err;
  }
}

// Every status a reply 6 can carry has its words; numbers no part answers have none.
TEST(MvtuneStatusText, EveryStatusHasAText) {
  const int answered[] = {
      tuning_st_no_storage,
      tuning_st_unknown_code,
      tuning_st_no_image,
      tuning_st_read_failed,
      tuning_st_write_failed,
      tuning_st_bad_block,
      tuning_st_too_large,
      tuning_st_no_restart,
      tuning_st_bad_download_area,
      tuning_st_bad_upload_area,
      tuning_st_no_trace,
      tuning_st_no_link_options,
      tuning_st_no_forced,
      tuning_st_no_param_read,
      tuning_st_no_param_write,
      tuning_st_bad_length,
      tuning_st_no_trace_mode,
      tuning_st_no_select,
      tuning_st_no_program_info,
      tuning_st_no_read_options,
      exsys_st_same_options,
      exsys_st_no_block,
      exsys_st_no_link,
      exsys_st_no_param,
      exsys_st_not_queued,
      exsys_st_not_stepping,
      exsys_st_mode_conflict,
      exsys_st_stopping,
      exsys_st_not_realtime,
      exsys_st_nothing_to_step,
      exsys_st_bad_request,
      exsys_st_no_memory,
      uint8_t(exsys_st_no_memory),
      flash_bad_header,
      flash_short_read,
      flash_io_error,
      flash_no_file,
      flash_bad_op,
      flash_no_trial,
  };
  for (int s : answered) {
    SCOPED_TRACE(s);
    const char* t = tuning_status_text(s);
    ASSERT_NE(t, nullptr);
    EXPECT_GT(std::strlen(t), 5u);
  }
  EXPECT_EQ(tuning_status_text(0), nullptr);
  EXPECT_EQ(tuning_status_text(200), nullptr);
}

}  // namespace
