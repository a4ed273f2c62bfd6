// Serial driver: the gap arithmetic and tables, open failures, and real traffic over a pty
// (the test holds the master side and plays the device).
#include "platform/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(SerialGap, CharacterBitsAndMicroseconds) {
  struct Case {
    uint32_t baud;
    uint8_t bits;
    const char* stop;
    uint16_t gap;
    uint32_t us;
  } cases[] = {
      {9600, 8, "1", 4, 4166},       // 10 character bits; the receive thread sleeps 5 ms
      {9600, 8, "2", 4, 4583},       // 11 bits
      {9600, 8, "1,5", 4, 4583},     // 11 bits
      {115200, 8, "2", 400, 38194},  // no wrap in the product
      {1200, 8, "2", 65535, 600737500}, {0, 8, "1", 4, 0},  // no division by zero
  };
  for (const Case& c : cases)
    EXPECT_EQ(serial_gap_us(c.baud, c.bits, c.stop, c.gap), c.us) << c.baud << " " << c.stop;
}

TEST(SerialTables, IndicesBeyondATableGiveItsFirstEntry) {
  const uint32_t bauds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800};
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(serial_baud_by_index(i), bauds[i]);
  EXPECT_EQ(serial_baud_by_index(12), 1200u);
  EXPECT_STREQ(serial_parity_name(1), "even");
  EXPECT_STREQ(serial_parity_name(5), "none");
  EXPECT_STREQ(serial_stop_bits_name(1), "1,5");
  EXPECT_STREQ(serial_stop_bits_name(3), "1");
  const char* const table[] = {"a", "b", "b", nullptr};
  EXPECT_EQ(string_table_index(table, "b"), 1);
  EXPECT_EQ(string_table_index(table, "c"), -1);
}

// A pty pair: the driver opens the slave side by its path, the test reads and writes the master.
struct pty_pair {
  int master = -1;
  std::string path;
  pty_pair() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    path = ptsname(master);
  }
  ~pty_pair() {
    if (master >= 0) close(master);
  }
  // Reads what arrives within ms.
  std::vector<uint8_t> read_for(int ms, size_t want = 1 << 20) {
    std::vector<uint8_t> out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < want && std::chrono::steady_clock::now() < end) {
      pollfd f{master, POLLIN, 0};
      if (poll(&f, 1, 10) <= 0) continue;
      uint8_t buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
};

struct recorder {
  std::mutex m;
  std::condition_variable cv;
  struct ev {
    uint32_t kind;
    std::vector<uint8_t> data;
    uint32_t length;
  };
  std::vector<ev> events;
  static void cb(serial_event* e, void* user) {
    auto* r = static_cast<recorder*>(user);
    std::lock_guard<std::mutex> g(r->m);
    ev x{e->kind, {}, e->length};
    if ((e->kind == SERIAL_EV_DATA || e->kind == SERIAL_EV_SEND_START) && e->data)
      x.data.assign(e->data, e->data + e->length);
    r->events.push_back(x);
    r->cv.notify_all();
  }
  bool wait_kind(uint32_t kind, size_t count, int ms) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] {
      size_t n = 0;
      for (auto& e : events) n += e.kind == kind;
      return n >= count;
    });
  }
  size_t count(uint32_t kind) {
    std::lock_guard<std::mutex> g(m);
    size_t n = 0;
    for (auto& e : events) n += e.kind == kind;
    return n;
  }
  std::vector<uint8_t> received() {
    std::lock_guard<std::mutex> g(m);
    std::vector<uint8_t> out;
    for (auto& e : events)
      if (e.kind == SERIAL_EV_DATA) out.insert(out.end(), e.data.begin(), e.data.end());
    return out;
  }
};

serial_settings settings(const char* parity = "none", const char* stop = "1", uint8_t bits = 8) {
  return serial_settings{9600, bits, parity, stop, 4, 0};
}

