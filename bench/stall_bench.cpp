// Cycle lateness of a 1 ms task (100 parameter-reading blocks, 200 traced links, a system
// block) in an in-process runtime, with nothing else going on and while other work runs beside
// it: a tool connected to the tuning port that has stopped reading during a realtime trace,
// saves of the project back to back, and a second task writing 200 links into the first one
// in every pass. Lateness is the time between two runs of the task's meter block less the
// cycle. The tool's case is measured once its connection takes nothing more. Beside the task,
// a bare loop that sleeps 1 ms at a time shows the lateness the machine itself gives a thread
// in the same moments. The four cases take turns in rounds, so that what the machine itself
// does (other programs, the host of a virtual machine) falls on each of them alike.
// MORVANE_BENCH_CYCLES sets the cycles measured per case (default 5000), MORVANE_BENCH_ROUNDS
// the rounds they are spread over (default 10). The goal line is a figure, not a verdict: the
// program fails only when a case could not be set up (no tool, no save made).
#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_ports.h"
#include "engine/exsys.h"
#include "engine/link.h"
#include "host/storage.h"
#include "platform/thread.h"
#include "tools/runtime_rig.h"

namespace {

// The bare loop: sleeps 1 ms, notes the interval under the case being measured (-1: none).
constexpr int case_count = 4;
std::atomic<int> bare_case{-1};
std::atomic<bool> bare_on{true};
std::vector<int64_t> bare_us[case_count];  // the loop's own until it has been joined
void bare_loop() {
  using steady = std::chrono::steady_clock;
  steady::time_point last = steady::now();
  while (bare_on.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const steady::time_point now = steady::now();
    const int c = bare_case.load();
    if (c >= 0)
      bare_us[c].push_back(std::chrono::duration_cast<std::chrono::microseconds>(now - last).count());
    last = now;
  }
}

// Runs of the meter over `cycles` cycles, added to `into`; the bare loop's under case `which`.
void measure(uint32_t cycles, uint32_t cycle_ms, int which, std::vector<int64_t>& into) {
  rig::meter_reset();
  bare_case = which;
  std::this_thread::sleep_for(std::chrono::milliseconds(cycles * cycle_ms));
  bare_case = -1;
  const std::vector<int64_t> got = rig::meter_intervals_us();
  into.insert(into.end(), got.begin(), got.end());
}

void print(const char* name, const rig::lateness& l) {
  std::printf("%-34s cycles %6zu  p50 %7lld us  p99 %7lld us  max %8lld us\n", name, l.cycles,
              static_cast<long long>(l.p50), static_cast<long long>(l.p99), static_cast<long long>(l.max));
}

std::atomic<bool> saving{false};
uint32_t saves_made = 0;
uint32_t save_loop(void*) {
  while (saving.load()) {
    cfg_set_dirty(1);  // a parameter changed: the save writes the image
    flash_config_save();
    if (cfg_get_dirty() == 0) ++saves_made;  // written (a save that fails leaves it set)
  }
  return 0;
}

// The runtime's end of the tool's connection: the connected socket of this process on the
// tuning port (-1: none yet).
int runtime_end(uint16_t port) {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int found = -1;
  while (dirent* e = ::readdir(d)) {
    const int fd = std::atoi(e->d_name);
    if (e->d_name[0] < '0' || e->d_name[0] > '9' || fd == ::dirfd(d)) continue;
    sockaddr_in a{}, peer{};
    socklen_t len = sizeof a, peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0) {
      found = fd;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Waits until the connection to the tool takes nothing more: the runtime's send queue on it has
// stood still, not empty, for 200 ms (the kernel's buffers are full, so the runtime's own queue
// fills next). False when that has not come within limit_ms.
bool wait_connection_full(uint16_t port, uint32_t limit_ms) {
  int last = -1, still = 0;
  for (uint32_t waited = 0; waited < limit_ms; waited += 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int fd = runtime_end(port);
    int queued = -1;
    if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &queued) != 0) queued = -1;
    still = queued > 0 && queued == last ? still + 1 : 0;
    last = queued;
    if (still >= 4) return true;
  }
  return false;
}

double ratio(int64_t x, int64_t base) {
  return static_cast<double>(x) / static_cast<double>(base > 0 ? base : 1);
}

}  // namespace

