// The real binary on its tuning port: framing, one tool at a time, downloads in tuning mode,
// the engine's requests (forcing, link options, parameters) and the trace modes.
#include "tuning_support.h"

#include <arpa/inet.h>
#include <poll.h>

namespace {

using namespace tuning_test;
using mvtune::frame;

std::string frame_text(const std::optional<frame>& f) {
  if (!f) return "none";
  std::string s = std::to_string(f->code) + "/" + std::to_string(f->tag) + ":";
  for (uint8_t b : f->payload) s += " " + std::to_string(b);
  return s;
}

struct TuningMode : ::testing::Test {
  void SetUp() override {
    rf = std::make_unique<runtime_in_folder>(nullptr, true);
    ASSERT_TRUE(rf->started()) << rf->rt->output();
    ASSERT_TRUE(rf->connect(c)) << rf->rt->output();
  }
  std::unique_ptr<runtime_in_folder> rf;
  mvtune::client c;
};

TEST_F(TuningMode, TwoRequestsInOneWriteAreAnsweredInOrder) {
  bytes both = mvtune::make_frame(26, 5, {7});
  const bytes second = mvtune::make_frame(24, 6, {});
  both.insert(both.end(), second.begin(), second.end());
  ASSERT_TRUE(c.send_raw(both));
  EXPECT_EQ(frame_text(c.next_frame(2000)), "6/5: 31");  // bad op
  EXPECT_EQ(frame_text(c.next_frame(2000)), "25/6: 0");  // trace mode off
  EXPECT_EQ(frame_text(c.next_frame(300)), "none");
}

TEST_F(TuningMode, RequestSplitOverTwoWritesIsAnsweredOnce) {
  const bytes f = mvtune::make_frame(19, 9, {});
  ASSERT_TRUE(c.send_raw(bytes(f.begin(), f.begin() + 3)));
  EXPECT_EQ(frame_text(c.next_frame(300)), "none");
  ASSERT_TRUE(c.send_raw(bytes(f.begin() + 3, f.end())));
  auto r = c.next_frame(2000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 38);
  EXPECT_EQ(r->tag, 9);
  EXPECT_EQ(frame_text(c.next_frame(300)), "none");
}

TEST_F(TuningMode, BadStartByteDropsTheConnectionAndAToolCanComeBack) {
  ASSERT_TRUE(c.send_raw({0x55, 0x02, 0x1e, 0x01}));
  EXPECT_TRUE(c.wait_disconnected(3000));
  EXPECT_TRUE(rf->rt->wait_for("Error tuning received block\n"));
  c.close();
  ASSERT_TRUE(rf->connect(c));
  mvtune::runtime_status s;
  EXPECT_EQ(c.status(&s), 0);
}

TEST_F(TuningMode, FramesBeforeABadStartByteAreAnsweredOnceAndTheToolIsDropped) {
  // One full receive block (1024 bytes): 255 requests and a bad start byte. The retry after the
  // failure must not run the 255 again. Nothing follows the block, so the drop closes a socket
  // with nothing unread and every answer reaches the tool before the end of the stream (bytes
  // left unread at the drop would make the close a reset that can discard the answers).
  bytes first;
  for (int i = 0; i < 255; ++i) {
    const bytes f = mvtune::make_frame(24, uint8_t(i), {});
    first.insert(first.end(), f.begin(), f.end());
  }
  const bytes bad = {0x55, 0x02, 0x18, 0x01};
  first.insert(first.end(), bad.begin(), bad.end());
  ASSERT_EQ(first.size(), 1024u);
  ASSERT_TRUE(c.send_raw(first));
  std::vector<int> tags;
  while (auto f = c.next_frame(3000)) {
    EXPECT_EQ(f->code, 25);
    tags.push_back(f->tag);
  }
  // Each request answered at most once, in order. (Answers still waiting in the runtime when it
  // drops the tool may be cut off with the connection on a loaded machine; none is repeated, and
  // the retry that ran the block again would answer up to 510.)
  EXPECT_LE(tags.size(), 255u);
  for (size_t i = 0; i < tags.size(); ++i) ASSERT_EQ(tags[i], int(i)) << "answer " << i;
  EXPECT_TRUE(c.wait_disconnected(3000));
  EXPECT_TRUE(rf->rt->wait_for("Error tuning received block\n"));
}

TEST_F(TuningMode, SecondToolGetsNoServiceWhileTheFirstWorks) {
  mvtune::client second;
  EXPECT_FALSE(second.connect("127.0.0.1", rf->port(), 1000) && second.status(nullptr) == 0);
  mvtune::target_info t;
  EXPECT_EQ(c.target(&t), 0);
  EXPECT_EQ(t.identifier, "VALDERPLANE");
  second.close();
  // once the first has gone, a tool is served again
  c.close();
  ASSERT_TRUE(rf->connect(second));
}

TEST_F(TuningMode, StatusTargetAndRefusals) {
  mvtune::runtime_status s;
  ASSERT_EQ(c.status(&s), 0);
  EXPECT_EQ(s.state, 1);
  EXPECT_EQ(s.seconds, 0u);
  EXPECT_EQ(s.microseconds, 0u);
  mvtune::target_info t;
  ASSERT_EQ(c.target(&t), 0);
  EXPECT_EQ(t.number, 0x10002u);
  EXPECT_EQ(t.version, 1);
  // no program runs: the engine's requests are refused with their missing-hook statuses
  struct Case {
    const char* what;
    int (*call)(mvtune::client&);
    int status;
  };
  const Case cases[] = {
      {"trace", [](mvtune::client& x) { return x.trace_realtime(); }, 15},
      {"force", [](mvtune::client& x) { return x.force(1, float_value(1)); }, 17},
      {"options", [](mvtune::client& x) { return x.set_options(1, 1, 0); }, 16},
      {"read parameter", [](mvtune::client& x) { return x.read_param(1, 1, nullptr); }, 19},
      {"write parameter", [](mvtune::client& x) { return x.write_param(1, 1, float_value(1)); }, 20},
      {"confirm without trial", [](mvtune::client& x) { return x.confirm(); }, 32},
      {"upload of an empty area", [](mvtune::client& x) { return x.upload(1, nullptr); }, 4},
      {"no program info", [](mvtune::client& x) { return x.program_info(nullptr); }, 33},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(k.call(c), k.status);
  }
}

TEST_F(TuningMode, DownloadInTuningModeWritesThePrimaryCopy) {
  const bytes image = project(7);
  std::vector<uint32_t> progress;
  ASSERT_EQ(c.download(4, image, [&](uint32_t done, uint32_t) { progress.push_back(done); }), 0);
  EXPECT_EQ(read_file(rf->dir.path / "fl1014.bin"), image);
  EXPECT_FALSE(fs::exists(rf->dir.path / "fl1017.bin"));
  EXPECT_EQ(state_flags(rf->dir.path) & 0x1F, 0x01u);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), image.size());
  // and the tool reads it back
  bytes back;
  ASSERT_EQ(c.upload(2, &back), 0);
  EXPECT_EQ(back, image);
}

