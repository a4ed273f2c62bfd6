// The tuning protocol against recording hooks: every request at its length and at a wrong
// one, every missing hook, downloads and uploads in blocks, framing, replies byte for byte,
// the runtime status, the heartbeat.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/exsys.h"
#include "engine/system_block.h"
#include "host/storage.h"
#include "host/tuning.h"

namespace {

using bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// ---- recording hooks ----------------------------------------------------------------------

struct recorder {
  // Guards sent and calls, since the heartbeat timer works in the background while the test thread
  // reads the lists. The mutex is not recursive, so a hook that already holds it must not use
  // call(). The other fields are plain and are set by the test before it sends a request.
  std::mutex m;
  std::vector<bytes> sent;
  std::vector<std::string> calls;
  // results
  uint8_t read_status = 0;
  bytes area_image;  // what read area returns
  uint8_t write_status = 0;
  bytes written;
  uint16_t written_area = 0;
  // The limit that h_max reports. A download with a total of 16385 is refused against this value
  // with status 9.
  uint32_t max_write = 16384;
  uint8_t restart_status = 0;
  // Signed because the hooks can also return a negative value, which ends parsing, while a
  // positive one is only a status for the tool.
  int8_t engine_status = 0;  // trace, options, forced, param
  uint8_t mode = 3;
  uint8_t select_status = 0;
  uint8_t info_status = 0;
  bytes info;
  // Atomic rather than locked, because the heartbeat timer can close the tool while a test polls
  // the count.
  std::atomic<int> closes{0};

  void call(std::string s) {
    std::lock_guard<std::mutex> g(m);
    calls.push_back(std::move(s));
  }
};
// The hooks are plain function pointers with no context argument, so they reach the current test's
// recorder through this global. It must be set before a client starts and stay set until the
// client has stopped.
recorder* rec = nullptr;

// Renders a value as type:value in decimal, so type 3 with 0x12345678 reads 3:305419896 in the
// expected call lists.
std::string v(const stored_value* x) { return std::to_string(x->type) + ":" + std::to_string(x->value); }

uint8_t h_send(uint16_t len, const uint8_t* f, uint8_t) {
  std::lock_guard<std::mutex> g(rec->m);
  rec->sent.emplace_back(f, f + len);
  return 0;
}
uint8_t h_read(uint16_t area, uint32_t* size, uint8_t* buf) {
  rec->call("read " + std::to_string(area) + (buf ? " buf " + std::to_string(*size) : ""));
  if (rec->read_status) return rec->read_status;
  if (!buf) {
    *size = uint32_t(rec->area_image.size());
    return 0;
  }
  if (*size < rec->area_image.size()) return 6;
  std::memcpy(buf, rec->area_image.data(), rec->area_image.size());
  *size = uint32_t(rec->area_image.size());
  return 0;
}
uint8_t h_write(uint16_t area, uint32_t size, const uint8_t* d) {
  rec->call("write " + std::to_string(area) + " " + std::to_string(size));
  rec->written.assign(d, d + size);
  rec->written_area = area;
  return rec->write_status;
}
uint32_t h_max() { return rec->max_write; }
uint8_t h_restart() {
  rec->call("restart");
  return rec->restart_status;
}
int8_t h_trace(uint8_t tag, uint32_t op, uint32_t arg) {
  rec->call("trace " + std::to_string(tag) + " " + std::to_string(op) + " " + std::to_string(arg));
  return rec->engine_status;
}
int8_t h_options(uint8_t tag, uint16_t link, uint8_t set, uint8_t options, uint16_t mask) {
  rec->call("options " + std::to_string(tag) + " " + std::to_string(link) + " " + std::to_string(set) + " " +
            std::to_string(options) + " " + std::to_string(mask));
  return rec->engine_status;
}
int8_t h_forced(uint8_t tag, uint16_t link, uint8_t op, const stored_value* x) {
  rec->call("forced " + std::to_string(tag) + " " + std::to_string(link) + " " + std::to_string(op) + " " +
            v(x));
  return rec->engine_status;
}
int8_t h_param(uint8_t tag, uint16_t block, uint8_t no, uint8_t op, const stored_value* x) {
  rec->call("param " + std::to_string(tag) + " " + std::to_string(block) + " " + std::to_string(no) + " " +
            std::to_string(op) + " " + v(x));
  return rec->engine_status;
}
uint8_t h_mode() {
  rec->call("mode");
  return rec->mode;
}
uint8_t h_select(uint8_t op) {
  rec->call("select " + std::to_string(op));
  return rec->select_status;
}
uint8_t h_info(uint32_t* len, uint8_t** info) {
  rec->call("info");
  if (rec->info_status) return rec->info_status;
  if (rec->info.empty()) return 0;  // sets nothing, as without an image
  *len = uint32_t(rec->info.size());
  *info = rec->info.data();
  return 0;
}
uint8_t h_close() {
  rec->closes++;
  return 0;
}

tuning_hooks all_hooks() {
  return tuning_hooks{h_send,   h_read,  h_write, h_max,    h_restart, h_trace, h_options,
                      h_forced, h_param, h_mode,  h_select, h_info,    h_close};
}

// ---- frames ---------------------------------------------------------------------------------

bytes frame(uint8_t code, uint8_t tag, const bytes& payload = {}) {
  bytes f{0x33, uint8_t(payload.size() + 2), code, tag};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}
bytes le16(uint16_t x) { return {uint8_t(x), uint8_t(x >> 8)}; }
bytes le32(uint32_t x) { return {uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)}; }
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
bytes status_reply(uint8_t tag, uint8_t st) { return frame(st ? 6 : 7, tag, {st}); }

