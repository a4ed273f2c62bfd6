// The server glue and the variable blocks: the address space built from the blocks, the
// values the blocks write and read, and a node-opcua client that browses, reads, writes and
// monitors the variables of a running project server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "opcua/opcua_blocks.h"
#include "opcua/server_glue.h"
#include "opcua/startup.h"
#include "platform/sysinfo.h"
#include "tests/opcua/glue_support.h"

using namespace gluetest;

namespace {

UA_NodeClass node_class(UA_Server* s, const char* id) {
  UA_NodeClass nc = UA_NODECLASS_UNSPECIFIED;
  UA_Server_readNodeClass(s, UA_NODEID_STRING(1, const_cast<char*>(id)), &nc);
  return nc;
}

struct server_records : ::testing::Test {
  void SetUp() override {
    if (!opcua_mutex) mutex_create(&opcua_mutex);
    if (!sys_stop_event) event_create(&sys_stop_event, 0);
    opcua_server_list_init();
    s = opcua_server_create(free_port(), 0, 1, "", "");
    ASSERT_NE(s, nullptr);
  }
  void TearDown() override { opcua_server_delete_all(); }
  opcua_server* s = nullptr;
};

TEST_F(server_records, FolderPathsAreSplitIntoFoldersOfTheirSegments) {
  struct Case {
    const char* id;
    const char* path;
    std::vector<const char*> folders;  // must exist as objects
    std::vector<const char*> absent;   // must not exist
  };
  const Case cases[] = {
      {"V1", "a/b\\c", {"a/b", "c"}, {"a", "b"}},
      {"V2", "/A//B/", {"A", "B"}, {""}},
      {"V3", "", {}, {}},
      {"V4", "Q/X", {"Q", "X"}, {}},
      {"V5", "R/X", {"R", "X"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(opcua_server_add_variable(s, c.id, c.path, c.id, "", UA_TYPES_INT32, 1, nullptr, 0),
              UA_STATUSCODE_GOOD)
        << c.path;
    EXPECT_EQ(node_class(opcua_server_ua(s), c.id), UA_NODECLASS_VARIABLE) << c.path;
    for (const char* f : c.folders)
      EXPECT_EQ(node_class(opcua_server_ua(s), f), UA_NODECLASS_OBJECT) << c.path << " " << f;
    for (const char* f : c.absent)
      EXPECT_EQ(node_class(opcua_server_ua(s), f), UA_NODECLASS_UNSPECIFIED) << c.path << " " << f;
  }
  // A variable whose id is already a folder is not made; the folder stays.
  EXPECT_NE(opcua_server_add_variable(s, "A", "", "A", "", UA_TYPES_INT32, 1, nullptr, 0),
            UA_STATUSCODE_GOOD);
  EXPECT_EQ(node_class(opcua_server_ua(s), "A"), UA_NODECLASS_OBJECT);
}

TEST_F(server_records, BlockValuesTravelWithTheirStatus) {
  UA_Server* ua = opcua_server_ua(s);
  ASSERT_EQ(opcua_server_add_variable(s, "I", "", "I", "", UA_TYPES_INT16, 3, nullptr, 0),
            UA_STATUSCODE_GOOD);
  ASSERT_EQ(opcua_server_add_variable(s, "L", "", "L", "", UA_TYPES_INT64, 3, nullptr, 0),
            UA_STATUSCODE_GOOD);
  ASSERT_EQ(opcua_server_add_variable(s, "S", "", "S", "", opcua_type_string, 3, nullptr, 0),
            UA_STATUSCODE_GOOD);

  // Before any write: the zero value, Good.
  uint32_t v = 0xAAAAAAAA;
  int32_t type = -1;
  UA_StatusCode st = 1;
  EXPECT_EQ(opcua_server_read_value(ua, "I", &type, &v, 4, &st), UA_STATUSCODE_GOOD);
  EXPECT_EQ(v & 0xFFFF, 0u);
  EXPECT_EQ(type, UA_TYPES_INT16);
  EXPECT_EQ(st, UA_STATUSCODE_GOOD);

  struct Case {
    uint32_t value;
    uint16_t quality;
    uint32_t read;  // what a 4-byte read preset to 0 gives
    uint16_t quality_back;
  };
  const Case cases[] = {
      {0xFFFF, 0, 0xFFFF, 0},  // -1 as Int16 reads back zero-extended
      {7, q_out_of_range | q_sensor_failure, 7, q_out_of_range},
      {8, q_local_override, 8, q_local_override},
      {9, 0x10, 0, q_sensor_failure},  // BadUnexpectedError reads as no value, a sensor failure
  };
  for (const Case& c : cases) {
    EXPECT_EQ(opcua_server_write_value(ua, "I", UA_TYPES_INT16, &c.value, opcua_quality_to_status(c.quality)),
              UA_STATUSCODE_GOOD);
    uint32_t r = 0;
    st = 0;
    opcua_server_read_value(ua, "I", &type, &r, 4, &st);
    EXPECT_EQ(r, c.read);
    EXPECT_EQ(opcua_status_to_quality(st), c.quality_back) << std::hex << st;
  }
  // 8-byte and String values do not fit a block value; the buffer stays as it was.
  uint32_t keep = 0x12345678;
  EXPECT_EQ(opcua_server_read_value(ua, "L", &type, &keep, 4, &st), UA_STATUSCODE_BADOUTOFMEMORY);
  EXPECT_EQ(keep, 0x12345678u);
  EXPECT_EQ(opcua_server_read_value(ua, "S", &type, &keep, 4, &st), UA_STATUSCODE_BADOUTOFMEMORY);
  // A variable that does not exist: BadUnexpectedError and a zeroed buffer.
  EXPECT_EQ(opcua_server_read_value(ua, "none", &type, &keep, 4, &st), UA_STATUSCODE_BADUNEXPECTEDERROR);
  EXPECT_EQ(keep, 0u);
  // A value of another type than the variable's is refused, never stored.
  float f = 1.5f;
  EXPECT_NE(opcua_server_write_value(ua, "I", UA_TYPES_FLOAT, &f, 0), UA_STATUSCODE_GOOD);
  EXPECT_EQ(opcua_server_write_value(ua, "I", UA_TYPES_INT16, nullptr, 0), UA_STATUSCODE_BADSTRUCTUREMISSING);

  // Strings: compared under the read; an empty string has length 0.
  size_t len = 99;
  int match = -1;
  EXPECT_EQ(opcua_server_match_text(ua, "S", "on", &len, &st, &match), UA_STATUSCODE_GOOD);
  EXPECT_EQ(len, 0u);
  UA_String on{2, reinterpret_cast<UA_Byte*>(const_cast<char*>("on"))};
  ASSERT_EQ(opcua_server_write_value(ua, "S", opcua_type_string, &on, 0), UA_STATUSCODE_GOOD);
  for (const char* t : {"on", "o", "onn"}) {
    opcua_server_match_text(ua, "S", t, &len, &st, &match);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(match, std::strcmp(t, "on") == 0 ? 1 : 0) << t;
  }
  UA_String got{};
  ASSERT_EQ(opcua_server_read_value(ua, "S", &type, &got, sizeof got, &st), UA_STATUSCODE_GOOD);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got.data), got.length), "on");

