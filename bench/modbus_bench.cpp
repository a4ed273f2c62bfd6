// Modbus TCP slave throughput, latency and CPU next to the smallest libmodbus server.
//
// The runtime's side is the runtime binary itself on a project built with the image builder:
// one TCP slave channel and one read area of 10 holding registers, sized and started as any
// project is. The libmodbus side is a process of its own running a select loop over a
// modbus_tcp_listen socket and its connections, modbus_receive and modbus_reply on a mapping.
// libmodbus clients read the 10 registers one request at a time over loopback, first one
// client, then several in parallel; each case runs on every server in turn, several rounds, on a
// quiet machine and then with the machine loaded by busy processes that this program starts
// (one per core unless --load says otherwise). Printed per round: requests per second, worst
// and 99th-percentile latency, the server process's CPU per answered request, failed requests;
// the summary gives the medians over the rounds and the ratios runtime / libmodbus.
//
// A second slave channel of the project has time-out 0 and so hands every request on at once:
// it shows what serving one request at a time costs.
//
// Usage: modbus_bench PATH_TO_MORVANECORE [options]. Options: --requests N (per case and server,
// default 20000), --clients A,B (default 1,8), --rounds N (default 3), --load N (busy
// processes of the loaded case, default one per core; 0 leaves the loaded case out), --only
// NAME (one server alone, for profiling: "libmodbus", "runtime" or "runtime, time-out 0").
#include <errno.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_process.h"
#include "libmodbus_peer.h"
#include "mb_project.h"
#include "tests/test_ports.h"