std::string hex(const bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
    s += ' ';
  }
  return s;
}
std::string hex(const std::vector<bytes>& fs) {
  std::string s;
  for (const auto& f : fs) s += "[" + hex(f) + "]";
  return s;
}

class TuningProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    rec = &r;
    install(all_hooks());
    tuning_lock = 0;
    flash_state_set_flags(0x01);
  }
  void TearDown() override {
    tuning_client_stop();
    tuning_set_hooks(nullptr);
    tuning_set_heartbeat_timing(10, 1000);
    rec = nullptr;
  }
  // Installs hooks and connects a tool whose heartbeat ticks once, 10 ms after the start,
  // and then not for an hour (the tests tick it by hand). Returns once that first tick has
  // come, so that it neither races a tick by hand nor lands in the middle of a test.
  void install(const tuning_hooks& h) {
    tuning_client_stop();
    tuning_set_hooks(&h);
    tuning_set_heartbeat_timing(10, 3600000);
    tuning_client_start();
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (tuning_heartbeat_ticks() == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(tuning_heartbeat_ticks(), 1) << "the heartbeat timer never ticked";
  }
  int8_t parse(const bytes& data, uint16_t* consumed = nullptr) {
    uint16_t c = 0;
    const int8_t res = tuning_process_frames(uint16_t(data.size()), data.data(), &c);
    if (consumed) *consumed = c;
    return res;
  }
  std::vector<bytes> take_sent() {
    std::lock_guard<std::mutex> g(r.m);
    auto s = std::move(r.sent);
    r.sent.clear();
    return s;
  }
  std::vector<std::string> take_calls() {
    std::lock_guard<std::mutex> g(r.m);
    auto s = std::move(r.calls);
    r.calls.clear();
    return s;
  }
  recorder r;
};

// ---- every request at its length ----------------------------------------------------------