  // While the program stops, reads and writes do nothing.
  event_set(&sys_stop_event);
  uint32_t one = 1;
  EXPECT_EQ(opcua_server_write_value(ua, "I", UA_TYPES_INT16, &one, 0), opcua_no_op);
  EXPECT_EQ(opcua_server_read_value(ua, "I", &type, &v, 4, &st), opcua_no_op);
  event_reset(&sys_stop_event);
}

TEST(glue_maps, QualitiesAndStatusCodes) {
  struct Q {
    uint16_t quality;
    UA_StatusCode status;
  };
  const Q to_status[] = {{0, 0},
                         {0x1, 0x803C0000},
                         {0x3, 0x803C0000},
                         {0x2, 0x808C0000},
                         {0x6, 0x808C0000},
                         {0x4, 0x80020000},
                         {0x8, 0x00960000},
                         {0xC, 0x80020000},
                         {0x10, 0x80010000}};
  for (const Q& q : to_status) EXPECT_EQ(opcua_quality_to_status(q.quality), q.status) << q.quality;
  const Q to_quality[] = {{0, 0},
                          {0x1, 0x803C0000},
                          {0x2, 0x808C0000},
                          {0x4, 0x80020000},
                          {0x8, 0x00960000},
                          {0x2, 0x801F0000},
                          {0x2, 0x80010000},
                          {0x2, 0x00000001}};
  for (const Q& q : to_quality)
    EXPECT_EQ(opcua_status_to_quality(q.status), q.quality) << std::hex << q.status;
  const uint8_t vt[] = {vt_bool, vt_uint, vt_uint, vt_uint,  vt_uint, vt_int,
                        vt_uint, vt_uint, vt_uint, vt_float, vt_uint};
  for (uint8_t t = 0; t < sizeof vt; ++t) EXPECT_EQ(opcua_type_value_type(t), vt[t]) << int(t);
}