TEST_F(TuningMode, UnfinishedDownloadIsDroppedWithTheConnection) {
  ASSERT_TRUE(c.send_frame(1, 1, {1, 0, 20, 0, 0, 0, 2, 0, 0, 0, 1, 0xAA, 0xBB}));
  EXPECT_EQ(frame_text(c.reply(1, 2000)), "5/1:");
  c.close();
  ASSERT_TRUE(rf->connect(c));
  ASSERT_TRUE(c.send_frame(4, 2, {0, 0, 1, 0, 0, 0, 0, 0xCC}));
  EXPECT_EQ(frame_text(c.reply(2, 2000)), "6/2: 8");  // no download open
  EXPECT_FALSE(fs::exists(rf->dir.path / "fl1014.bin"));
}

TEST(TuningFlood, ToolThatDoesNotReadIsDroppedAndTheStreamStaysInWholeFrames) {
  runtime_in_folder rf(nullptr, true);
  ASSERT_TRUE(rf.started());
  // a raw peer with a small receive buffer that asks and does not read
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(rf.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = -1;
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {  // (the listener opens just after the start-up)
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (!up) {
      ::close(fd);
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_TRUE(up);
  bytes requests;
  for (int i = 0; i < 4096; ++i) {
    const bytes f = mvtune::make_frame(30, uint8_t(i), {});
    requests.insert(requests.end(), f.begin(), f.end());
  }
  // 16 KiB of requests each round; each answer is 15 bytes, so the answers back up
  const auto end = std::chrono::steady_clock::now() + 30000ms;
  bool dropped = false;
  while (!dropped && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 50) > 0 && (p.revents & POLLOUT)) {
      if (::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN)
        dropped = true;
    }
    if (p.revents & (POLLERR | POLLHUP)) dropped = true;
    dropped = dropped || rf.rt->count(" disconnected\n") > 0;
  }
  EXPECT_TRUE(dropped) << rf.rt->output();
  // what did arrive is a sequence of whole answers, up to the drop
  bytes got;
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  ::close(fd);
  size_t at = 0, frames = 0;
  while (at + 15 <= got.size()) {
    ASSERT_EQ(got[at], 0x33) << "at " << at;
    ASSERT_EQ(got[at + 1], 13) << "at " << at;
    ASSERT_EQ(got[at + 2], 29) << "at " << at;
    at += 15;
    ++frames;
  }
  EXPECT_GT(frames, 0u);
  EXPECT_LT(got.size() - at, 15u);  // at most the start of the one frame the drop cut short
  // the runtime goes on serving the next tool
  mvtune::client c;
  ASSERT_TRUE(rf.connect(c));
}

// A tuning port that another program holds at start: the runtime says so and listens on it as
// soon as it is free again.
TEST(TuningListen, PortTakenAtStartIsLoggedAndListenedOnOnceFree) {
  const uint16_t port = free_port();
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  const int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  TempDir sys, dir;
  Runtime rt({"-t", "-n", "t", "-f", dir.str(), "-p", std::to_string(port)},
             {"MORVANECORE_SYSDIR=" + sys.str()});
  ASSERT_TRUE(rt.wait_for("Error create tuning port\n", 20000ms)) << rt.output();
  ::close(holder);
  mvtune::client c;
  bool served = false;
  const auto end = std::chrono::steady_clock::now() + 15000ms;
  while (!served && std::chrono::steady_clock::now() < end) {
    mvtune::runtime_status s;
    served = c.connect("127.0.0.1", port, 1000) && c.status(&s) == 0;
    if (!served) {
      c.close();
      std::this_thread::sleep_for(200ms);
    }
  }
  EXPECT_TRUE(served) << rt.output();
}

// The restart that a request starts (a restart, a revert) does not close the connection
// before the request's answer has gone out, however late the thread that answers: here it is
// held for a second after the stop thread has started (the stop closes the sockets some 100 ms
// after it begins).
TEST(TuningRestart, AnswerGoesOutBeforeTheStopClosesTheConnection) {
  const bytes a = project(0xA);
  runtime_in_folder rf(&a, false, {"MORVANE_TEST_RESTART_CALLER_DELAY_MS=1000"});
  ASSERT_TRUE(rf.started()) << rf.rt->output();
  mvtune::client c;
  ASSERT_TRUE(rf.connect(c)) << rf.rt->output();
  c.timeout_ms = 10000;
  EXPECT_EQ(c.restart(), 0) << rf.rt->output();
  EXPECT_TRUE(rf.rt->wait_for("The stop mode of this process is running!\n", 20000ms));
}

// ---- a running project --------------------------------------------------------------------

struct Running : ::testing::Test {
  void SetUp() override {
    image = project(1);
    rf = std::make_unique<runtime_in_folder>(&image);
    ASSERT_TRUE(rf->started()) << rf->rt->output();
    ASSERT_TRUE(rf->connect(c)) << rf->rt->output();
  }
  bytes image;
  std::unique_ptr<runtime_in_folder> rf;
  mvtune::client c;
};

TEST_F(Running, StatusAndProgramInfo) {
  mvtune::runtime_status s;
  ASSERT_EQ(c.status(&s), 0);
  EXPECT_EQ(s.state, 2);
  EXPECT_EQ(s.trial_seconds, 0);
  EXPECT_NEAR(double(s.seconds), double(std::time(nullptr)), 2.0);
  bytes info;
  ASSERT_EQ(c.program_info(&info), 0);
  const uint32_t a = uint32_t(image[4]) | uint32_t(image[5]) << 8;
  EXPECT_EQ(info, bytes(image.begin() + 12, image.begin() + 12 + a));
}

TEST_F(Running, ForceReleaseOptionsAndParameters) {
  mvtune::value v;
  uint8_t forced = 9;
  ASSERT_EQ(c.force(3, mvtune::value{0, 1}), 0);
  ASSERT_EQ(c.read_forced(3, &v, &forced), 0);
  EXPECT_EQ(forced, 1);
  EXPECT_EQ(v.type, 0);
  EXPECT_EQ(v.bits, 1u);
  ASSERT_EQ(c.release(3), 0);
  ASSERT_EQ(c.read_forced(3, &v, &forced), 0);
  EXPECT_EQ(forced, 0);

  uint8_t options = 9;
  uint16_t mask = 9;
  ASSERT_EQ(c.set_options(4, 1, 0x0006), 0);
  ASSERT_EQ(c.read_options(4, &options, &mask), 0);
  EXPECT_EQ(options, 1);
  EXPECT_EQ(mask, 0x0006);
  EXPECT_EQ(c.set_options(4, 1, 0x0006), 16);  // nothing to change

  ASSERT_EQ(c.read_param(4, 1, &v), 0);
  EXPECT_EQ(v.bits, float_value(10.0f).bits);
  ASSERT_EQ(c.write_param(4, 1, float_value(20.0f)), 0);
  ASSERT_EQ(c.read_param(4, 1, &v), 0);
  EXPECT_EQ(v.bits, float_value(20.0f).bits);

  struct Case {
    const char* what;
    int result;
    int status;
  };
  const Case cases[] = {
      {"force an unknown link", c.force(99, float_value(1)), 22},
      {"options of an unknown link", c.read_options(99, nullptr, nullptr), 22},
      {"parameter of an unknown block", c.read_param(99, 1, nullptr), 21},
      {"unknown parameter", c.write_param(4, 9, float_value(1)), 23},
      {"next step outside the step modes", c.trace_next(), 27},
      {"break outside realtime", c.trace_break(6), 39},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(k.result, k.status);
  }
}

bool has_link(const std::vector<mvtune::notification>& ns, uint16_t id) {
  for (const auto& n : ns)
    if (n.code == 11 && n.id == id) return true;
  return false;
}

// The notifications that come until those received make pred true, or until the limit.
template <class Pred>
std::vector<mvtune::notification> notifications_until(mvtune::client& c, Pred pred,
                                                      std::chrono::milliseconds limit = 20000ms) {
  std::vector<mvtune::notification> all;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred(all) && std::chrono::steady_clock::now() < end) {
    const auto more = c.notifications(50);
    all.insert(all.end(), more.begin(), more.end());
  }
  return all;
}