TEST_F(TuningProtocol, EveryRequestAtItsLengthDrivesItsHookAndAnswers) {
  r.mode = 2;
  r.info = {1, 2, 3};
  struct Case {
    const char* what;
    bytes request;
    std::vector<std::string> calls;
    std::vector<bytes> replies;
  };
  const bytes value = {3, 0x78, 0x56, 0x34, 0x12};  // uint 0x12345678, type first
  const Case cases[] = {
      {"restart", frame(8, 1), {"restart"}, {status_reply(1, 0)}},
      {"trace realtime", frame(9, 2), {"trace 2 1 0"}, {status_reply(2, 0)}},
      {"trace off", frame(10, 3), {"trace 3 0 0"}, {status_reply(3, 0)}},
      {"trace by time", frame(12, 4, le32(1000)), {"trace 4 2 1000"}, {status_reply(4, 0)}},
      {"trace by tag", frame(13, 5, le32(77)), {"trace 5 3 77"}, {status_reply(5, 0)}},
      {"trace next", frame(14, 6), {"trace 6 4 0"}, {status_reply(6, 0)}},
      {"set options (engine answers)",
       frame(16, 7, cat({le16(513), {1}, le16(0x0F0F)})),
       {"options 7 513 1 1 3855"},
       {}},
      {"force (engine answers)", frame(17, 8, cat({le16(9), value})), {"forced 8 9 1 3:305419896"}, {}},
      {"release (engine answers)", frame(18, 9, le16(9)), {"forced 9 9 2 0:0"}, {}},
      {"read parameter (engine answers)", frame(21, 10, cat({le16(300), {4}})), {"param 10 300 4 0 0:0"}, {}},
      {"write parameter (engine answers)",
       frame(22, 11, cat({le16(300), {4}, value})),
       {"param 11 300 4 1 3:305419896"},
       {}},
      {"read trace mode", frame(24, 12), {"mode"}, {frame(25, 12, {2})}},
      {"confirm", frame(26, 13, {0}), {"select 0"}, {status_reply(13, 0)}},
      {"revert", frame(26, 14, {1}), {"select 1"}, {status_reply(14, 0)}},
      {"program info", frame(27, 15), {"info"}, {frame(28, 15, cat({le32(3), {1, 2, 3}}))}},
      {"read options (engine answers)", frame(31, 16, le16(5)), {"options 16 5 0 0 0"}, {}},
      {"read forced (engine answers)", frame(32, 17, le16(5)), {"forced 17 5 0 0:0"}, {}},
      {"break at block (engine answers)", frame(36, 18, le16(44)), {"trace 18 5 44"}, {}},
      {"run to block", frame(39, 19, le16(44)), {"trace 19 6 44"}, {status_reply(19, 0)}},
      {"target",
       frame(19, 20),
       {},
       {cat({{0x33, 21, 38, 20},
             le32(0x10002),
             le16(1),
             {11},
             {'V', 'A', 'L', 'D', 'E', 'R', 'P', 'L', 'A', 'N', 'E', 0}})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    take_sent();
    take_calls();
    EXPECT_EQ(parse(c.request), 0);
    EXPECT_EQ(take_calls(), c.calls);
    EXPECT_EQ(hex(take_sent()), hex(c.replies));
  }
}

TEST_F(TuningProtocol, EngineAndHookFailuresAreAnsweredWithTheirStatus) {
  struct Case {
    const char* what;
    bytes request;
    void (*setup)(recorder&);
    uint8_t status;
  };
  const Case cases[] = {
      {"option equal", frame(16, 1, cat({le16(1), {0}, le16(0)})), [](recorder& x) { x.engine_status = 16; },
       16},
      {"no link", frame(17, 1, cat({le16(1), {0, 0, 0, 0, 0}})), [](recorder& x) { x.engine_status = 22; },
       22},
      {"no block", frame(21, 1, cat({le16(1), {1}})), [](recorder& x) { x.engine_status = 21; }, 21},
      {"no parameter", frame(22, 1, cat({le16(1), {1}, {0, 0, 0, 0, 0}})),
       [](recorder& x) { x.engine_status = 23; }, 23},
      {"queue full", frame(31, 1, le16(1)), [](recorder& x) { x.engine_status = 24; }, 24},
      {"not realtime", frame(36, 1, le16(1)), [](recorder& x) { x.engine_status = 39; }, 39},
      {"mode conflict", frame(12, 1, le32(5)), [](recorder& x) { x.engine_status = 28; }, 28},
      {"stopping", frame(32, 1, le16(1)), [](recorder& x) { x.engine_status = 36; }, 36},
      {"restart thread", frame(8, 1), [](recorder& x) { x.restart_status = 10; }, 10},
      {"nothing to confirm", frame(26, 1, {0}), [](recorder& x) { x.select_status = 32; }, 32},
      {"bad op", frame(26, 1, {2}), [](recorder& x) { x.select_status = 31; }, 31},
      {"program info fails", frame(27, 1), [](recorder& x) { x.info_status = 5; }, 33},
      {"no program info", frame(27, 1), [](recorder& x) { x.info.clear(); }, 33},
      {"program info of 248 bytes", frame(27, 1), [](recorder& x) { x.info.assign(248, 7); }, 33},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    r.engine_status = 0;
    r.restart_status = 0;
    r.select_status = 0;
    r.info_status = 0;
    r.info = {1};
    c.setup(r);
    take_sent();
    EXPECT_EQ(parse(c.request), c.status);
    EXPECT_EQ(hex(take_sent()), hex(std::vector<bytes>{status_reply(1, c.status)}));
  }
  // the largest program info that fits one frame
  r.info.assign(247, 9);
  take_sent();
  EXPECT_EQ(parse(frame(27, 2)), 0);
  auto sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 255u);
  EXPECT_EQ(sent[0][1], 253);
}

TEST_F(TuningProtocol, WrongLengthIsStatus25AndNothingElse) {
  struct Case {
    uint8_t code;
    uint16_t length;
    bool at_least;
  };
  const Case cases[] = {{1, 17, true},   {2, 6, false},   {4, 12, true},  {5, 4, false},  {8, 4, false},
                        {9, 4, false},   {10, 4, false},  {12, 8, false}, {13, 8, false}, {14, 4, false},
                        {16, 9, false},  {17, 11, false}, {18, 6, false}, {19, 4, false}, {21, 7, false},
                        {22, 12, false}, {24, 4, false},  {26, 5, false}, {27, 4, false}, {30, 4, false},
                        {31, 6, false},  {32, 6, false},  {36, 6, false}, {39, 6, false}};
  for (const auto& c : cases) {
    // (a frame shorter than 4 bytes has no code at all)
    std::vector<uint16_t> wrong;
    if (c.length > 4) wrong.push_back(uint16_t(c.length - 1));
    if (!c.at_least) wrong.push_back(uint16_t(c.length + 1));
    for (uint16_t len : wrong) {
      SCOPED_TRACE("code " + std::to_string(c.code) + " length " + std::to_string(len));
      take_sent();
      take_calls();
      EXPECT_EQ(parse(frame(c.code, 9, bytes(len - 4, 0))), 25);
      EXPECT_TRUE(take_calls().empty());
      EXPECT_EQ(hex(take_sent()), hex(std::vector<bytes>{status_reply(9, 25)}));
    }
  }
}

TEST_F(TuningProtocol, UnknownCodesAreStatus3) {
  for (int code : {0, 3, 6, 7, 11, 15, 20, 23, 25, 28, 29, 33, 34, 35, 37, 38, 40, 100, 255}) {
    SCOPED_TRACE(code);
    take_sent();
    EXPECT_EQ(parse(frame(uint8_t(code), 4)), 3);
    EXPECT_TRUE(take_calls().empty());
    EXPECT_EQ(hex(take_sent()), hex(std::vector<bytes>{status_reply(4, 3)}));
  }
}

TEST_F(TuningProtocol, EveryMissingHookHasItsStatus) {
  struct Case {
    const char* what;
    bytes request;
    void (*drop)(tuning_hooks&);
    uint8_t status;
  };
  const Case cases[] = {
      {"download without write", frame(1, 1, cat({le16(1), le32(2), le32(2), {0}, {1, 2}})),
       [](tuning_hooks& h) { h.write_area = nullptr; }, 2},
      {"download without max size", frame(1, 1, cat({le16(1), le32(2), le32(2), {0}, {1, 2}})),
       [](tuning_hooks& h) { h.max_write_size = nullptr; }, 2},
      {"next block without write", frame(4, 1, cat({le16(0), le32(1), {0}, {1}})),
       [](tuning_hooks& h) { h.write_area = nullptr; }, 2},
      {"upload without read", frame(2, 1, le16(2)), [](tuning_hooks& h) { h.read_area = nullptr; }, 2},
      {"next upload without read", frame(5, 1), [](tuning_hooks& h) { h.read_area = nullptr; }, 2},
      {"restart", frame(8, 1), [](tuning_hooks& h) { h.restart = nullptr; }, 10},
      {"realtime", frame(9, 1), [](tuning_hooks& h) { h.trace_control = nullptr; }, 15},
      {"off", frame(10, 1), [](tuning_hooks& h) { h.trace_control = nullptr; }, 15},
      {"by time", frame(12, 1, le32(1)), [](tuning_hooks& h) { h.trace_control = nullptr; }, 15},
      {"by tag", frame(13, 1, le32(1)), [](tuning_hooks& h) { h.trace_control = nullptr; }, 15},
      {"next", frame(14, 1), [](tuning_hooks& h) { h.trace_control = nullptr; }, 15},
      {"break", frame(36, 1, le16(1)), [](tuning_hooks& h) { h.trace_control = nullptr; }, 15},
      {"run to", frame(39, 1, le16(1)), [](tuning_hooks& h) { h.trace_control = nullptr; }, 15},
      {"set options", frame(16, 1, cat({le16(1), {0}, le16(0)})),
       [](tuning_hooks& h) { h.set_prep_con = nullptr; }, 16},
      {"read options", frame(31, 1, le16(1)), [](tuning_hooks& h) { h.set_prep_con = nullptr; }, 34},
      {"force", frame(17, 1, cat({le16(1), {0, 0, 0, 0, 0}})),
       [](tuning_hooks& h) { h.ctrl_forced_con = nullptr; }, 17},
      {"release", frame(18, 1, le16(1)), [](tuning_hooks& h) { h.ctrl_forced_con = nullptr; }, 17},
      {"read forced", frame(32, 1, le16(1)), [](tuning_hooks& h) { h.ctrl_forced_con = nullptr; }, 17},
      {"read parameter", frame(21, 1, cat({le16(1), {1}})),
       [](tuning_hooks& h) { h.ctrl_tag_param = nullptr; }, 19},
      {"write parameter", frame(22, 1, cat({le16(1), {1}, {0, 0, 0, 0, 0}})),
       [](tuning_hooks& h) { h.ctrl_tag_param = nullptr; }, 20},
      {"trace mode", frame(24, 1), [](tuning_hooks& h) { h.trace_mode = nullptr; }, 29},
      {"select", frame(26, 1, {0}), [](tuning_hooks& h) { h.config_select = nullptr; }, 30},
      {"program info", frame(27, 1), [](tuning_hooks& h) { h.program_info = nullptr; }, 33},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tuning_hooks h = all_hooks();
    c.drop(h);
    install(h);
    take_sent();
    take_calls();
    EXPECT_EQ(parse(c.request), c.status);
    EXPECT_TRUE(take_calls().empty());
    EXPECT_EQ(hex(take_sent()), hex(std::vector<bytes>{status_reply(1, c.status)}));
  }
}

// ---- downloads and uploads --------------------------------------------------------------------

bytes pattern(size_t n) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 3);
  return b;
}
bytes first_block(uint16_t area, uint32_t total, const bytes& data, bool more) {
  return frame(1, 5, cat({le16(area), le32(total), le32(uint32_t(data.size())), {uint8_t(more)}, data}));
}
bytes next_block(const bytes& data, bool more, uint16_t unused = 0) {
  return frame(4, 6, cat({le16(unused), le32(uint32_t(data.size())), {uint8_t(more)}, data}));
}