// A project server: a variable written by the diagram under Plant/Line1, a fixed text, a
// variable written by clients with write-back, a text compared with what clients write.
imgb::image project(uint16_t port) {
  using namespace imgb;
  image img;
  img.target = target_info{};
  img.blocks({
      {0x8c, 0, 1, 100, {u16(port), u8(0), u8(0), text(""), text("")}},
      {0x15, 0, 2, 100, {}},
      {0x15, 0, 3, 100, {}},
      {0x8d, 0, 10, 100, {text("T1"), text("Temp 1"), text("a temperature"), text("/Plant//Line1/"), u8(5)}},
      {0x8e, 0, 11, 100, {text("Msg"), text("Msg"), text(""), text(""), text("hello")}},
      {0x8f, 0, 12, 100, {text("RW"), text("RW"), text(""), text("Plant"), u8(5), u16(0), u8(1)}},
      {0x90, 0, 13, 100, {text("Cmd"), text("Cmd"), text(""), text(""), text("start"), u16(0), u8(0)}},
  });
  img.links({{1, 1, 1, 10, 1},
             {2, 1, 1, 11, 1},
             {3, 1, 1, 12, 1},
             {4, 1, 1, 13, 1},
             {5, 2, 1, 10, 2},
             {6, 2, 2, 11, 2},
             {7, 12, 1, 3, 1},
             {8, 13, 1, 3, 2}});
  img.params({param_int(1, 12, 1, 0)});
  return img;
}

