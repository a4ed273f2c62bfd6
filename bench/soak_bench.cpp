// Soak: the runtime binary with every driver busy for a long run (MORVANE_SOAK_SECONDS, default
// 600), watched from outside. Its project: a Modbus TCP slave (8 connections, read and write
// areas), a Modbus TCP master polling a libmodbus server every 10 ms, an MQTT connection to a
// mosquitto broker echoing a subscribed value to a published one, and an OPC UA server with 10
// variables. The peers churn: four libmodbus masters reconnect after every 500 requests, a
// fifth peer connects, sends half an MBAP header and leaves, the MQTT publisher is restarted
// every 30 s, node-opcua clients come for 5 s each, one after another. Every 10 s the runtime's
// resident memory and open descriptors are sampled. The summary gives the requests answered
// and failed and the memory and descriptors after the first minute and at the end; the run
// fails when a Modbus request failed or memory or descriptors kept growing.
#include <modbus/modbus.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_process.h"
#include "libmodbus_peer.h"
#include "mb_project.h"
#include "mqtt/blocks.h"
#include "test_ports.h"

namespace {

using namespace std::chrono_literals;
using benchproc::child;
namespace fs = std::filesystem;

constexpr int opcua_variables = 10;

// Block ids are grouped by driver: Modbus slave from 10, master from 20, MQTT from 30, OPC UA
// server 40 and its variables from 50. The ports must be known beforehand because they are written
// into the image. The task runs every 10 ms.
std::vector<uint8_t> soak_project(uint16_t slave_port, uint16_t server_port, uint16_t broker_port,
                                  uint16_t ua_port) {
  using namespace mbtest;
  using imgb::text;
  imgb::image img;
  img.target = imgb::target_info{};
  std::vector<imgb::block> blocks = {
      imgb::system_block(1, 100),
      imgb::task_block(2, 10),
      tcp_slave(10, slave_port, 0, 8, 2000),
      read_area(11, 1, true, 0, 10),
      write_area(12, 1, 10, 10),
      tcp_master(20, "127.0.0.1", server_port, 0, 500),
      read_regs(21, 1, true, 0, 2, 3, 10),
      {fb_mqtt_group_code,
       0,
       30,
       0,
       {text("127.0.0.1"), u16(broker_port), text("soak"), text(""), text(""), u16(60), u16(3000), u8(0),
        u16(0), text(""), text(""), text("")}},
      {fb_mqtt_sub_value_code, 0, 31, 0, {text("in"), u8(vt_int), u16(0), u8(0)}},
      {fb_mqtt_pub_value_code, 0, 32, 0, {text("out"), u8(0)}},
      {0x8c, 0, 40, 100, {u16(ua_port), u8(0), u8(0), text(""), text("")}},
  };
  // Links 1 to 5 tie the area, read and MQTT value blocks to output 1 of their connection block.
  // Link 6 is the echo: it carries the subscribed value of block 31 into input 2 of publisher 32.
  std::vector<imgb::link> links = {lnk(1, 10, 1, 11, 1), lnk(2, 10, 1, 12, 1), lnk(3, 20, 1, 21, 1),
                                   lnk(4, 30, 1, 31, 1), lnk(5, 30, 1, 32, 1), lnk(6, 31, 1, 32, 2)};
  for (int i = 0; i < opcua_variables; ++i) {
    const std::string id = "V" + std::to_string(i);
    // Variable i gets block 50 + i and link 10 + i, so i = 9 gives block 59 and link 19. Both
    // ranges start above the fixed ids, which end at block 40 and link 6; a new fixed block or
    // link has to stay out of them.
    const uint16_t b = static_cast<uint16_t>(50 + i);
    blocks.push_back({0x8f, 0, b, 100, {text(id), text(id), text(""), text("Soak"), u8(5), u16(0), u8(0)}});
    links.push_back(lnk(static_cast<uint16_t>(10 + i), 40, 1, b, 1));
  }
  img.blocks(blocks).links(links);
  img.params({imgb::param_uint(1, 1, 1, 1)});  // log level: errors
  return img.bytes();
}

// The key must include its colon, since the number is parsed from right behind it: strtol skips
// the blanks and stops at the unit. A process that has exited but has not been waited for has no
// VmRSS line, so the result is -1.
long status_kb(pid_t pid, const char* key) {
  const std::string s = benchproc::read_text("/proc/" + std::to_string(pid) + "/status");
  const size_t at = s.find(key);
  return at == std::string::npos ? -1 : std::strtol(s.c_str() + at + std::strlen(key), nullptr, 10);
}

// The directory holds one entry per descriptor of that process. A failure to open it or to step on
// sets ec and gives -1 instead of a count that is too low.
long open_fds(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

struct sample {
  int at_s;
  long rss_kb, fds;
};

}  // namespace

int main() {
  const char* secs_env = std::getenv("MORVANE_SOAK_SECONDS");
  // Unset, non-numeric, zero and negative values all fall back to 600.
  const int seconds = secs_env && std::atoi(secs_env) > 0 ? std::atoi(secs_env) : 600;
  const std::string source = MORVANE_SOURCE_DIR;
  char tmpl[] = "/tmp/mvsoak.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;

  // Must exist before the project is built, because its port goes into the image as the master's
  // target.
  mbtest::libmodbus_server server;
  const uint16_t slave_port = testports::pick(), broker_port = testports::pick(), ua_port = testports::pick();
  std::ofstream(dir / "mosquitto.conf") << "listener " << broker_port << " 127.0.0.1\nallow_anonymous true\n";
  child broker;
  if (!broker.start({"mosquitto", "-c", (dir / "mosquitto.conf").string()}, (dir / "broker.out").string())) {
    std::fprintf(stderr, "mosquitto cannot start\n");
    return 1;
  }
  // Gives the broker time to open its listener before the runtime and the peers connect.
  std::this_thread::sleep_for(300ms);
  benchproc::runtime_process rt;
  if (!rt.start(MORVANE_RUNTIME, dir, soak_project(slave_port, server.port, broker_port, ua_port),
                testports::pick())) {
    std::fprintf(stderr, "the runtime did not start:\n%s\n", benchproc::read_text(rt.out).c_str());
    return 1;
  }
  const pid_t pid = rt.proc.pid;
  // Ends every peer thread. The inner loops test it too, so a master leaves its 500 requests and
  // the publisher its 30 s early.
  std::atomic<bool> on{true};
  std::atomic<long> mb_answered{0}, mb_failed{0}, mb_sessions{0}, partial_peers{0}, ua_runs{0}, ua_bad{0};
  std::vector<std::thread> peers;
  for (int k = 0; k < 4; ++k)
    peers.emplace_back([&] {
      while (on) {
        modbus_t* m = modbus_new_tcp("127.0.0.1", slave_port);
        modbus_set_slave(m, 1);
        // Five seconds: a slow answer within that time still counts as answered.
        modbus_set_response_timeout(m, 5, 0);
        // A refused connection counts as a failed request and so fails the whole run. The four
        // masters and the half-header peer hold at most five connections at once, below the
        // slave's 8.
        if (modbus_connect(m) != 0) {
          ++mb_failed;
          modbus_free(m);
          std::this_thread::sleep_for(100ms);
          continue;
        }
        ++mb_sessions;
        uint16_t r[10];
        const uint16_t w[2] = {1, 2};
        for (int i = 0; i < 500 && on; ++i) {
          // Every fiftieth request is a write: i = 49, 99 up to 499, so a full session has 10
          // writes and 490 reads. Both calls return the number of registers on success, hence the
          // comparison with 2 and 10.
          const bool ok = i % 50 == 49 ? modbus_write_registers(m, 10, 2, w) == 2
                                       : modbus_read_registers(m, 0, 10, r) == 10;
          if (ok)
            ++mb_answered;
          else
            ++mb_failed;
        }
        modbus_close(m);
        modbus_free(m);
      }
    });
  peers.emplace_back([&] {
    while (on) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(slave_port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // The length is passed explicitly because the bytes contain zeros. MSG_NOSIGNAL keeps a
      // connection already closed by the runtime from ending the bench with SIGPIPE.
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        (void)!::send(fd, "\x00\x01\x00", 3, MSG_NOSIGNAL);
        ++partial_peers;
      }
      ::close(fd);
      std::this_thread::sleep_for(20ms);
    }
  });
  peers.emplace_back([&] {  // MQTT: a value a millisecond, the publisher restarted every 30 s
    // Lives outside the publisher loop, so one subscriber collects the echoes across all publisher
    // restarts.
    child sub;
    sub.start({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker_port), "-t", "out"},
              (dir / "sub.out").string());
    while (on) {
      child pub;
      if (!pub.start(
              {"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker_port), "-t", "in", "-l"},
              (dir / "pub.out").string(), true)) {
        std::this_thread::sleep_for(1s);
        continue;
      }
      for (int i = 0; i < 30000 && on; ++i) {
        pub.write_line(std::to_string(i));
        std::this_thread::sleep_for(1ms);
      }
      pub.stop();
    }
    sub.stop();
  });
  peers.emplace_back([&] {  // OPC UA: one node-opcua client after another, 5 s each
    const std::string script = source + "/bench/opcua_bench_client.js";
    const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(ua_port);
    while (on) {
      child c;
      const fs::path out = dir / "ua.out";
      if (!c.start({"node", script, url, "read10", "5"}, out.string(), true,
                   {"NODE_PATH=" + source + "/tests/node_modules"}) ||
          !benchproc::wait_text(out, "\"ready\"", 20s)) {
        ++ua_bad;
        c.stop();
        std::this_thread::sleep_for(1s);
        continue;
      }
      // Sent only after the client has reported ready, so Node's start-up and the connection
      // set-up stay out of its 5 s.
      c.write_line("go");
      if (benchproc::wait_text(out, "\"result\"", 30s))
        ++ua_runs;
      else
        ++ua_bad;
      c.stop();
    }
  });