TEST_F(TuningProtocol, DownloadInBlocksWritesExactlyTheImage) {
  const bytes image = pattern(1000);
  EXPECT_EQ(parse(first_block(1, 1000, bytes(image.begin(), image.begin() + 240), true)), 0);
  size_t at = 240;
  while (at < 1000) {
    const size_t n = std::min<size_t>(240, 1000 - at);
    EXPECT_EQ(parse(next_block(bytes(image.begin() + at, image.begin() + at + n), at + n < 1000, 0xBEEF)), 0);
    at += n;
  }
  const auto sent = take_sent();
  std::vector<bytes> want(4, frame(5, 5));
  for (size_t i = 1; i < 4; ++i) want[i] = frame(5, 6);
  want.push_back(status_reply(6, 0));
  EXPECT_EQ(hex(sent), hex(want));
  EXPECT_EQ(take_calls(), std::vector<std::string>{"write 1 1000"});
  EXPECT_EQ(r.written, image);
  // the transfer is gone: a further block finds none open
  EXPECT_EQ(parse(next_block({1}, false)), 8);
}

TEST_F(TuningProtocol, DownloadFailuresAnswerTheirStatusAndWriteNothing) {
  struct Case {
    const char* what;
    std::vector<bytes> frames;  // the last one answers the status
    uint8_t status;
  };
  const Case cases[] = {
      {"total above the largest image", {first_block(1, 16385, {1, 2}, true)}, 9},
      {"area 2", {first_block(2, 10, {1, 2}, true)}, 12},
      {"area 5", {first_block(5, 10, {1, 2}, true)}, 12},
      {"n beyond the frame", {frame(1, 5, cat({le16(1), le32(10), le32(3), {1}, {1, 2}}))}, 25},
      {"n beyond the total", {first_block(1, 2, {1, 2, 3}, true)}, 8},
      {"next block without a download", {next_block({1}, false)}, 8},
      {"next n beyond the frame",
       {first_block(3, 10, {1, 2}, true), frame(4, 6, cat({le16(0), le32(5), {0}, {1}}))},
       25},
      {"next n beyond the total", {first_block(3, 4, {1, 2}, true), next_block({3, 4, 5}, false)}, 8},
      {"last block short of the total", {first_block(4, 10, {1, 2}, true), next_block({3}, false)}, 8},
      {"first block is the last and short", {first_block(1, 10, {1, 2}, false)}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (size_t i = 0; i + 1 < c.frames.size(); ++i) EXPECT_EQ(parse(c.frames[i]), 0);
    take_sent();
    EXPECT_EQ(parse(c.frames.back()), c.status);
    const auto sent = take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][2], 6);
    EXPECT_EQ(sent[0][4], c.status);
    EXPECT_TRUE(take_calls().empty());
    tuning_free_transfer();
  }
}