TEST(glue_server, NodeOpcuaClientBrowsesReadsWritesAndMonitorsTheProjectServer) {
  socket_layer layer;
  ASSERT_EQ(layer.started, 1);
  const uint16_t port = free_port();
  ASSERT_TRUE(load(project(port)));
  opcua_setup();
  ASSERT_EQ(opcua_server_count(), 1u);
  fb_instance* server_block = block(1);
  fb_instance* driver = block(2);
  ASSERT_NE(driver, nullptr);
  ASSERT_TRUE(fb_opcua_is_server(server_block));

  uint32_t now = 1000;
  auto run = [&](uint16_t id) { fb_exec_instance(block(id), now); };
  value_cell c = cell(vt_int, 0, 42);
  fb_write_output(driver, 1, &c);
  c = cell(vt_bool, 0, 1);
  fb_write_output(driver, 2, &c);
  for (uint16_t id : {10, 11, 12, 13}) run(id);

  uatest::NodeScript peer("uaglue_server_peer.js", {"opc.tcp://127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(peer.started());
  std::string seen;
  ASSERT_TRUE(wait_line(peer,
                        {"\"browse\"", "\"ok\":true", "ns=1;s=Plant", "ns=1;s=Line1", "ns=1;s=T1", "i=63"},
                        peer_start_ms, &seen))
      << seen;
  EXPECT_NE(seen.find("i=61"), std::string::npos) << seen;  // the folders are FolderType objects
  EXPECT_TRUE(wait_line(peer, {"read T1", "\"value\":42", "\"Good\""}, patience_ms, &seen)) << seen;
  EXPECT_TRUE(wait_line(peer, {"read Msg", "\"value\":\"hello\"", "\"Good\""}, patience_ms, &seen)) << seen;
  EXPECT_TRUE(wait_line(peer, {"read RW", "\"value\":0", "\"Good\""}, patience_ms, &seen)) << seen;
  EXPECT_TRUE(wait_line(peer, {"read Missing", "BadNodeIdUnknown"}, patience_ms, &seen)) << seen;
  EXPECT_TRUE(wait_line(peer, {"\"write RW\"", "\"Good\""}, patience_ms, &seen)) << seen;
  EXPECT_TRUE(wait_line(peer, {"\"write T1\"", "BadNotWritable"}, patience_ms, &seen)) << seen;
  EXPECT_TRUE(wait_line(peer, {"\"write RW double\"", "BadTypeMismatch"}, patience_ms, &seen)) << seen;
  EXPECT_TRUE(wait_line(peer, {"\"write Cmd\"", "\"Good\""}, patience_ms, &seen)) << seen;
  EXPECT_TRUE(wait_line(peer, {"\"read RW\"", "\"value\":7"}, patience_ms, &seen)) << seen;
  ASSERT_TRUE(wait_line(peer, {"\"subscribed\""}, patience_ms, &seen)) << seen;

  // The client's writes reach the diagram; the good one is kept in the parameter.
  now += 100;
  run(12);
  run(13);
  const value_cell rw = fb_link_seen(link_of(12, 1, 3, 1));
  EXPECT_EQ(rw.type, vt_int);
  EXPECT_EQ(rw.value, 7u);
  EXPECT_EQ(rw.quality, 0);
  fb_iter pit;
  ASSERT_NE(fb_find_param(&pit, block(12), 1), nullptr);
  EXPECT_EQ(fb_param_value(fb_iter_param(pit)).value, 7u);
  const value_cell cmd = fb_link_seen(link_of(13, 1, 3, 2));
  EXPECT_EQ(cmd.type, vt_bool);
  EXPECT_EQ(cmd.value, 1u);

  // A value written by the diagram with a bad quality reaches the monitoring client.
  c = cell(vt_int, q_out_of_range, 43);
  fb_write_output(driver, 1, &c);
  now += 100;
  run(10);
  EXPECT_TRUE(wait_line(peer, {"\"change\"", "\"value\":43", "BadOutOfRange"}, patience_ms, &seen)) << seen;
  peer.send("done\n");
  EXPECT_TRUE(wait_line(peer, {"\"end\""}, patience_ms, &seen)) << seen;
  EXPECT_EQ(peer.wait(), 0);

  opcua_teardown();
  EXPECT_EQ(opcua_server_count(), 0u);
  fb_reset_program();
}

// Variable blocks written by clients, run with an explicit clock; the clients' writes are made
// on the address space directly.
TEST(glue_blocks, ClientWrittenVariablesTimeOutWriteBackAndCompareTexts) {
  socket_layer layer;
  ASSERT_EQ(layer.started, 1);
  imgb::image img;
  img.target = imgb::target_info{};
  img.blocks({
      {0x8c, 0, 1, 100, {imgb::u16(free_port()), imgb::u8(0), imgb::u8(0), imgb::text(""), imgb::text("")}},
      {0x15, 0, 2, 100, {}},
      {0x15, 0, 3, 100, {}},
      {0x8f,
       0,
       20,
       100,
       {imgb::text("TO"), imgb::text(""), imgb::text(""), imgb::text(""), imgb::u8(5), imgb::u16(2000),
        imgb::u8(0)}},
      {0x8f,
       0,
       21,
       100,
       {imgb::text("WB"), imgb::text(""), imgb::text(""), imgb::text(""), imgb::u8(5), imgb::u16(0),
        imgb::u8(1)}},
      {0x90,
       0,
       22,
       100,
       {imgb::text("TX"), imgb::text(""), imgb::text(""), imgb::text(""), imgb::text("go"), imgb::u16(0),
        imgb::u8(0)}},
      {0x8d, 0, 23, 100, {imgb::text("I16"), imgb::text(""), imgb::text(""), imgb::text(""), imgb::u8(3)}},
      {0x8d, 0, 24, 100, {imgb::text(""), imgb::text(""), imgb::text(""), imgb::text(""), imgb::u8(5)}},
  });
  img.links({{1, 1, 1, 20, 1},
             {2, 1, 1, 21, 1},
             {3, 1, 1, 22, 1},
             {4, 1, 1, 23, 1},
             {5, 1, 1, 24, 1},
             {6, 20, 1, 3, 1},
             {7, 21, 1, 3, 2},
             {8, 22, 1, 3, 3},
             {9, 2, 1, 23, 2},
             {10, 2, 1, 24, 2}});
  img.params({imgb::param_int(1, 21, 1, 77)});
  ASSERT_TRUE(load(img));
  opcua_setup();
  UA_Server* ua = nullptr;
  {
    // The server block's record: found through a variable of its address space.
    opcua_var_info info{};
    fb_opcua_var_info(&info, block(20));
    EXPECT_EQ(info.access_level, 3);
    fb_opcua_var_info(&info, block(23));
    EXPECT_EQ(info.access_level, 1);
    fb_opcua_var_info(&info, block(2));
    EXPECT_EQ(info.access_level, 0);
  }
  ua = opcua_server_ua(fb_opcua_server_of(block(1)));
  ASSERT_NE(ua, nullptr);

  auto client_write = [&](const char* id, int32_t v) {
    ASSERT_EQ(opcua_server_write_value(ua, id, UA_TYPES_INT32, &v, 0), UA_STATUSCODE_GOOD);
  };
  auto client_text = [&](const char* id, const char* t) {
    UA_String s{std::strlen(t), reinterpret_cast<UA_Byte*>(const_cast<char*>(t))};
    ASSERT_EQ(opcua_server_write_value(ua, id, opcua_type_string, &s, 0), UA_STATUSCODE_GOOD);
  };
  struct Out {
    fb_link* link;
    bool written() { return fb_link_take_changed(link); }
    value_cell v() const { return fb_link_seen(link); }
  };
  Out to{link_of(20, 1, 3, 1)}, wb{link_of(21, 1, 3, 2)}, tx{link_of(22, 1, 3, 3)};
  ASSERT_NE(to.link, nullptr);
  ASSERT_NE(wb.link, nullptr);
  ASSERT_NE(tx.link, nullptr);

  // Write-back: the first run shows the stored parameter before the variable is read.
  fb_exec_instance(block(21), 1000);
  ASSERT_TRUE(wb.written());
  EXPECT_EQ(wb.v().value, 77u);
  fb_exec_instance(block(21), 1100);
  EXPECT_FALSE(wb.written());  // the variable's 0, Good, is no change
  client_write("WB", 12);
  fb_exec_instance(block(21), 1200);
  ASSERT_TRUE(wb.written());
  EXPECT_EQ(wb.v().value, 12u);
  fb_iter pit;
  ASSERT_NE(fb_find_param(&pit, block(21), 1), nullptr);
  EXPECT_EQ(fb_param_value(fb_iter_param(pit)).value, 12u);

  // Time-out of 2000 ms: the output follows each change and drops 2000 ms after the last one;
  // the same value written again is no change.
  struct Step {
    uint32_t now;
    int32_t write;  // -1: no client write
    bool written;
    uint32_t value;
  };
  const Step steps[] = {
      {1000, 5, true, 5},   {2000, 5, false, 0}, {2999, -1, false, 0},
      {3000, -1, true, 0},  {3100, 6, true, 6},  {4000, 7, true, 7},
      {5500, -1, false, 0}, {6000, -1, true, 0}, {6100, -1, false, 0},
  };
  for (const Step& st : steps) {
    if (st.write >= 0) client_write("TO", st.write);
    fb_exec_instance(block(20), st.now);
    EXPECT_EQ(to.written(), st.written) << st.now;
    if (st.written) {
      EXPECT_EQ(to.v().value, st.value) << st.now;
      EXPECT_EQ(to.v().quality, 0) << st.now;
    }
  }

  // The text: 1 while the node holds the value text, 0 for another text, an empty one is ignored.
  struct Text {
    const char* write;
    bool written;
    uint32_t match;
  };
  const Text texts[] = {
      {nullptr, false, 0}, {"go", true, 1}, {"gone", true, 0}, {"", false, 0}, {"go", true, 1}};
  uint32_t now = 1000;
  for (const Text& t : texts) {
    if (t.write) client_text("TX", t.write);
    fb_exec_instance(block(22), now += 100);
    EXPECT_EQ(tx.written(), t.written) << (t.write ? t.write : "(none)");
    if (t.written) {
      EXPECT_EQ(tx.v().type, vt_bool);
      EXPECT_EQ(tx.v().value, t.match) << t.write;
    }
  }

  // A negative value on an Int16 variable: 0 with BadOutOfRange.
  value_cell c = cell(vt_int, 0, static_cast<uint32_t>(-5));
  fb_write_output(block(2), 1, &c);
  fb_exec_instance(block(23), 2000);
  fb_exec_instance(block(24), 2000);  // no id: no variable, nothing happens
  uint32_t v = 0xFFFF;
  UA_StatusCode status = 0;
  int32_t type = -1;
  EXPECT_EQ(opcua_server_read_value(ua, "I16", &type, &v, 4, &status), UA_STATUSCODE_BADOUTOFRANGE);
  EXPECT_EQ(v & 0xFFFF, 0u);
  EXPECT_EQ(status, UA_STATUSCODE_BADOUTOFRANGE);

  opcua_teardown();
  fb_reset_program();
}

// A running server record on a free port (no project): the variables fill adds, then the
// thread; deleted at the end.
struct running_server {
  socket_layer layer;
  uint16_t port = free_port();
  opcua_server* s = nullptr;
  running_server(uint16_t max_connections, const std::function<void(opcua_server*)>& fill = {}) {
    if (!opcua_mutex) mutex_create(&opcua_mutex);
    opcua_server_list_init();
    s = opcua_server_create(port, max_connections, 1, "", "");
    if (!s) return;
    if (fill) fill(s);
    opcua_server_start(s);
  }
  ~running_server() { opcua_server_delete_all(); }
  bool up() {
    return layer.started == 1 && s &&
           eventually([] {}, [&] { return opcua_server_listening(s); }, patience_ms);
  }
  std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port); }
};