TEST(SerialOpen, BadSettingsAndNonTerminalsAreRefused) {
  pty_pair pty;
  ASSERT_FALSE(pty.path.empty());
  char file[] = "/tmp/serial_plain_XXXXXX";
  int fd = mkstemp(file);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "keep", 4), 4);
  close(fd);
  struct Case {
    const char* port;
    serial_settings s;
    int32_t error;
  } cases[] = {
      {pty.path.c_str(), settings("none", "3"), serial_err_stop_bits},
      {pty.path.c_str(), settings("mark", "3"), serial_err_stop_bits},  // stop bits are checked first
      {pty.path.c_str(), settings("mark", "1"), serial_err_parity},
      {pty.path.c_str(), settings("none", "1", 9), serial_err_open},
      {pty.path.c_str(), serial_settings{12345, 8, "none", "1", 4, 0}, serial_err_open},
      {"/dev/does-not-exist-tty", settings(), serial_err_open},
      {file, settings(), serial_err_open},
  };
  recorder rec;
  for (const Case& c : cases) {
    int32_t err = 99;
    serial_port* p = serial_open(c.port, recorder::cb, &rec, &c.s, &err);
    EXPECT_EQ(p, nullptr) << c.port;
    EXPECT_EQ(err, c.error) << c.port << " " << c.s.parity << " " << c.s.stop_bits;
    serial_close(&p);
  }
  // The plain file was neither written nor truncated.
  char buf[8] = {};
  fd = open(file, O_RDONLY);
  EXPECT_EQ(read(fd, buf, sizeof buf), 4);
  close(fd);
  unlink(file);
  EXPECT_STREQ(buf, "keep");
}

class SerialPty : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(pty.path.empty());
    serial_settings s = settings();
    int32_t err = 99;
    port = serial_open(pty.path.c_str(), recorder::cb, &rec, &s, &err);
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(err, 0);
  }
  void TearDown() override { serial_close(&port); }
  pty_pair pty;
  recorder rec;
  serial_port* port = nullptr;
};

TEST_F(SerialPty, FrameInChunksGivesDataEventsAndOneFrameEnd) {
  EXPECT_EQ(serial_port_gap_us(port), 4166u);
  // A gap of a second, so that the pauses between the chunks stay far shorter than the gap
  // however late this thread is scheduled.
  serial_close(&port);
  serial_settings s = settings();
  s.gap = 960;
  port = serial_open(pty.path.c_str(), recorder::cb, &rec, &s, nullptr);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(serial_port_gap_us(port), 1000000u);
  const uint8_t frame[] = {1, 3, 0, 0, 0, 10, 0xC5, 0xCD};
  for (int i = 0; i < 8; i += 3) {
    ASSERT_GT(write(pty.master, frame + i, std::min(3, 8 - i)), 0);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(rec.wait_kind(SERIAL_EV_FRAME_END, 1, 20000));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rec.count(SERIAL_EV_FRAME_END), 1u);
  EXPECT_GE(rec.count(SERIAL_EV_DATA), 1u);
  EXPECT_EQ(rec.received(), std::vector<uint8_t>(frame, frame + 8));
}