TEST_F(Running, RealtimeTraceReportsChangedLinksUntilOff) {
  ASSERT_EQ(c.trace_realtime(), 0);
  c.notifications(500);  // what the capture reports first
  ASSERT_EQ(c.force(3, mvtune::value{0, 1}), 0);
  bool seen = false;
  const auto forced = [](const std::vector<mvtune::notification>& ns) {
    for (const auto& n : ns)
      if (n.code == 11 && n.id == 3 && n.forced == 1) return true;
    return false;
  };
  // A report of the capture may still come before the forced value; from that on, every
  // report of the link is the forced value.
  auto ns = notifications_until(c, forced);
  const auto later = c.notifications(500);
  ns.insert(ns.end(), later.begin(), later.end());
  for (const auto& n : ns)
    if (n.code == 11 && n.id == 3 && (seen || n.forced == 1)) {
      seen = true;
      EXPECT_EQ(n.forced, 1);
      EXPECT_EQ(n.seen.bits, 1u);
      EXPECT_NE(n.seen.quality & 0x8, 0);  // local override
    }
  EXPECT_TRUE(seen);
  uint8_t mode = 0;
  ASSERT_EQ(c.trace_mode(&mode), 0);
  EXPECT_EQ(mode, 3);
  ASSERT_EQ(c.trace_off(), 0);
  c.notifications(300);
  ASSERT_EQ(c.force(4, mvtune::value{0, 1}), 0);
  EXPECT_TRUE(c.notifications(600).empty());
}

