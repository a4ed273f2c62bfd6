// Kills the runtime (SIGKILL to its whole process group) at random moments of the life of a
// project on trial and starts it again on what it left: during the download of B, the restart
// into the trial, a parameter write during the trial, the confirm or the revert, the save and
// restart that follow. After every kill the runtime boots and runs A or B, never a mixture of
// them, never B once a revert was answered, B once a confirm was answered; both copies are
// whole images (A, B, or B with the parameter written during the trial) and no temporary file
// is left. The kill points come from a fixed seed and run in parallel, each in its own folder.
#include "host/tuning.h"
#include "tuning_support.h"

#include <condition_variable>
#include <mutex>
#include <random>
#include <sstream>

namespace {

using namespace tuning_test;

constexpr int kill_points = 56;
constexpr int workers = 7;

struct kill_point {
  int phase;  // the step of the life cycle at whose start the delay begins
  int delay_ms;
  bool confirm;  // the trial ends confirmed (else reverted)
};

enum phase : int { starting, downloading, restarting, writing, ending, after_end, phases };

// What the tool has seen answered before the kill.
struct progress {
  std::mutex m;
  std::condition_variable cv;
  int phase = -1;
  std::atomic<bool> killed{false};
  std::atomic<bool> confirmed{false};
  std::atomic<bool> reverted{false};
  void enter(int p) {
    std::lock_guard<std::mutex> g(m);
    phase = p;
    cv.notify_all();
  }
  bool wait_for_phase(int p, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, limit, [&] { return phase >= p; });
  }
};