TEST_F(SerialPty, SilenceLongerThanTheGapSplitsFrames) {
  const uint8_t a[] = {1, 2, 3}, b[] = {4, 5};
  ASSERT_EQ(write(pty.master, a, 3), 3);
  // The second part is written only once the driver has read the first and seen the line
  // fall silent: were both in the pty when a late receive thread reads, they would be one
  // read, with no silence between them for any driver to see.
  ASSERT_TRUE(rec.wait_kind(SERIAL_EV_FRAME_END, 1, 20000));
  ASSERT_EQ(write(pty.master, b, 2), 2);
  ASSERT_TRUE(rec.wait_kind(SERIAL_EV_FRAME_END, 2, 20000));
  std::lock_guard<std::mutex> g(rec.m);
  // data a, frame end, data b, frame end
  std::vector<uint32_t> kinds;
  for (auto& e : rec.events) kinds.push_back(e.kind);
  ASSERT_EQ(kinds.front(), SERIAL_EV_DATA);
  size_t first_end = 0;
  while (kinds[first_end] != SERIAL_EV_FRAME_END) ++first_end;
  std::vector<uint8_t> before, after;
  for (size_t i = 0; i < first_end; ++i)
    before.insert(before.end(), rec.events[i].data.begin(), rec.events[i].data.end());
  for (size_t i = first_end + 1; i < kinds.size(); ++i)
    after.insert(after.end(), rec.events[i].data.begin(), rec.events[i].data.end());
  EXPECT_EQ(before, std::vector<uint8_t>(a, a + 3));
  EXPECT_EQ(after, std::vector<uint8_t>(b, b + 2));
}

TEST_F(SerialPty, SecondSendIsRefusedWhileTheFirstIsBeingWritten) {
  // A message larger than the pty can buffer: its write completes only as the device reads.
  std::vector<uint8_t> big(256 * 1024);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(serial_send(port, big.data(), static_cast<uint32_t>(big.size())), 1);
  ASSERT_TRUE(rec.wait_kind(SERIAL_EV_SEND_START, 1, 20000));
  const uint8_t small[] = {9};
  EXPECT_EQ(serial_send(port, small, 1), 0);
  EXPECT_EQ(serial_send(port, small, 0), 0);
  EXPECT_EQ(serial_send(nullptr, small, 1), 0);
  std::vector<uint8_t> got = pty.read_for(20000, big.size());
  EXPECT_EQ(got, big);
  ASSERT_TRUE(rec.wait_kind(SERIAL_EV_SENT, 1, 20000));
  EXPECT_EQ(serial_send(port, small, 1), 1);
  EXPECT_EQ(pty.read_for(20000, 1), std::vector<uint8_t>{9});
  ASSERT_TRUE(rec.wait_kind(SERIAL_EV_SENT, 2, 20000));
  std::lock_guard<std::mutex> g(rec.m);
  std::vector<uint32_t> kinds;
  for (auto& e : rec.events) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<uint32_t>{SERIAL_EV_SEND_START, SERIAL_EV_SENT, SERIAL_EV_SEND_START,
                                          SERIAL_EV_SENT}));
  EXPECT_EQ(rec.events[1].length, big.size());
  EXPECT_EQ(rec.events[0].data, big);
}