TEST_F(Running, TraceByTimeStepsAndPauses) {
  ASSERT_EQ(c.trace_by_time(500), 0);
  const auto all_links = [](const std::vector<mvtune::notification>& ns) {
    return has_link(ns, 1) && has_link(ns, 2) && has_link(ns, 3) && has_link(ns, 4);
  };
  EXPECT_TRUE(all_links(notifications_until(c, all_links)));
  EXPECT_TRUE(c.notifications(500).empty());  // paused after the step
  ASSERT_EQ(c.trace_next(), 0);
  EXPECT_TRUE(has_link(notifications_until(c, [](const auto& ns) { return has_link(ns, 3); }), 3));
  ASSERT_EQ(c.trace_off(), 0);
}

TEST_F(Running, TraceByTagRunsOneBlockPerStep) {
  ASSERT_EQ(c.trace_by_tag(), 0);
  c.notifications(300);
  const auto a_block = [](const std::vector<mvtune::notification>& ns) {
    for (const auto& n : ns)
      if (n.code == 15) return true;
    return false;
  };
  for (int step = 0; step < 3; ++step) {
    ASSERT_EQ(c.trace_next(), 0);
    // the step's block, and what else the step sends just after it
    auto ns = notifications_until(c, a_block);
    const auto later = c.notifications(300);
    ns.insert(ns.end(), later.begin(), later.end());
    int blocks = 0;
    for (const auto& n : ns)
      if (n.code == 15) {
        ++blocks;
        EXPECT_TRUE(n.id >= 3 && n.id <= 6) << n.id;
      }
    EXPECT_EQ(blocks, 1) << "step " << step;
  }
  ASSERT_EQ(c.trace_off(), 0);
}

TEST_F(Running, BreakPointPausesAndReports) {
  ASSERT_EQ(c.trace_realtime(), 0);
  ASSERT_EQ(c.trace_break(6), 0);
  const auto ns = notifications_until(c, [](const std::vector<mvtune::notification>& got) {
    for (const auto& n : got)
      if (n.code == 37) return true;
    return false;
  });
  bool paused = false;
  for (const auto& n : ns)
    if (n.code == 37) {
      paused = true;
      EXPECT_EQ(n.id, 6);
      EXPECT_NE(n.tag, 0);
    }
  EXPECT_TRUE(paused);
  uint8_t mode = 0;
  ASSERT_EQ(c.trace_mode(&mode), 0);
  EXPECT_EQ(mode, 4);
  // leaving the tool switches the trace off
  c.close();
  ASSERT_TRUE(rf->connect(c));
  ASSERT_EQ(c.trace_mode(&mode), 0);
  EXPECT_EQ(mode, 0);
}

}  // namespace