TEST_F(TuningProtocol, DownloadBlockBeyondTotalDropsTheDownload) {
  EXPECT_EQ(parse(first_block(1, 4, {1, 2}, true)), 0);
  EXPECT_EQ(parse(next_block({3, 4, 5}, false)), 8);
  // the rest would now fit, but the download is gone
  EXPECT_EQ(parse(next_block({3, 4}, false)), 8);
  EXPECT_TRUE(take_calls().empty());
}

TEST_F(TuningProtocol, WriteFailureIsReportedAndANewFirstBlockRestarts) {
  r.write_status = 6;
  EXPECT_EQ(parse(first_block(3, 2, {9, 8}, false)), 6);
  EXPECT_EQ(hex(take_sent()), hex(std::vector<bytes>{status_reply(5, 6)}));
  r.write_status = 0;
  // a first block drops a download left open
  EXPECT_EQ(parse(first_block(1, 6, {1, 1, 1}, true)), 0);
  EXPECT_EQ(parse(first_block(4, 3, {7, 7}, true)), 0);
  EXPECT_EQ(parse(next_block({7}, false)), 0);
  EXPECT_EQ(r.written, (bytes{7, 7, 7}));
  EXPECT_EQ(r.written_area, 4);
}

TEST_F(TuningProtocol, UploadInBlocks) {
  r.area_image = pattern(500);
  EXPECT_EQ(parse(frame(2, 3, le16(2))), 0);
  EXPECT_EQ(parse(frame(5, 4)), 0);
  EXPECT_EQ(parse(frame(5, 5)), 0);
  const bytes& img = r.area_image;
  const std::vector<bytes> want = {
      frame(3, 3, cat({le16(2), le32(500), le32(240), {1}, bytes(img.begin(), img.begin() + 240)})),
      frame(4, 4, cat({le16(2), le32(244), {1}, bytes(img.begin() + 240, img.begin() + 484)})),
      frame(4, 5, cat({le16(2), le32(16), {0}, bytes(img.begin() + 484, img.end())})),
  };
  EXPECT_EQ(hex(take_sent()), hex(want));
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"read 2", "read 2 buf 500"}));
  // finished: a further next block is empty
  EXPECT_EQ(parse(frame(5, 6)), 0);
  EXPECT_EQ(hex(take_sent()), hex(std::vector<bytes>{frame(4, 6, cat({le16(0), le32(0), {0}}))}));
}