  std::vector<sample> samples;
  std::printf("soak of %d s (runtime pid %d)\n", seconds, static_cast<int>(pid));
  // Sample i is taken at about 10 * i seconds, the first at once: 600 s give 61 samples. A length
  // of 65 s ends with the sample at 60 s.
  for (int t = 0; t <= seconds; t += 10) {
    if (t > 0) std::this_thread::sleep_for(10s);
    samples.push_back({t, status_kb(pid, "VmRSS:"), open_fds(pid)});
    if (t % 60 == 0)
      std::printf("  %4d s: rss %ld kB, fds %ld, modbus answered %ld failed %ld, opc ua runs %ld\n", t,
                  samples.back().rss_kb, samples.back().fds, mb_answered.load(), mb_failed.load(),
                  ua_runs.load());
    std::fflush(stdout);
    // The sample with -1 stays in the list as the last one, which makes alive false below.
    if (samples.back().rss_kb < 0) break;  // the runtime is gone
  }
  on = false;
  // The joins come before sub.out is read, as the MQTT thread stops its subscriber on the way out.
  // The runtime is stopped only afterwards, so its shutdown cannot show up as failed Modbus
  // requests.
  for (auto& p : peers) p.join();
  const std::string echoed = benchproc::read_text(dir / "sub.out");
  const long mqtt_echoes = static_cast<long>(std::count(echoed.begin(), echoed.end(), '\n'));
  const long master_reads = server.requests.load();
  rt.proc.stop();