// The value of "key": in a JSON line (a number), or -1.
double json_number(const std::string& line, const std::string& key) {
  const size_t at = line.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : std::atof(line.c_str() + at + key.size() + 3);
}

// The lines of a peer up to its "end" (or its last line), and those of one step.
std::vector<std::string> all_lines(uatest::NodeScript& peer, int ms) {
  std::vector<std::string> out;
  std::string line;
  while (peer.line(line, ms)) {
    out.push_back(line);
    if (line.find("\"step\":\"end\"") != std::string::npos) break;
  }
  return out;
}
std::vector<std::string> step_lines(const std::vector<std::string>& lines, const std::string& name) {
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (l.find("\"step\":\"" + name + "\"") != std::string::npos) out.push_back(l);
  return out;
}
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}
// Every piece in the one line of the step.
void expect_step(const std::vector<std::string>& lines, const std::string& name,
                 std::vector<std::string> pieces) {
  const std::vector<std::string> found = step_lines(lines, name);
  ASSERT_EQ(found.size(), 1u) << name << "\n" << joined(lines);
  pieces.push_back("\"ok\":true");
  for (const std::string& p : pieces)
    EXPECT_NE(found[0].find(p), std::string::npos) << p << " in " << found[0];
}

TEST(glue_server, IdleChannelsWithoutSessionsGiveWayToAClientThatWorks) {
  running_server srv(0);
  ASSERT_TRUE(srv.up());
  // As many channels as the server keeps, opened and left idle without a session; then one more
  // client gets a channel (the oldest idle one is closed) and its session works.
  uatest::NodeScript peer("uaglue_crowd_peer.js", {srv.url(), "idle", "40"});
  ASSERT_TRUE(peer.started());
  const std::vector<std::string> lines = all_lines(peer, peer_start_ms);
  expect_step(lines, "idle", {"\"count\":40"});
  expect_step(lines, "worker", {"\"Good\""});
  EXPECT_EQ(step_lines(lines, "end").size(), 1u) << joined(lines);
}

