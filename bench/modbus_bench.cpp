// Modbus TCP slave throughput and latency next to the smallest libmodbus server.
//
// The runtime's side is a project of one TCP slave channel and one read area of 10 holding
// registers, built with the image builder and run in this process by the real loader, socket
// layer, Modbus driver and ExSys task. The libmodbus side is a select loop over a
// modbus_tcp_listen socket and its connections, modbus_receive and modbus_reply on a mapping.
// libmodbus clients read the 10 registers one request at a time over loopback, first one
// client, then several in parallel; each case runs on both servers in turn, several rounds.
// Printed per round: requests per second, worst and 99th-percentile latency, failed requests;
// the summary gives the medians over the rounds and the ratios runtime / libmodbus.
//
// A second slave channel of the project has time-out 0 and so hands every request on at once:
// it shows what serving one request at a time costs.
//
// Options: --requests N (per case and server, default 20000), --clients A,B (default 1,8),
// --rounds N (default 3), --only NAME (one server alone, for profiling: "libmodbus",
// "runtime" or "runtime, time-out 0"), --watch-us N (how long the runtime's threads watch an
// event before they block, thread_set_watch_limit_us; 0 off).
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

#include "libmodbus_peer.h"
#include "mb_project.h"
#include "platform/thread.h"
#include "tests/test_ports.h"

namespace {

using clk = std::chrono::steady_clock;

constexpr uint16_t registers = 10;

struct result {
  double per_s = 0;
  double worst_ms = 0;
  double p99_ms = 0;
  int failed = 0;
};

// clients libmodbus masters, each reading `registers` holding registers `total / clients` times.
result drive(uint16_t port, int clients, int total) {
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
  t0 = clk::now();
  go = true;
  go.notify_all();
  for (auto& t : threads) t.join();
  t1 = clk::now();
  std::vector<float> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  result res;
  // Answered requests per second; a failed one counts in the latencies (its wait) but not here.
  res.per_s = (all.size() - static_cast<size_t>(failed.load())) / std::chrono::duration<double>(t1 - t0).count();
  res.worst_ms = all.empty() ? 0 : all.back();
  res.p99_ms = all.empty() ? 0 : all[all.size() * 99 / 100];
  res.failed = failed.load();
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
  server(const char* n, uint16_t p) : name(n), port(p) {}
  const char* name;
  uint16_t port;
  std::vector<double> per_s, worst, p99;
  int failed = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int requests = 20000, rounds = 3;
  std::string only;
  std::vector<int> client_counts = {1, 8};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--requests")) requests = std::max(1, std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--clients")) client_counts = parse_list(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--rounds")) rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--only")) only = argv[i + 1];
    else if (!std::strcmp(argv[i], "--watch-us")) thread_set_watch_limit_us(static_cast<uint32_t>(std::atoi(argv[i + 1])));
  }
  mbtest::libmodbus_server lib;
  for (int i = 0; i < registers; ++i) lib.map->tab_registers[i] = static_cast<uint16_t>(0x100 + i);
  if (lib.listen_fd < 0) {
    std::fprintf(stderr, "libmodbus server did not start\n");
    return 1;
  }
  // Two slave channels of one project: the first serves one request at a time (time-out 1 s),
  // the second has time-out 0, so it hands every request on at once: how much the first pays
  // for its one exchange at a time.
  const uint16_t port = testports::pick(), port_b = testports::pick();
  mbtest::mb_project project;
  const std::string error = project.start(
      {mbtest::tcp_slave(10, port, 0, 32, 1000), mbtest::read_area(11, 1, true, 0, registers),
       mbtest::tcp_slave(20, port_b, 0, 32, 0), mbtest::read_area(21, 1, true, 0, registers)},
      {mbtest::lnk(1, 10, 1, 11, 1), mbtest::lnk(2, 20, 1, 21, 1)});
  log_set_destination("", 0, nullptr);
  log_set_level(1);  // connection lines would drown the figures
  if (!error.empty() || !wait_serving(port) || !wait_serving(port_b)) {
    std::fprintf(stderr, "runtime slave did not start: %s\n", error.c_str());
    return 1;
  }
  std::printf("Modbus TCP, read %u holding registers, %d requests per case and server, %d rounds\n", registers,
              requests, rounds);
  struct row {
    int clients;
    std::vector<server> servers;
  };
  std::vector<row> rows;
  for (int clients : client_counts) {
    row r{clients, {{"libmodbus", lib.port}, {"runtime", port}, {"runtime, time-out 0", port_b}}};
    for (int k = 0; k < rounds; ++k) {
      std::printf("  %d client(s), round %d:", clients, k + 1);
      for (server& s : r.servers) {
        if (!only.empty() && only != s.name) continue;
        const result x = drive(s.port, clients, requests);
        s.per_s.push_back(x.per_s);
        s.worst.push_back(x.worst_ms);
        s.p99.push_back(x.p99_ms);
        s.failed += x.failed;
        std::printf(" | %s %.0f/s worst %.2f ms p99 %.2f ms failed %d", s.name, x.per_s, x.worst_ms, x.p99_ms,
                    x.failed);
        std::fflush(stdout);
      }
      std::printf("\n");
    }
    rows.push_back(r);
  }
  project.stop();

  std::printf("\nSummary\n");
  std::printf("  Modbus TCP slave, %u holding registers per read, medians of %d rounds of %d requests;\n", registers,
              rounds, requests);
  std::printf("  ratios against libmodbus (req/s: higher is better; worst latency: lower is better):\n");
  std::printf("  %-7s %-20s %10s %7s %10s %7s %9s %7s\n", "clients", "server", "req/s", "ratio", "worst", "ratio",
              "p99", "failed");
  bool any_failed = false;
  for (const row& r : rows) {
    const server& l = r.servers[0];
    for (const server& s : r.servers) {
      if (s.per_s.empty()) continue;
      const double ps = median(s.per_s), w = median(s.worst), lps = median(l.per_s), lw = median(l.worst);
      std::printf("  %-7d %-20s %10.0f %6.2fx %8.2fms %6.2fx %7.2fms %7d\n", r.clients, s.name, ps,
                  lps > 0 ? ps / lps : 0, w, lw > 0 ? w / lw : 0, median(s.p99), s.failed);
      any_failed = any_failed || s.failed != 0;
    }
  }
  if (any_failed) std::printf("  requests failed: the run does not count\n");
  return any_failed ? 1 : 0;
}