TEST_F(TuningProtocol, UploadFailures) {
  struct Case {
    const char* what;
    bytes request;
    uint8_t read_status;
    size_t image;
    uint8_t status;
  };
  const Case cases[] = {
      {"area 0", frame(2, 1, le16(0)), 0, 10, 13},  {"area 5", frame(2, 1, le16(5)), 0, 10, 13},
      {"no file", frame(2, 1, le16(1)), 11, 10, 4}, {"bad header", frame(2, 1, le16(1)), 4, 10, 4},
      {"empty", frame(2, 1, le16(1)), 0, 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    r.read_status = c.read_status;
    r.area_image = pattern(c.image);
    take_sent();
    EXPECT_EQ(parse(c.request), c.status);
    EXPECT_EQ(hex(take_sent()), hex(std::vector<bytes>{status_reply(1, c.status)}));
  }
}

TEST_F(TuningProtocol, UploadReadFailureIsStatus5) {
  // the size query works, the read does not (the file changed in between)
  struct flaky {
    static uint8_t read(uint16_t area, uint32_t* size, uint8_t* buf) {
      if (buf) return 6;
      return h_read(area, size, buf);
    }
  };
  tuning_hooks h = all_hooks();
  h.read_area = flaky::read;
  install(h);
  r.area_image = pattern(30);
  EXPECT_EQ(parse(frame(2, 1, le16(3))), 5);
  EXPECT_EQ(hex(take_sent()), hex(std::vector<bytes>{status_reply(1, 5)}));
  EXPECT_EQ(parse(frame(5, 2)), 0);
  EXPECT_EQ(hex(take_sent()), hex(std::vector<bytes>{frame(4, 2, cat({le16(0), le32(0), {0}}))}));
}

TEST_F(TuningProtocol, NextUploadBlockDuringADownloadSendsNothingOfIt) {
  // mixing directions: the downloaded bytes never go back out, the download is not written
  EXPECT_EQ(parse(first_block(1, 4, {1, 2}, true)), 0);
  take_sent();
  EXPECT_EQ(parse(frame(5, 2)), 0);
  EXPECT_EQ(hex(take_sent()), hex(std::vector<bytes>{frame(4, 2, cat({le16(0), le32(0), {0}}))}));
  r.area_image = pattern(300);
  EXPECT_EQ(parse(frame(2, 3, le16(2))), 0);
  take_sent();
  // a download block while an upload is open finds no download
  EXPECT_EQ(parse(next_block({1, 2}, false)), 8);
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"read 2", "read 2 buf 300"}));
}

// ---- framing ----------------------------------------------------------------------------------

TEST_F(TuningProtocol, FramesInOneBufferAreAnsweredInOrder) {
  const bytes data = cat({frame(30, 1), frame(24, 2), frame(8, 3)});
  uint16_t consumed = 0;
  EXPECT_EQ(parse(data, &consumed), 0);
  EXPECT_EQ(consumed, data.size());
  const auto sent = take_sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0][2], 29);
  EXPECT_EQ(sent[0][3], 1);
  EXPECT_EQ(hex(sent[1]), hex(frame(25, 2, {3})));
  EXPECT_EQ(hex(sent[2]), hex(status_reply(3, 0)));
}

TEST_F(TuningProtocol, IncompleteFrameIsLeftForLater) {
  const bytes f = frame(26, 7, {0});
  for (size_t cut = 0; cut < f.size(); ++cut) {
    SCOPED_TRACE(cut);
    bytes data = cat({frame(9, 1), bytes(f.begin(), f.begin() + cut)});
    uint16_t consumed = 0;
    EXPECT_EQ(parse(data, &consumed), cut == 0 ? 0 : 1);
    EXPECT_EQ(consumed, 4);
  }
  take_calls();
  take_sent();
  EXPECT_EQ(parse(f), 0);
  EXPECT_EQ(take_calls(), std::vector<std::string>{"select 0"});
}

TEST_F(TuningProtocol, BadStartByteStopsParsingWithoutConsumingIt) {
  const bytes data = cat({frame(9, 1), {0x55, 0x02, 0x08, 0x02}, frame(8, 3)});
  uint16_t consumed = 0;
  EXPECT_EQ(parse(data, &consumed), -1);
  EXPECT_EQ(consumed, 4);
  EXPECT_EQ(take_calls(), std::vector<std::string>{"trace 1 1 0"});
}