int main() {
  const char* env = std::getenv("MORVANE_BENCH_CYCLES");
  const uint32_t cycles = env != nullptr && std::atoi(env) > 0 ? static_cast<uint32_t>(std::atoi(env)) : 5000;
  rig::program_shape shape;
  shape.crossing_links = 200;
  std::string dir = (std::filesystem::temp_directory_path() / "mvbenchXXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  const uint16_t port = testports::pick();
  if (!rig::start(rig::build_program(shape), port, dir)) {
    std::printf("the program could not be started\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const char* rounds_env = std::getenv("MORVANE_BENCH_ROUNDS");
  const uint32_t rounds =
      rounds_env != nullptr && std::atoi(rounds_env) > 0 ? static_cast<uint32_t>(std::atoi(rounds_env)) : 10;
  const uint32_t slice = cycles / rounds > 0 ? cycles / rounds : 1;
  std::vector<int64_t> quiet_us, stalled_us, saves_us, crossing_us;
  for (std::vector<int64_t>& v : bare_us) v.reserve(cycles + 1000);
  std::thread bare(bare_loop);
  for (uint32_t round = 0; round < rounds; ++round) {
    // (a) quiet
    measure(slice, shape.cycle_ms, 0, quiet_us);

    // (b) a tool that has stopped reading during a realtime trace
    {
      rig::tool tool;
      if (!tool.connect(port) || !tool.send_frame(9, 1) || !tool.wait_frame(7, 5000) ||
          !tool.wait_frame(11, 5000)) {
        std::printf("the tool could not start the trace\n");
        return 1;
      }
      if (!wait_connection_full(port, 20000)) {
        std::printf("the connection to the tool did not fill\n");
        return 1;
      }
      measure(slice, shape.cycle_ms, 1, stalled_us);
    }
    // The tool has gone: the trace is switched off.
    for (int i = 0; i < 500 && exsys_get_trace_mode() != exsys_trace_off; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // (c) saves back to back, in a thread of the save task's priority
    saving = true;
    thread_handle saver = thread_start("bench_saves", 256, thread_prio_lowest(), save_loop, nullptr);
    measure(slice, shape.cycle_ms, 2, saves_us);
    saving = false;
    if (saver != nullptr) {
      thread_wait_exit(saver);
      thread_close(saver);
    }

    // (d) a second task writing 200 links into the first one in every pass
    rig::writer_enable(true);
    measure(slice, shape.cycle_ms, 3, crossing_us);
    rig::writer_enable(false);
  }
  bare_on = false;
  bare.join();
  const rig::lateness quiet = rig::lateness_of(quiet_us, shape.cycle_ms);
  const rig::lateness stalled_tool = rig::lateness_of(stalled_us, shape.cycle_ms);
  const rig::lateness saves = rig::lateness_of(saves_us, shape.cycle_ms);
  const rig::lateness crossing = rig::lateness_of(crossing_us, shape.cycle_ms);

  rig::stop();
  std::filesystem::remove_all(dir);

  std::printf("\nSummary\n");
  std::printf(
      "cycle lateness of a %u ms task (%u parameter-reading blocks, %u traced links), cases in turn over %u "
      "rounds\n",
      shape.cycle_ms, shape.param_blocks, shape.traced_links, rounds);
  print("(a) quiet", quiet);
  print("(b) tool stopped reading, realtime", stalled_tool);
  print("(c) saves back to back", saves);
  print("(d) 200 crossing links per pass", crossing);
  std::printf("saves made during (c): %u\n", saves_made);
  std::printf("a bare 1 ms sleep loop in the same moments (the machine's own lateness):\n");
  const char* case_names[case_count] = {"(a)", "(b)", "(c)", "(d)"};
  for (int c = 0; c < case_count; ++c) {
    const rig::lateness b = rig::lateness_of(bare_us[c], 1);
    std::printf("  during %s                       cycles %6zu  p50 %7lld us  p99 %7lld us  max %8lld us\n",
                case_names[c], b.cycles, static_cast<long long>(b.p50), static_cast<long long>(b.p99),
                static_cast<long long>(b.max));
  }
  const struct {
    const char* name;
    const rig::lateness& l;
  } cases[] = {{"(b)", stalled_tool}, {"(c)", saves}, {"(d)", crossing}};
  bool within = true;
  for (const auto& c : cases) {
    const double r99 = ratio(c.l.p99, quiet.p99), rmax = ratio(c.l.max, quiet.max);
    std::printf("%s / (a): p99 %.2fx  max %.2fx\n", c.name, r99, rmax);
    within = within && r99 <= 1.5 && rmax <= 1.5;
  }
  std::printf("goal (p99 and max of b, c, d within 1.5x of a): %s\n", within ? "met" : "not met");
  if (saves_made == 0) {
    std::printf("no save was made during (c): the run does not count\n");
    return 1;
  }
  return 0;
}