  // Index 6 is the sample at 60 s. A run shorter than that has at most six samples and compares
  // with the one taken at the start.
  const sample warm = samples.size() > 6 ? samples[6] : samples.front();  // after the first minute
  const sample last = samples.back();
  long rss_max = 0, fds_max = 0;
  for (const sample& s : samples) {
    rss_max = std::max(rss_max, s.rss_kb);
    fds_max = std::max(fds_max, s.fds);
  }
  const bool alive = last.rss_kb > 0;
  // Growth of a tenth plus 2048 kB is allowed: from 20000 kB after the first minute up to 24048 kB
  // at the end. The last sample decides; the maximum is only printed, so a passing peak does not
  // fail the run.
  const bool rss_flat = alive && last.rss_kb <= warm.rss_kb + warm.rss_kb / 10 + 2048;
  // Four descriptors of slack, because peers are connecting and leaving at the moment of either
  // sample.
  const bool fds_flat = alive && last.fds <= warm.fds + 4;
  std::printf("\nSummary\n");
  std::printf("  soak of %d s: Modbus slave, master, MQTT and OPC UA busy, peers churning\n", seconds);
  std::printf(
      "  modbus slave: %ld requests answered, %ld failed, %ld master sessions, %ld partial-frame peers\n",
      mb_answered.load(), mb_failed.load(), mb_sessions.load(), partial_peers.load());
  std::printf("  modbus master: %ld requests served by the libmodbus server\n", master_reads);
  std::printf("  mqtt: %ld values echoed back to the subscriber\n", mqtt_echoes);
  std::printf("  opc ua: %ld client runs of 5 s, %ld failed\n", ua_runs.load(), ua_bad.load());
  std::printf("  rss kB: %ld after 60 s, %ld at the end, %ld at most (%s)\n", warm.rss_kb, last.rss_kb,
              rss_max, rss_flat ? "flat" : "GROWING");
  std::printf("  descriptors: %ld after 60 s, %ld at the end, %ld at most (%s)\n", warm.fds, last.fds,
              fds_max, fds_flat ? "flat" : "GROWING");
  broker.stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  // Failed OPC UA runs and the number of MQTT echoes are reported but do not affect the exit code.
  return mb_failed == 0 && rss_flat && fds_flat && alive ? 0 : 1;
}
