// The runtime binary's TCP slave under load: masters that send each request as soon as the
// answer to the last one came, on a machine kept busy by the test itself. Every request is
// answered; no connection falls silent (a lost socket event would leave one deaf for good).
#include <errno.h>
#include <modbus/modbus.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/runtime_harness.h"
#include "libmodbus_peer.h"
#include "mb_project.h"
#include "platform/sock_peer.h"
#include "tools/image_builder.h"

namespace {

using namespace mbtest;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int run_ms = 8000;
constexpr int answer_limit_s = 10;
// The sanitizers make the runtime several times slower: peers that leave mid-frame come at a pace
// whose ends it sees before they fill a table of 64 (a table full of connections in mid-frame
// turns a newcomer away, which is the full-table rule, not the fault shown here).
constexpr int partial_gap_us = 2000;
#else
constexpr int run_ms = 6000;
constexpr int answer_limit_s = 5;
constexpr int partial_gap_us = 200;
#endif

// Threads that keep every processor busy while they live.
struct cpu_load {
  std::atomic<bool> on{true};
  std::vector<std::thread> threads;
  explicit cpu_load(unsigned n) {
    for (unsigned i = 0; i < n; ++i)
      threads.emplace_back([this] {
        volatile uint64_t x = 0;
        while (on.load(std::memory_order_relaxed))
          for (int k = 0; k < 10000; ++k) x = x + static_cast<uint64_t>(k);
      });
  }
  ~cpu_load() {
    on = false;
    for (auto& t : threads) t.join();
  }
};

// The project of these tests: a system block, a 10 ms task, a TCP slave channel taking up to
// max_connections, and a read area of 10 holding registers of unit 1.
imgb::image slave_image(uint16_t slave_port, uint8_t max_connections) {
  imgb::image img;
  img.target = imgb::target_info{};
  img.blocks({imgb::system_block(1, 100), imgb::task_block(2, 10),
              tcp_slave(10, slave_port, 0, max_connections, 2000), read_area(11, 1, true, 0, 10)})
      .links({lnk(1, 10, 1, 11, 1)});
  return img;
}

// The runtime binary on one image: the image is its folder's primary copy, and start returns
// once the runtime has started and its slave listens.
struct slave_runtime {
  mvtest::TempDir sys, proj;
  std::unique_ptr<mvtest::Runtime> rt;

