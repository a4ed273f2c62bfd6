// Cycle lateness of a 1 ms task (100 parameter-reading blocks, 200 traced links, a system
// block) in an in-process runtime, with nothing else going on and while other work runs beside
// it: a tool connected to the tuning port that has stopped reading during a realtime trace,
// saves of the project back to back, and a second task writing 200 links into the first one
// in every pass. Lateness is the time between two runs of the task's meter block less the
// cycle. MORVANE_BENCH_CYCLES sets the cycles measured per case (default 5000).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/exsys.h"
#include "engine/link.h"
#include "host/storage.h"
#include "platform/thread.h"
#include "tools/runtime_rig.h"

namespace {

uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

rig::lateness measure(uint32_t cycles, uint32_t cycle_ms) {
  rig::meter_reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(cycles * cycle_ms));
  return rig::lateness_of(rig::meter_intervals_us(), cycle_ms);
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

double ratio(int64_t x, int64_t base) { return static_cast<double>(x) / static_cast<double>(base > 0 ? base : 1); }

}  // namespace

int main() {
  const char* env = std::getenv("MORVANE_BENCH_CYCLES");
  const uint32_t cycles = env != nullptr && std::atoi(env) > 0 ? static_cast<uint32_t>(std::atoi(env)) : 5000;
  rig::program_shape shape;
  shape.crossing_links = 200;
  std::string dir = (std::filesystem::temp_directory_path() / "mvbenchXXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  const uint16_t port = free_port();
  if (!rig::start(rig::build_program(shape), port, dir)) {
    std::printf("the program could not be started\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // (a) quiet
  const rig::lateness quiet = measure(cycles, shape.cycle_ms);

  // (b) a tool that has stopped reading during a realtime trace
  rig::lateness stalled_tool{};
  {
    rig::tool tool;
    if (!tool.connect(port) || !tool.send_frame(9, 1) || !tool.wait_frame(7, 5000) || !tool.wait_frame(11, 5000)) {
      std::printf("the tool could not start the trace\n");
      return 1;
    }
    stalled_tool = measure(cycles, shape.cycle_ms);
  }
  // The tool has gone: the trace is switched off.
  for (int i = 0; i < 500 && exsys_get_trace_mode() != exsys_trace_off; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // (c) saves back to back, in a thread of the save task's priority
  saving = true;
  thread_handle saver = thread_start("bench_saves", 256, thread_prio_lowest(), save_loop, nullptr);
  const rig::lateness saves = measure(cycles, shape.cycle_ms);
  saving = false;
  if (saver != nullptr) {
    thread_wait_exit(saver);
    thread_close(saver);
  }

  // (d) a second task writing 200 links into the first one in every pass
  rig::writer_enable(true);
  const rig::lateness crossing = measure(cycles, shape.cycle_ms);
  rig::writer_enable(false);

  rig::stop();
  std::filesystem::remove_all(dir);

  std::printf("\nSummary\n");
  std::printf("cycle lateness of a %u ms task (%u parameter-reading blocks, %u traced links)\n", shape.cycle_ms,
              shape.param_blocks, shape.traced_links);
  print("(a) quiet", quiet);
  print("(b) tool stopped reading, realtime", stalled_tool);
  print("(c) saves back to back", saves);
  print("(d) 200 crossing links per pass", crossing);
  std::printf("saves made during (c): %u\n", saves_made);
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
  return 0;
}