// A process of the group that is not a zombie (a restarted runtime is no child of ours, so
// nobody here reaps it once killed).
bool group_running(int pgid) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (rest >> state >> ppid >> pgrp && pgrp == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

bool connect_to(mvtune::client& c, uint16_t port, const progress& pr, std::chrono::milliseconds limit) {
  const auto end = clock_type::now() + limit;
  while (!pr.killed && clock_type::now() < end) {
    if (c.connect("127.0.0.1", port, 500)) {
      mvtune::runtime_status s;
      if (c.status(&s) == 0) return true;
    }
    c.close();
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The life cycle as a tool drives it, until it ends or the runtime is killed.
void life_cycle(uint16_t port, const bytes& b, bool confirm, progress& pr) {
  mvtune::client c;
  c.timeout_ms = 2000;
  pr.enter(starting);
  if (!connect_to(c, port, pr, 20000ms)) return;
  pr.enter(downloading);
  if (c.download(1, b) != 0) return;
  pr.enter(restarting);
  if (c.restart() != 0) return;
  c.close();
  std::this_thread::sleep_for(300ms);  // the old process is going
  if (!connect_to(c, port, pr, 20000ms)) return;
  pr.enter(writing);
  if (c.write_param(4, 1, float_value(20.0f)) != 0) return;
  pr.enter(ending);
  if (confirm) {
    if (c.confirm() != 0) return;
    pr.confirmed = true;
    pr.enter(after_end);
    c.restart();  // the stop saves the image with the parameter into the confirmed copy
  } else {
    if (c.revert() != 0) return;
    pr.reverted = true;
    pr.enter(after_end);
  }
  c.close();
  std::this_thread::sleep_for(300ms);
  if (!connect_to(c, port, pr, 20000ms)) return;
  pr.enter(phases);
}

std::vector<kill_point> make_points() {
  std::mt19937 rng(20251219);
  std::vector<kill_point> points;
  for (int i = 0; i < kill_points; ++i) {
    kill_point k;
    k.phase = int(rng() % phases);
    // the download of two blocks, the parameter write and the confirm or revert are over in a
    // few ms; the start, the restart into the trial and what follows the end take some 100 ms
    static const int range_ms[phases] = {500, 15, 600, 5, 5, 900};
    k.delay_ms = int(rng() % range_ms[k.phase]);
    k.confirm = rng() % 2 == 0;
    points.push_back(k);
  }
  return points;
}

std::string describe(const kill_point& k) {
  return "phase " + std::to_string(k.phase) + " +" + std::to_string(k.delay_ms) + " ms, " +
         (k.confirm ? "confirm" : "revert");
}

// What a kill point saw: the step the kill came in, and which end was answered.
struct outcome {
  int phase = -1;
  bool confirmed = false;
  bool reverted = false;
};

// One kill point in a folder of its own; failures are added to the test.
void run_point(const kill_point& k, const bytes& a, const bytes& b, const bytes& b_changed, outcome* out) {
  SCOPED_TRACE(describe(k));
  TempDir sys, dir;
  write_file(dir.path / "fl1014.bin", a);
  write_file(dir.path / "fl1012.bin", state_file(0x01));
  const std::vector<std::string> args{"-n", "t", "-f", dir.str()};
  const std::vector<std::string> env{"MORVANECORE_SYSDIR=" + sys.str(), "MORVANE_TEST_STOP_MS=100"};
  progress pr;
  {
    Runtime rt(args, env);
    ASSERT_TRUE(rt.started());
    std::thread tool([&] { life_cycle(rt.port(), b, k.confirm, pr); });
    if (pr.wait_for_phase(k.phase, 30000ms))
      std::this_thread::sleep_for(std::chrono::milliseconds(k.delay_ms));
    pr.killed = true;
    rt.signal_group(SIGKILL);
    {
      std::lock_guard<std::mutex> g(pr.m);
      out->phase = pr.phase;
    }
    out->confirmed = pr.confirmed;
    out->reverted = pr.reverted;
    EXPECT_NE(rt.wait_exit(5000ms), -1);  // killed, or ended by a restart before
    for (const auto end = clock_type::now() + 5000ms; group_running(rt.pid()) && clock_type::now() < end;)
      std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(group_running(rt.pid())) << "a process of the killed runtime still runs";
    tool.join();
  }
  // Whatever the kill cut short: both copies are whole, nothing half-written stays behind.
  EXPECT_EQ(read_file(dir.path / "fl1014.bin"), a);
  if (fs::exists(dir.path / "fl1017.bin")) {
    const bytes s = read_file(dir.path / "fl1017.bin");
    EXPECT_TRUE(s == b || s == b_changed) << "fl1017.bin is neither B nor B with its parameter";
    if (pr.reverted) {
      EXPECT_EQ(s, b) << "the trial's change outlived its revert";
    }
  }

  Runtime boot(args, {"MORVANECORE_SYSDIR=" + sys.str()});
  ASSERT_TRUE(boot.wait_for("System started...\r\n", 20000ms)) << boot.output();
  EXPECT_EQ(boot.count("Tuning mode\n"), 0u) << boot.output();
  mvtune::client c;
  progress none;
  ASSERT_TRUE(connect_to(c, boot.port(), none, 20000ms));
  mvtune::runtime_status st;
  ASSERT_EQ(c.status(&st), 0);
  bytes info;
  ASSERT_EQ(c.program_info(&info), 0);
  ASSERT_FALSE(info.empty());
  const int marker = info[0];
  EXPECT_TRUE(marker == 0xA || marker == 0xB) << marker;
  if (st.state == tuning_state_on_trial) {
    EXPECT_EQ(marker, 0xB) << "a trial runs B";
  }
  EXPECT_TRUE(st.state == tuning_state_running || st.state == tuning_state_on_trial) << int(st.state);
  if (pr.reverted) {
    EXPECT_EQ(marker, 0xA) << "B runs although its revert was answered";
  }
  if (pr.confirmed) {
    EXPECT_EQ(marker, 0xB) << "A runs although the confirm of B was answered";
    EXPECT_EQ(st.state, 2);
  }
  // the parameter is A's, or B's as downloaded or as written during the trial: never a mixture
  mvtune::value v;
  ASSERT_EQ(c.read_param(4, 1, &v), 0);
  if (marker == 0xA) {
    EXPECT_EQ(v.bits, float_value(10.0f).bits);
  }
  if (marker == 0xB) {
    EXPECT_TRUE(v.bits == float_value(15.0f).bits || v.bits == float_value(20.0f).bits);
  }
  for (const auto& e : fs::directory_iterator(dir.path)) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.rfind("fl10", 0) == 0 && name.size() > 10) << "left behind: " << name;
  }
}

TEST(CrashSafety, KillAtRandomMomentsOfATrialLeavesAWholeIntendedProject) {
  const bytes a = project(0xA);
  const bytes b = project(0xB, 15.0f);
  const bytes b_changed = project(0xB, 20.0f);
  const std::vector<kill_point> points = make_points();
  std::vector<outcome> seen(points.size());
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      for (int i = next++; i < int(points.size()); i = next++)
        run_point(points[i], a, b, b_changed, &seen[i]);
    });
  }
  for (auto& t : pool) t.join();
  // A kill was aimed at every step of the life cycle (its delay began when the step began),
  // after answered confirms and reverts too.
  std::vector<int> aimed(phases, 0), in_phase(phases + 1, 0);
  int confirmed = 0, reverted = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].phase >= points[i].phase) ++aimed[points[i].phase];
    if (seen[i].phase >= 0) ++in_phase[seen[i].phase];
    confirmed += seen[i].confirmed;
    reverted += seen[i].reverted;
  }
  std::string counts, landed;
  for (int p = 0; p < phases; ++p) counts += " " + std::to_string(aimed[p]);
  for (int p = 0; p <= phases; ++p) landed += " " + std::to_string(in_phase[p]);
  std::printf("kills aimed at each step:%s; landing in each step:%s; after a confirm %d, after a revert %d\n",
              counts.c_str(), landed.c_str(), confirmed, reverted);
  for (int p = starting; p < phases; ++p) EXPECT_GE(aimed[p], 3) << "step " << p << counts;
  EXPECT_GE(confirmed, 3);
  EXPECT_GE(reverted, 3);
}

}  // namespace