TEST(glue_server, PeersThatNeverCompleteTheirHelloGiveTheirSlotBackAfter10s) {
  // Both connection slots are taken by peers that never complete a Hello: one silent, one that
  // trickles its Hello a byte every 500 ms (so a receive idle time-out would never fire). Once
  // they are closed, a client that retried meanwhile gets in.
  running_server srv(2);
  ASSERT_TRUE(srv.up());
  uatest::NodeScript peer("uaglue_crowd_peer.js", {srv.url(), "hello", "2"});
  ASSERT_TRUE(peer.started());
  const std::vector<std::string> lines = all_lines(peer, peer_start_ms);
  const std::vector<std::string> closed = step_lines(lines, "closed");
  ASSERT_EQ(closed.size(), 2u) << joined(lines);
  for (const std::string& line : closed) {
    EXPECT_GE(json_number(line, "ms"), 9000) << line;
    EXPECT_LE(json_number(line, "ms"), 20000) << line;
  }
  expect_step(lines, "worker", {"\"Good\""});
}

TEST(glue_server, LargeRequestIsTakenInOnePassNotOneBlockPerIteration) {
  running_server srv(0, [](opcua_server* s) {
    for (int i = 0; i < 250; ++i) {
      const std::string id = "V" + std::to_string(i);
      opcua_server_add_variable(s, id.c_str(), "", id.c_str(), "", UA_TYPES_INT32, 1, &i, 0);
    }
    opcua_server_add_variable(s, "S", "", "S", "", opcua_type_string, 3, nullptr, 0);
  });
  ASSERT_TRUE(srv.up());
  // A Read of 1000 values is a 25 kB request, 25 receive blocks of the socket layer: taken one
  // block per iteration of the server thread with its 10 ms wait it took at least 240 ms; a
  // write of a 1 MiB text, 1024 blocks, took 9 s.
  uatest::NodeScript peer("uaglue_crowd_peer.js", {srv.url(), "bigread"});
  ASSERT_TRUE(peer.started());
  const std::vector<std::string> lines = all_lines(peer, peer_start_ms);
  expect_step(lines, "bigread", {"\"good\":12000"});
  const std::vector<std::string> found = step_lines(lines, "bigread");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_LT(json_number(found[0], "median"), 120) << found[0];
  expect_step(lines, "bigwrite", {"\"Good\""});
  const std::vector<std::string> written = step_lines(lines, "bigwrite");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_LT(json_number(written[0], "ms"), 3000) << written[0];
}