namespace {

using clk = std::chrono::steady_clock;

constexpr uint16_t registers = 10;

struct result {
  double per_s = 0;
  double worst_ms = 0;
  double p99_ms = 0;
  double cpu_us = 0;  // the server process's CPU per answered request
  int failed = 0;
};

// clients libmodbus masters, each reading `registers` holding registers `total / clients` times
// from the server process `pid`.
result drive(uint16_t port, pid_t pid, int clients, int total) {
  const int each = total / clients;
  std::vector<std::vector<float>> lat(clients);
  std::atomic<int> failed{0}, ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  clk::time_point t0{}, t1{};
  for (int k = 0; k < clients; ++k)
    threads.emplace_back([&, k] {
      modbus_t* m = modbus_new_tcp("127.0.0.1", port);
      modbus_set_response_timeout(m, 1, 0);
      modbus_set_slave(m, 1);
      bool up = false;
      for (int i = 0; i < 200 && !(up = modbus_connect(m) == 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      lat[k].reserve(each);
      uint16_t r[registers];
      // One exchange before the clock starts: the connection is set up on both sides.
      if (up && modbus_read_registers(m, 0, registers, r) != registers) modbus_flush(m);
      ++ready;
      go.wait(false);
      for (int i = 0; i < each; ++i) {
        const auto a = clk::now();
        const bool ok = up && modbus_read_registers(m, 0, registers, r) == registers;
        lat[k].push_back(std::chrono::duration<float, std::milli>(clk::now() - a).count());
        if (!ok) {
          ++failed;
          if (up) modbus_flush(m);
        }
      }
      modbus_close(m);
      modbus_free(m);
    });
  while (ready.load() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int64_t cpu0 = benchproc::cpu_ns(pid);
  t0 = clk::now();
  go = true;
  go.notify_all();
  for (auto& t : threads) t.join();
  t1 = clk::now();
  const int64_t cpu1 = benchproc::cpu_ns(pid);
  std::vector<float> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  result res;
  // Answered requests per second; a failed one counts in the latencies (its wait) but not here.
  res.per_s =
      (all.size() - static_cast<size_t>(failed.load())) / std::chrono::duration<double>(t1 - t0).count();
  res.worst_ms = all.empty() ? 0 : all.back();
  res.p99_ms = all.empty() ? 0 : all[all.size() * 99 / 100];
  res.failed = failed.load();
  const size_t answered = all.size() - static_cast<size_t>(failed.load());
  res.cpu_us = cpu0 >= 0 && cpu1 >= cpu0 && answered ? (cpu1 - cpu0) / 1000.0 / answered : 0;
  return res;
}

// The runtime's slave channel answers once its task is running.
bool wait_serving(uint16_t port) {
  modbus_t* m = modbus_new_tcp("127.0.0.1", port);
  modbus_set_slave(m, 1);
  bool ok = false;
  for (int i = 0; i < 500 && !ok; ++i) {
    uint16_t r[registers];
    if (modbus_connect(m) == 0) {
      ok = modbus_read_registers(m, 0, registers, r) == registers;
      modbus_close(m);
    }
    if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  modbus_free(m);
  return ok;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::vector<int> parse_list(const char* s) {
  std::vector<int> out;
  for (const char* p = s; *p;) {
    char* end = nullptr;
    const long v = std::strtol(p, &end, 10);
    if (end == p) break;
    if (v > 0) out.push_back(static_cast<int>(v));
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

// The servers measured side by side.
struct server {
  server(const char* n, uint16_t p, pid_t id) : name(n), port(p), pid(id) {}
  const char* name;
  uint16_t port;
  pid_t pid;
  std::vector<double> per_s, worst, p99, cpu;
  int failed = 0;
};

// The libmodbus server in a process of its own (forked before this process has any thread):
// its port, or 0; it ends when this process closes `*keep` or ends.
uint16_t start_libmodbus(pid_t* pid, int* keep) {
  int port_pipe[2], keep_pipe[2];
  if (pipe(port_pipe) != 0 || pipe(keep_pipe) != 0) return 0;
  *pid = fork();
  if (*pid < 0) return 0;
  if (*pid == 0) {
    close(port_pipe[0]);
    close(keep_pipe[1]);
    {
      mbtest::libmodbus_server lib;
      for (int i = 0; i < registers; ++i) lib.map->tab_registers[i] = static_cast<uint16_t>(0x100 + i);
      const uint16_t p = lib.listen_fd >= 0 ? lib.port : 0;
      if (write(port_pipe[1], &p, sizeof p) != sizeof p) _exit(1);
      char c;
      while (read(keep_pipe[0], &c, 1) > 0) {}
    }
    _exit(0);
  }
  close(port_pipe[1]);
  close(keep_pipe[0]);
  *keep = keep_pipe[1];
  uint16_t p = 0;
  if (read(port_pipe[0], &p, sizeof p) != sizeof p) p = 0;
  close(port_pipe[0]);
  return p;
}

std::vector<uint8_t> slave_project(uint16_t port, uint16_t port_b) {
  imgb::image img;
  img.target = imgb::target_info{};
  img.blocks({imgb::system_block(1, 100), imgb::task_block(2, 10), mbtest::tcp_slave(10, port, 0, 32, 1000),
              mbtest::read_area(11, 1, true, 0, registers), mbtest::tcp_slave(20, port_b, 0, 32, 0),
              mbtest::read_area(21, 1, true, 0, registers)});
  img.links({mbtest::lnk(1, 10, 1, 11, 1), mbtest::lnk(2, 20, 1, 21, 1)});
  return img.bytes();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') {
    std::fprintf(stderr,
                 "usage: %s PATH_TO_MORVANECORE [--requests N] [--clients A,B] [--rounds N] [--load N] "
                 "[--only NAME]\n",
                 argv[0]);
    return 2;
  }
  // First, while this process has no thread: the libmodbus server's process.
  pid_t lib_pid = -1;
  int lib_keep = -1;
  const uint16_t lib_port = start_libmodbus(&lib_pid, &lib_keep);
  const std::string runtime = argv[1];
  int requests = 20000, rounds = 3;
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  int load = cores > 0 ? static_cast<int>(cores) : 1;
  std::string only;
  std::vector<int> client_counts = {1, 8};
  for (int i = 2; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--requests"))
      requests = std::max(1, std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--clients"))
      client_counts = parse_list(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--rounds"))
      rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--load"))
      load = std::max(0, std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--only"))
      only = argv[i + 1];
  }
  if (lib_port == 0) {
    std::fprintf(stderr, "libmodbus server did not start\n");
    return 1;
  }
  char tmpl[] = "/tmp/modbus_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir = tmpl;
  // Two slave channels of one project: the first serves one request at a time (time-out 1 s),
  // the second has time-out 0, so it hands every request on at once: how much the first pays
  // for its one exchange at a time.
  const uint16_t port = testports::pick(), port_b = testports::pick();
  benchproc::runtime_process rt;
  if (!rt.start(runtime, dir, slave_project(port, port_b), testports::pick()) || !wait_serving(port) ||
      !wait_serving(port_b)) {
    std::fprintf(stderr, "runtime slave did not start:\n%s\n", benchproc::read_text(rt.out).c_str());
    return 1;
  }
  std::printf(
      "Modbus TCP, read %u holding registers, %d requests per case and server, %d rounds, loaded case: %d "
      "busy processes\n",
      registers, requests, rounds, load);
  struct row {
    bool loaded;
    int clients;
    std::vector<server> servers;
  };
  std::vector<row> rows;
  for (bool loaded : {false, true}) {
    if (loaded && load == 0) continue;
    for (int clients : client_counts)
      rows.push_back({loaded,
                      clients,
                      {{"libmodbus", lib_port, lib_pid},
                       {"runtime", port, rt.proc.pid},
                       {"runtime, time-out 0", port_b, rt.proc.pid}}});
  }
  // Round by round, every case on every server in turn, the quiet cases and then the loaded ones.
  for (int k = 0; k < rounds; ++k) {
    for (bool loaded : {false, true}) {
      benchproc::busy_load busy;
      for (row& r : rows) {
        if (r.loaded != loaded) continue;
        if (loaded && busy.pids.empty()) busy.start(static_cast<unsigned>(load));
        std::printf("  %s, %d client(s), round %d:", loaded ? "loaded" : "quiet", r.clients, k + 1);
        for (server& s : r.servers) {
          if (!only.empty() && only != s.name) continue;
          const result x = drive(s.port, s.pid, r.clients, requests);
          s.per_s.push_back(x.per_s);
          s.worst.push_back(x.worst_ms);
          s.p99.push_back(x.p99_ms);
          s.cpu.push_back(x.cpu_us);
          s.failed += x.failed;
          std::printf(" | %s %.0f/s worst %.2f ms p99 %.2f ms cpu %.1f us failed %d", s.name, x.per_s,
                      x.worst_ms, x.p99_ms, x.cpu_us, x.failed);
          std::fflush(stdout);
        }
        std::printf("\n");
      }
    }
  }
  rt.proc.stop();
  close(lib_keep);
  kill(lib_pid, SIGKILL);
  waitpid(lib_pid, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  std::printf("\nSummary\n");
  std::printf(
      "  Modbus TCP slave (runtime binary), %u holding registers per read, medians of %d rounds of %d "
      "requests;\n",
      registers, rounds, requests);
  std::printf(
      "  loaded: %d busy processes started by the benchmark; cpu: the server process's CPU per answered "
      "request;\n",
      load);
  std::printf(
      "  ratios against libmodbus (req/s: higher is better; worst latency and cpu: lower is better):\n");
  std::printf("  %-6s %-7s %-20s %10s %7s %10s %7s %9s %8s %7s %7s\n", "load", "clients", "server", "req/s",
              "ratio", "worst", "ratio", "p99", "cpu", "ratio", "failed");
  bool any_failed = false;
  std::vector<std::string> goals;
  for (const row& r : rows) {
    const server& l = r.servers[0];
    for (const server& s : r.servers) {
      if (s.per_s.empty()) continue;
      const double ps = median(s.per_s), w = median(s.worst), c = median(s.cpu);
      const double lps = median(l.per_s), lw = median(l.worst), lc = median(l.cpu);
      const double ratio = lps > 0 ? ps / lps : 0, cpu_ratio = lc > 0 ? c / lc : 0;
      std::printf("  %-6s %-7d %-20s %10.0f %6.2fx %8.2fms %6.2fx %7.2fms %6.1fus %6.2fx %7d\n",
                  r.loaded ? "loaded" : "quiet", r.clients, s.name, ps, ratio, w, lw > 0 ? w / lw : 0,
                  median(s.p99), c, cpu_ratio, s.failed);
      any_failed = any_failed || s.failed != 0;
      if (std::strcmp(s.name, "runtime") != 0 || l.per_s.empty()) continue;
      const double want = r.loaded ? 0.8 : 1.0;
      char line[160];
      std::snprintf(line, sizeof line,
                    "  %s, %d client(s): req/s %.2fx (goal >= %.1fx) %s; cpu %.2fx (goal <= 2x) %s",
                    r.loaded ? "loaded" : "quiet", r.clients, ratio, want, ratio >= want ? "met" : "NOT met",
                    cpu_ratio, cpu_ratio <= 2.0 ? "met" : "NOT met");
      goals.push_back(line);
    }
  }
  if (!goals.empty()) std::printf("  runtime against libmodbus:\n");
  for (const std::string& g : goals) std::printf("%s\n", g.c_str());
  if (any_failed) std::printf("  requests failed: the run does not count\n");
  return any_failed ? 1 : 0;
}