TEST_F(TuningProtocol, FrameWithoutCodeIsConsumedSilently) {
  const bytes data = cat({{0x33, 0x00}, {0x33, 0x01, 0x08}, frame(8, 3)});
  uint16_t consumed = 0;
  EXPECT_EQ(parse(data, &consumed), 0);
  EXPECT_EQ(consumed, data.size());
  EXPECT_EQ(take_calls(), std::vector<std::string>{"restart"});
  EXPECT_EQ(take_sent().size(), 1u);
}

TEST_F(TuningProtocol, CriticalHookErrorIsAnsweredAndStopsParsing) {
  r.engine_status = -3;
  const bytes data =
      cat({frame(26, 1, {0}), frame(22, 2, cat({le16(1), {1}, {0, 0, 0, 0, 0}})), frame(8, 3)});
  uint16_t consumed = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(parse(data, &consumed), -3);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("Receive critical error: -3\r\n"), std::string::npos) << log;
  // the failing frame counts as handled: it is never executed a second time
  EXPECT_EQ(consumed, 5 + 12);
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"select 0", "param 2 1 1 1 0:0"}));
  EXPECT_EQ(hex(take_sent()), hex(std::vector<bytes>{status_reply(1, 0), status_reply(2, 0xFD)}));
}

TEST_F(TuningProtocol, CompleteFrameResetsTheHeartbeat) {
  for (int i = 0; i < 9; ++i) client_timer(nullptr);
  EXPECT_EQ(tuning_heartbeat_ticks(), 10);  // one tick of the timer itself, nine by hand
  EXPECT_EQ(r.closes.load(), 0);
  EXPECT_EQ(parse(bytes{0x33, 0x02, 0x1e}), 1);  // incomplete: no reset
  EXPECT_EQ(tuning_heartbeat_ticks(), 10);
  EXPECT_EQ(parse(frame(30, 1)), 0);
  EXPECT_EQ(tuning_heartbeat_ticks(), 0);
  for (int i = 0; i < 10; ++i) client_timer(nullptr);
  EXPECT_EQ(r.closes.load(), 0);
  client_timer(nullptr);
  EXPECT_EQ(r.closes.load(), 1);
  client_timer(nullptr);  // and again at every tick until the tool is gone
  EXPECT_EQ(r.closes.load(), 2);
}

// A frame that asks nothing (no code, or a code that is no request) is no heartbeat: a peer
// that sends only such frames is dropped like a silent one.
TEST_F(TuningProtocol, FrameWithoutARequestIsNoHeartbeat) {
  for (int i = 0; i < 9; ++i) client_timer(nullptr);
  ASSERT_EQ(tuning_heartbeat_ticks(), 10);
  struct Case {
    const char* what;
    bytes data;
  };
  const Case cases[] = {
      {"empty frame", {0x33, 0x00}},
      {"frame of one byte", {0x33, 0x01, 0x1e}},
      {"unknown code", frame(0, 4)},
      {"unknown code above 39", frame(200, 5)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    uint16_t consumed = 0;
    parse(k.data, &consumed);
    EXPECT_EQ(consumed, k.data.size());
    EXPECT_EQ(tuning_heartbeat_ticks(), 10);
  }
  EXPECT_EQ(r.closes.load(), 0);
  client_timer(nullptr);
  EXPECT_EQ(r.closes.load(), 1);
  // a request, even a refused one, is a heartbeat
  EXPECT_EQ(parse(bytes{0x33, 0x03, 0x09, 0x01, 0x00}), 25);
  EXPECT_EQ(tuning_heartbeat_ticks(), 0);
  EXPECT_LT(tuning_request_idle_ms(), 1000u);
}

TEST_F(TuningProtocol, HeartbeatTimerDropsASilentTool) {
  tuning_client_stop();
  r.closes = 0;
  tuning_set_heartbeat_timing(1, 20);
  const auto start = std::chrono::steady_clock::now();
  tuning_client_start();
  while (r.closes.load() == 0 && std::chrono::steady_clock::now() - start < 20s)
    std::this_thread::sleep_for(2ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.closes.load() > 0, true);
  // eleven ticks: the first after 1 ms, then every 20 ms
  EXPECT_GE(took, 190ms);
  tuning_client_stop();
  const int after = r.closes.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r.closes.load(), after);  // the timer is gone with the tool
}

TEST_F(TuningProtocol, ClientStopSwitchesTraceOffAndDropsTheDownload) {
  EXPECT_EQ(parse(first_block(1, 10, {1, 2}, true)), 0);
  take_calls();
  tuning_client_stop();
  EXPECT_EQ(take_calls(), std::vector<std::string>{"trace 0 0 0"});
  EXPECT_FALSE(tuning_is_connected());
  // nothing goes out without a tool
  EXPECT_EQ(tuning_send_status(1, 0), 128);
  tuning_client_start();
  take_sent();
  EXPECT_EQ(parse(next_block({3}, false)), 8);
  EXPECT_TRUE(take_calls().empty());
}