TEST(glue_server, DiscoveryUrlNamesThisHostNotLocalhost) {
  running_server srv(0);
  ASSERT_TRUE(srv.up());
  char host[255];
  ASSERT_TRUE(sys_host_name(host, sizeof host));
  const std::string expected = "\"opc.tcp://" + std::string(host) + ":" + std::to_string(srv.port) + "/\"";
  uatest::NodeScript peer("uaglue_server_peer.js", {srv.url(), "discovery"});
  ASSERT_TRUE(peer.started());
  const std::vector<std::string> lines = all_lines(peer, peer_start_ms);
  expect_step(lines, "find_servers", {"\"urls\":[[" + expected + "]]"});
  expect_step(lines, "endpoints_empty_url",
              {"\"urls\":[" + expected + "]", "\"discovery\":[[" + expected + "]]"});
}

TEST(glue_server, GenericClientsFindTheStandardNodesTheyReadAtConnect) {
  running_server srv(0, [](opcua_server* s) {
    opcua_server_add_variable(s, "T1", "", "T1", "", UA_TYPES_INT32, 3, nullptr, 0);
  });
  ASSERT_TRUE(srv.up());
  uatest::NodeScript peer("uaglue_server_peer.js", {srv.url(), "details"});
  ASSERT_TRUE(peer.started());
  const std::vector<std::string> lines = all_lines(peer, peer_start_ms);
  struct Step {
    const char* name;
    std::vector<std::string> pieces;
  };
  const Step steps[] = {
      {"server_event_notifier", {"\"value\":0,"}},  // the Server serves no events
      {"scalar_dimensions", {"\"value\":null"}},    // no dimensions for a scalar
      {"array_dimensions", {"\"value\":[0]"}},      // one dimension of any length
      {"scalar_range", {"BadIndexRangeNoData"}},
      {"redundancy", {"\"status\":\"Good\"", "\"value\":0,"}},
      {"server_children", {"\"ServerRedundancy\""}},
      {"modelling_rules", {"\"names\":[\"Mandatory\",\"Optional\"]"}},
      {"capabilities",
       {"\"maxSessions\":100,", "\"maxSubscriptionsPerSession\":100,",
        "\"maxMonitoredItemsPerSubscription\":1000,", "\"maxByteStringLength\":16777216,",
        "\"maxMonitoredItemsQueueSize\":100,", "\"maxNodesPerRead\":10000"}},
  };
  for (const Step& st : steps) expect_step(lines, st.name, st.pieces);
}

}  // namespace