  bool start(const std::vector<uint8_t>& bytes, const std::string& name, uint16_t tuning_port,
             uint16_t slave_port) {
    if (bytes.empty()) return false;
    {
      std::ofstream f(proj.path / "fl1014.bin", std::ios::binary);
      f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    rt = std::make_unique<mvtest::Runtime>(
        std::vector<std::string>{"-n", name, "-f", proj.str(), "-p", std::to_string(tuning_port)},
        std::vector<std::string>{"MORVANECORE_SYSDIR=" + sys.str()});
    return rt->wait_for("System started...\r\n") && sock_test::wait_tcp_listen_state(slave_port, 20000);
  }
  std::string output() const { return rt ? rt->output() : std::string("the image is empty"); }
};

TEST(SlaveLoadRuntime, EightFlatOutMastersUnderCpuLoadHaveEveryRequestAnswered) {
  const uint16_t slave_port = sock_test::free_tcp_port();
  const uint16_t tuning_port = sock_test::free_tcp_port();
  imgb::image img = slave_image(slave_port, 8);
  slave_runtime run;
  ASSERT_TRUE(run.start(img.bytes(), "mbload", tuning_port, slave_port)) << run.output();
  mvtest::Runtime& rt = *run.rt;

  constexpr int masters = 8;
  std::atomic<bool> go{false}, on{true};
  std::atomic<int> connected{0};
  std::vector<int> answered(masters, 0), failed(masters, 0);
  std::vector<std::string> first_error(masters);
  std::vector<std::thread> threads;
  for (int k = 0; k < masters; ++k)
    threads.emplace_back([&, k] {
      libmodbus_master m(slave_port);
      modbus_set_slave(m.ctx, 1);
      modbus_set_response_timeout(m.ctx, answer_limit_s, 0);
      ++connected;
      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      uint16_t r[10];
      while (on) {
        if (modbus_read_registers(m.ctx, 0, 10, r) == 10) {
          ++answered[static_cast<size_t>(k)];
          continue;
        }
        ++failed[static_cast<size_t>(k)];
        if (first_error[static_cast<size_t>(k)].empty())
          first_error[static_cast<size_t>(k)] = std::string(modbus_strerror(errno)) + " after " +
                                                std::to_string(answered[static_cast<size_t>(k)]) + " answers";
        break;  // a connection that fell silent stays so: the failure is told once
      }
    });
  ASSERT_TRUE(sock_test::wait_until([&] { return connected == masters; }, 20000));
  {
    cpu_load load(std::max(12u, std::thread::hardware_concurrency() + 4));
    go = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(run_ms));
    on = false;
    for (auto& t : threads) t.join();
  }
  for (int k = 0; k < masters; ++k) {
    EXPECT_EQ(failed[static_cast<size_t>(k)], 0)
        << "master " << k << ": " << first_error[static_cast<size_t>(k)];
    EXPECT_GT(answered[static_cast<size_t>(k)], 20) << "master " << k;
  }
  rt.signal(SIGINT);
  EXPECT_EQ(rt.wait_exit(std::chrono::milliseconds(10000)), 0) << rt.output();
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Connection churn: the two lines per connection stay, a few a second per listener, then one
// line with how many were left out.
TEST(SlaveLoadRuntime, ConnectionLinesUnderChurnAreLimitedAndTheRestCounted) {
  const uint16_t slave_port = sock_test::free_tcp_port();
  const uint16_t tuning_port = sock_test::free_tcp_port();
  imgb::image img = slave_image(slave_port, 8);
  img.params({imgb::param_uint(1, 1, 1, 2)});  // log level: info, where the connection lines are
  slave_runtime run;
  ASSERT_TRUE(run.start(img.bytes(), "mbchurn", tuning_port, slave_port)) << run.output();
  mvtest::Runtime& rt = *run.rt;
  constexpr int churn_ms = 3000;
  int made = 0;
  const uint64_t end = sock_test::now_ms() + churn_ms;
  while (sock_test::now_ms() < end && made < 5000) {
    const int fd = sock_test::tcp_connect(slave_port, 2000);
    if (fd < 0) continue;
    ++made;
    sock_test::close_fd(fd);
    if (made % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the slots come free
  }
  ASSERT_GT(made, 200);
  // The count of what was left out follows within a second or so of the last line.
  ASSERT_TRUE(rt.wait_for("lines about connections left out\n", std::chrono::milliseconds(5000)))
      << made << " connections; the log:\n"
      << rt.output().substr(0, 3000);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::string out = rt.output();
  const size_t shown = count_of(out, "Modbus slave connected addr:127.0.0.1 port:") +
                       count_of(out, "Modbus slave disconnected addr:127.0.0.1 port:");
  size_t left_out = 0;
  const std::string tag = "Modbus slave port:" + std::to_string(slave_port) + ": ";
  for (size_t at = out.find(tag); at != std::string::npos; at = out.find(tag, at + 1))
    left_out += std::strtoul(out.c_str() + at + tag.size(), nullptr, 10);
  // Five a second over the churn and the second after it, with room for a second boundary.
  EXPECT_LE(shown, 5u * (churn_ms / 1000 + 3)) << made << " connections";
  EXPECT_GT(shown, 0u);
  // Every accepted connection is told of, shown or counted, once when it came and once when it went.
  EXPECT_LE(shown + left_out, 2u * static_cast<size_t>(made));
  EXPECT_GE(shown + left_out, static_cast<size_t>(made));
  rt.signal(SIGINT);
  EXPECT_EQ(rt.wait_exit(std::chrono::milliseconds(10000)), 0) << out.substr(0, 2000);
}

// A master that connects, reads and closes, again and again, beside a peer that connects,
// sends an incomplete MBAP header and closes: no connection of the master is reset or left
// unanswered (the one before it ending mid-frame affects only itself). The table (64) has room
// for the peers that have left but whose end the slave has not seen yet.
TEST(SlaveLoadRuntime, APeerLeavingMidFrameNeverResetsTheNextMastersConnection) {
  const uint16_t slave_port = sock_test::free_tcp_port();
  const uint16_t tuning_port = sock_test::free_tcp_port();
  imgb::image img = slave_image(slave_port, 64);
  img.params({imgb::param_uint(1, 1, 1, 2)});  // log level info: the accept callback logs, as in the field
  slave_runtime run;
  ASSERT_TRUE(run.start(img.bytes(), "mbpartial", tuning_port, slave_port)) << run.output();
  mvtest::Runtime& rt = *run.rt;
  std::atomic<bool> on{true};
  std::atomic<int> partial_rounds{0};
  std::thread partial([&] {
    while (on) {
      const int fd = sock_test::tcp_connect(slave_port, 2000);
      if (fd < 0) continue;
      sock_test::send_all(fd, "\x00\x01\x00", 3);
      sock_test::close_fd(fd);
      ++partial_rounds;
      std::this_thread::sleep_for(std::chrono::microseconds(partial_gap_us));
    }
  });
  int rounds = 0, failed = 0;
  std::string first_failure;
  const uint64_t end = sock_test::now_ms() + 6000;
  while (sock_test::now_ms() < end && rounds < 3000) {
    ++rounds;
    modbus_t* m = modbus_new_tcp("127.0.0.1", slave_port);
    modbus_set_slave(m, 1);
    modbus_set_response_timeout(m, answer_limit_s, 0);
    uint16_t r[2];
    const bool ok = modbus_connect(m) == 0 && modbus_read_registers(m, 0, 2, r) == 2;
    if (!ok) {
      ++failed;
      if (first_failure.empty())
        first_failure = "round " + std::to_string(rounds) + ": " + modbus_strerror(errno);
    }
    modbus_close(m);
    modbus_free(m);
  }
  on = false;
  partial.join();
  EXPECT_GT(partial_rounds.load(), 100);
  EXPECT_GT(rounds, 100);
  EXPECT_EQ(failed, 0) << "of " << rounds << " rounds; first: " << first_failure;
  rt.signal(SIGINT);
  EXPECT_EQ(rt.wait_exit(std::chrono::milliseconds(10000)), 0);
}

}  // namespace
