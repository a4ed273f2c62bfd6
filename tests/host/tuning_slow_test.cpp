// The real binary over seconds: the heartbeat that drops a silent tool, parameter saves by the
// save task, and the life of a project on trial (confirm, revert, and the trial time running out).
#include "tuning_support.h"

#include <arpa/inet.h>
#include <poll.h>

namespace {

using namespace tuning_test;

// A peer of the tuning port that says nothing a tool would: it holds a raw connection and
// sends `keep` (if any) every `every`; with `reconnect` it connects again at once each time
// the runtime closes it. Runs until it is destroyed.
struct squatter {
  uint16_t port;
  bytes keep;
  std::chrono::milliseconds every;
  bool reconnect;
  std::atomic<bool> stop{false};
  std::atomic<int> connects{0};
  std::thread th;

  squatter(uint16_t p, bytes k, std::chrono::milliseconds e, bool r)
      : port(p), keep(std::move(k)), every(e), reconnect(r), th([this] { run(); }) {}
  ~squatter() {
    stop = true;
    th.join();
  }
  static int connect_to(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }
  void run() {
    while (!stop) {
      const int fd = connect_to(port);
      if (fd < 0) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      ++connects;
      auto next = clock_type::now();
      bool open = true;
      while (open && !stop) {
        if (!keep.empty() && clock_type::now() >= next) {
          open = ::send(fd, keep.data(), keep.size(), MSG_NOSIGNAL) == ssize_t(keep.size());
          next += every;
        }
        pollfd p{fd, POLLIN, 0};
        if (open && ::poll(&p, 1, 20) == 1) {
          uint8_t b[256];
          open = ::recv(fd, b, sizeof b, 0) > 0;
        }
      }
      ::close(fd);
      if (!reconnect) {
        while (!stop) std::this_thread::sleep_for(20ms);
      }
    }
  }
};

// What `mvtune -t <limit> status` does: connects (retrying while it is refused) and asks for
// the status, all within the limit. The time it took, or -1 ms when it was not served.
std::chrono::milliseconds status_served_within(uint16_t port, std::chrono::milliseconds limit) {
  const auto t0 = clock_type::now();
  const auto end = t0 + limit;
  mvtune::client c;
  while (clock_type::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now());
    if (!c.connect("127.0.0.1", port, 500)) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    c.timeout_ms = uint32_t(std::max<int64_t>(left.count(), 1));
    mvtune::runtime_status s;
    if (c.status(&s) == 0)
      return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0);
    c.close();
  }
  return -1ms;
}

// A place held by a peer that sends frames without a request (or nothing, connecting again
// each time it is dropped) goes to a tool that asks something.
TEST(TuningPlace, PeerWithoutRequestsLosesThePlaceToATool) {
  runtime_in_folder rf(nullptr, true);
  ASSERT_TRUE(rf.started());
  struct Case {
    const char* what;
    bytes keep;
    bool reconnect;
  };
  const Case cases[] = {
      {"an empty frame every 5 s", {0x33, 0x00}, false},
      {"silent, connecting again when dropped", {}, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const size_t connected_before = rf.rt->count("Client from 127.0.0.1");
    squatter sq(rf.port(), k.keep, 5000ms, k.reconnect);
    const auto t0 = clock_type::now();
    while (rf.rt->count("Client from 127.0.0.1") == connected_before && clock_type::now() - t0 < 5000ms)
      std::this_thread::sleep_for(10ms);
    ASSERT_GT(rf.rt->count("Client from 127.0.0.1"), connected_before) << "the peer never held the place";
    std::this_thread::sleep_for(1000ms);
    for (int round = 0; round < 2; ++round) {
      const auto took = status_served_within(rf.port(), 12000ms);
      EXPECT_GE(took.count(), 0) << "round " << round << " not served within 12 s; " << rf.rt->log_lines();
    }
    // the log says which peer lost the place and why
    EXPECT_GE(rf.rt->count("closed: no request for 10 s"), 1u) << rf.rt->log_lines();
  }
}

TEST(TuningHeartbeat, SilentToolIsDroppedAndABusyOneIsNot) {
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
  void SetUp() override {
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

TEST_F(SaveTask, ParameterIsInTheActiveCopyThreeToFourSecondsLater) {
  ASSERT_EQ(c.write_param(4, 1, float_value(20.0f)), 0);
  const auto took = wait_change(primary(), image, 6000ms);
  EXPECT_GE(took, 2800ms);
  EXPECT_LE(took, 4200ms);
  EXPECT_EQ(read_file(primary()), project(1, 20.0f));
  EXPECT_TRUE(rf->rt->wait_for("Config save into flash.\n", 1000ms));  // logged just after the write
  EXPECT_EQ(rf->rt->count("Config save into flash.\n"), 1u);
}

TEST_F(SaveTask, TenWritesWithinTwoSecondsGiveOneSave) {
  for (int i = 1; i <= 10; ++i) {
    ASSERT_EQ(c.write_param(4, 1, float_value(float(i))), 0);
    std::this_thread::sleep_for(180ms);
  }
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(rf->rt->count("Config save into flash.\n"), 1u) << rf->rt->output();
  EXPECT_EQ(read_file(primary()), project(1, 10.0f));
}

TEST_F(SaveTask, WriteJustBeforeTheStopIsSaved) {
  ASSERT_EQ(c.write_param(4, 1, float_value(33.0f)), 0);
  std::this_thread::sleep_for(1000ms);
  rf->rt->signal(SIGINT);
  EXPECT_EQ(rf->rt->wait_exit(8000ms), 0);
  EXPECT_EQ(read_file(primary()), project(1, 33.0f));
}

TEST_F(SaveTask, WriteInTheLastRoundBeforeTheStopIsSaved) {
  // no save is pending yet when the stop comes: the change is saved all the same
  ASSERT_EQ(c.write_param(4, 1, float_value(44.0f)), 0);
  rf->rt->signal(SIGINT);
  EXPECT_EQ(rf->rt->wait_exit(8000ms), 0);
  EXPECT_EQ(read_file(primary()), project(1, 44.0f));
}

TEST_F(Trial, ConfirmKeepsTheNewProjectAndItIsSaved) {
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

TEST_F(Trial, RevertReturnsToThePreviousProject) {
  ASSERT_EQ(c.revert(), 0);
  c.close();
  ASSERT_TRUE(rf->rt->wait_in_order("Restart after a revert: the previous project runs again.\n",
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