TEST_F(SerialPty, CloseReturnsPromptlyIdleAndWithAWriteThatNeverCompletes) {
  std::vector<uint8_t> big(1024 * 1024, 0x55);  // nobody reads it
  ASSERT_EQ(serial_send(port, big.data(), static_cast<uint32_t>(big.size())), 1);
  ASSERT_TRUE(rec.wait_kind(SERIAL_EV_SEND_START, 1, 20000));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(serial_close(&port), 1);
  EXPECT_EQ(port, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_EQ(serial_close(&port), 0);

  // An idle port.
  serial_settings s = settings();
  port = serial_open(pty.path.c_str(), recorder::cb, &rec, &s, nullptr);
  ASSERT_NE(port, nullptr);
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(serial_close(&port), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
}

TEST_F(SerialPty, APortIsOpenedOnlyOnce) {
  serial_settings s = settings();
  int32_t err = 0;
  serial_port* second = serial_open(pty.path.c_str(), recorder::cb, &rec, &s, &err);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(err, serial_err_open);
}

TEST_F(SerialPty, HungUpLineDoesNotSpinAndCloses) {
  close(pty.master);
  pty.master = -1;
  const std::clock_t c0 = std::clock();
  std::this_thread::sleep_for(300ms);
  // The threads wait between looks at the dead line: far less than the time that passed.
  EXPECT_LT(double(std::clock() - c0) / CLOCKS_PER_SEC, 0.1);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(serial_close(&port), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
}

// An adapter unplugged and plugged in again: the port's name is a link to a pty, the pty goes
// away (hang-up) and a new one appears under the same name.
TEST(SerialLine, HungUpLineIsOpenedAgainByItsName) {
  char dir[] = "/tmp/serial_line_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string name = std::string(dir) + "/ttyUSB0";
  auto plug = std::make_unique<pty_pair>();
  ASSERT_FALSE(plug->path.empty());
  ASSERT_EQ(symlink(plug->path.c_str(), name.c_str()), 0);
  recorder rec;
  serial_settings s = settings();
  serial_port* port = serial_open(name.c_str(), recorder::cb, &rec, &s, nullptr);
  ASSERT_NE(port, nullptr);
  ASSERT_EQ(write(plug->master, "ab", 2), 2);
  ASSERT_TRUE(rec.wait_kind(SERIAL_EV_FRAME_END, 1, 20000));

  plug.reset();  // unplugged
  unlink(name.c_str());
  const uint8_t x[] = {7};
  // Nothing can be sent while the line is gone; the threads wait meanwhile, they do not spin.
  auto t0 = std::chrono::steady_clock::now();
  while (serial_send(port, x, 1) != 0 && std::chrono::steady_clock::now() - t0 < 20s)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(serial_send(port, x, 1), 0);
  const std::clock_t c0 = std::clock();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(double(std::clock() - c0) / CLOCKS_PER_SEC, 0.1);

  plug = std::make_unique<pty_pair>();  // plugged in again, under the same name
  ASSERT_FALSE(plug->path.empty());
  ASSERT_EQ(symlink(plug->path.c_str(), name.c_str()), 0);
  // The driver looks every 5 s; what is written before it has the line again is flushed.
  t0 = std::chrono::steady_clock::now();
  bool back = false;
  while (!back && std::chrono::steady_clock::now() - t0 < 30s) {
    ASSERT_EQ(write(plug->master, "cd", 2), 2);
    std::this_thread::sleep_for(100ms);
    const std::vector<uint8_t> got = rec.received();
    back = got.size() >= 4 && got[got.size() - 2] == 'c' && got.back() == 'd';
  }
  EXPECT_TRUE(back);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 12s);
  plug->read_for(300);  // the echo of what was written before the driver set the line up
  const size_t sent_before = rec.count(SERIAL_EV_SENT);
  EXPECT_EQ(serial_send(port, x, 1), 1);
  EXPECT_TRUE(rec.wait_kind(SERIAL_EV_SENT, sent_before + 1, 20000));
  EXPECT_EQ(plug->read_for(20000, 1), std::vector<uint8_t>{7});
  serial_close(&port);
  unlink(name.c_str());
  rmdir(dir);
}

TEST(SerialRs485, FramesStillLeaveWhereTheLineHasNoRts) {
  // A pty has no RTS to switch: the driver's RS-485 path must still write and drain every frame.
  pty_pair pty;
  ASSERT_FALSE(pty.path.empty());
  recorder rec;
  serial_settings s = settings();
  s.rs485 = 1;
  serial_port* port = serial_open(pty.path.c_str(), recorder::cb, &rec, &s, nullptr);
  ASSERT_NE(port, nullptr);
  const uint8_t frame[] = {1, 3, 0, 0, 0, 1, 0x84, 0x0A};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(rec.wait_kind(SERIAL_EV_SENT, static_cast<size_t>(i), 20000));
    ASSERT_EQ(serial_send(port, frame, sizeof frame), 1);
    EXPECT_EQ(pty.read_for(20000, sizeof frame), std::vector<uint8_t>(frame, frame + sizeof frame));
  }
  EXPECT_TRUE(rec.wait_kind(SERIAL_EV_SENT, 3, 20000));
  serial_close(&port);
}

}  // namespace