TEST_F(TuningProtocol, SendWithoutHookOrToolIs128) {
  tuning_hooks h = all_hooks();
  h.send = nullptr;
  install(h);
  EXPECT_EQ(tuning_send_continue(1), 128);
  install(all_hooks());
  EXPECT_EQ(tuning_send_continue(1), 0);
  tuning_client_stop();
  EXPECT_EQ(tuning_send_continue(1), 128);
}

// ---- replies ----------------------------------------------------------------------------------

TEST_F(TuningProtocol, BuildersWriteTheirFramesByteForByte) {
  const value_cell cell{1, 0x0102, 0x40490FDB};
  const stored_value sv{2, 0xFFFFFFFE};
  struct Case {
    const char* what;
    uint8_t (*send)(const value_cell*, const stored_value*);
    bytes want;
  };
  const Case cases[] = {
      {"continue",
       [](const value_cell*, const stored_value*) { return tuning_send_continue(9); },
       {0x33, 2, 5, 9}},
      {"done",
       [](const value_cell*, const stored_value*) { return tuning_send_status(9, 0); },
       {0x33, 3, 7, 9, 0}},
      {"failed",
       [](const value_cell*, const stored_value*) { return tuning_send_status(9, 24); },
       {0x33, 3, 6, 9, 24}},
      {"trace value",
       [](const value_cell* c, const stored_value*) { return tuning_send_trace_value(0x0304, 1, c, 1); },
       {0x33, 12, 11, 0, 4, 3, 1, 1, 2, 1, 0xDB, 0x0F, 0x49, 0x40}},
      {"trace block",
       [](const value_cell*, const stored_value*) { return tuning_send_trace_block(0x1234); },
       {0x33, 4, 15, 0, 0x34, 0x12}},
      {"parameter",
       [](const value_cell*, const stored_value* s) { return tuning_send_param(9, 300, 4, s); },
       {0x33, 10, 23, 9, 0x2C, 1, 4, 2, 0xFE, 0xFF, 0xFF, 0xFF}},
      {"link options",
       [](const value_cell*, const stored_value*) { return tuning_send_prep_con(9, 5, 1, 0x0A0B); },
       {0x33, 7, 16, 9, 5, 0, 1, 0x0B, 0x0A}},
      {"forced",
       [](const value_cell*, const stored_value* s) { return tuning_send_forced_con(9, 5, s, 1); },
       {0x33, 10, 33, 9, 5, 0, 2, 0xFE, 0xFF, 0xFF, 0xFF, 1}},
      {"paused",
       [](const value_cell*, const stored_value*) { return tuning_send_trace_paused(9, 44); },
       {0x33, 4, 37, 9, 44, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    take_sent();
    EXPECT_EQ(c.send(&cell, &sv), 0);
    EXPECT_EQ(hex(take_sent()), hex(std::vector<bytes>{c.want}));
  }
}

TEST_F(TuningProtocol, RuntimeStatusByState) {
  struct Case {
    const char* what;
    uint8_t lock;
    uint32_t flags;
    uint16_t trial_left;
    uint8_t state;
    uint16_t trial;
    bool clock;
  };
  const Case cases[] = {
      {"tuning mode", 1, 0x09, 100, 1, 0, false},
      {"normal run", 0, 0x01, 100, 2, 0, true},
      {"new project written", 0, 0x19, 100, 3, 0, true},
      {"on trial with the secondary copy", 0, 0x09, 123, 4, 123, true},
      {"on trial with the primary copy", 0, 0x06, 7, 4, 7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tuning_lock = c.lock;
    flash_state_set_flags(c.flags);
    trial_seconds_left = c.trial_left;
    take_sent();
    EXPECT_EQ(parse(frame(30, 4)), 0);
    const auto sent = take_sent();
    ASSERT_EQ(sent.size(), 1u);
    const bytes& f = sent[0];
    ASSERT_EQ(f.size(), 15u);
    EXPECT_EQ(hex(bytes(f.begin(), f.begin() + 4)), hex(bytes{0x33, 13, 29, 4}));
    const uint32_t sec = f[4] | f[5] << 8 | f[6] << 16 | uint32_t(f[7]) << 24;
    const uint32_t us = f[8] | f[9] << 8 | f[10] << 16 | uint32_t(f[11]) << 24;
    if (c.clock) {
      EXPECT_NEAR(double(sec), double(std::time(nullptr)), 2.0);
      EXPECT_LT(us, 1000000u);
    } else {
      EXPECT_EQ(sec, 0u);
      EXPECT_EQ(us, 0u);
    }
    EXPECT_EQ(f[12], c.state);
    EXPECT_EQ(f[13] | f[14] << 8, c.trial);
  }
  tuning_lock = 0;
}

}  // namespace
