// MQTT blocks in a loaded project without a broker: the group's hooks are driven directly and
// its send function records what would go out, so the texts, the pending rule, conversions
// of received texts and the time-outs are checked exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "engine/exsys.h"
#include "mqtt/blocks.h"
#include "project.h"

namespace {

using namespace mqtt_test;
using imgb::text;
using imgb::u16;
using imgb::u8;

// Each test builds a project, loads it and steps every block by calling run with a chosen time, so
// no real clock is involved. Publisher texts arrive in `sent` through record_send, while received
// texts go in through fb_mqtt_group_deliver and come out on the sink's inputs at the next run. The
// recorders are plain functions without a context argument, so their results live in globals that
// the fixture's SetUp resets. Tests that publish must call fb_mqtt_group_on_connect first, because
// it hands the recorders to the group.
std::vector<std::pair<std::string, std::string>> sent;
int send_result = 0;
// Returns 0 for a message taken. Any other send_result refuses it and records nothing, so `sent`
// holds accepted messages only.
int record_send(mqtt_group*, const char* topic, const char* t) {
  if (send_result == 0) sent.emplace_back(topic, t);
  return send_result;
}
std::vector<std::string> subscribed;
void record_sub(mqtt_group*, const char* topic) { subscribed.push_back(topic); }

// Driver output 1 feeds the three value publishers, output 2 the text publisher's selector and
// output 3 the group's debug flag. Sink inputs 1 and 2 show the subscribers, input 3 the group's
// status.
struct blocks : ::testing::Test {
  project p;
  mqtt_group* g = nullptr;
  void SetUp() override {
    sent.clear();
    subscribed.clear();
    send_result = 0;
    p.block(fb_mqtt_group_code, 30,
            {text("localhost"), u16(1883), text("id"), text("u"), text("pw"), u16(60), u16(1000), u8(0),
             u16(0), text(""), text(""), text("plant/")});
    // The last field picks the text sent: for value 42 with quality 0, 0 gives "42", 1 gives "0"
    // and 3 gives a JSON object.
    p.block(fb_mqtt_pub_value_code, 31, {text("v0"), u8(0)});
    p.block(fb_mqtt_pub_value_code, 32, {text("v1"), u8(1)});
    p.block(fb_mqtt_pub_value_code, 33, {text("v3"), u8(3)});
    p.block(fb_mqtt_pub_text_code, 34, {text("sw"), text("off"), text("on")});
    // Block 35 has a 5000 ms time-out and no stored value; block 36 has no time-out and keeps its
    // value in parameter 1, preset to 17 below.
    p.block(fb_mqtt_sub_value_code, 35, {text("in"), u8(vt_float), u16(5000), u8(0)});
    p.block(fb_mqtt_sub_value_code, 36, {text(""), u8(vt_int), u16(0), u8(1)});
    for (uint16_t id : {31, 32, 33, 34, 35, 36}) p.link(30, 1, id, 1);
    p.link(driver_id, 1, 31, 2);
    p.link(driver_id, 1, 32, 2);
    p.link(driver_id, 1, 33, 2);
    p.link(driver_id, 2, 34, 2);
    p.link(driver_id, 3, 30, 2);
    p.link(35, 1, sink_id, 1);
    p.link(36, 1, sink_id, 2);
    p.link(30, 2, sink_id, 3);
    p.params.push_back(imgb::param_int(1, 36, 1, 17));
    ASSERT_TRUE(p.load());
    g = fb_mqtt_group_get(0);
    ASSERT_NE(g, nullptr);
    // Outputs can be written only after the load, since set looks the driver up among the loaded
    // instances.
    p.set(1, value_make_int(42, 0));
    p.set(2, value_make_bool(false, 0));
    p.set(3, value_make_bool(true, 0));
  }
  mqtt_item* item(uint16_t id) { return fb_mqtt_as_item(p.get(id)); }
};

TEST_F(blocks, PrefixPendingAndPublishAll) {
  EXPECT_STREQ(item(31)->topic, "plant/v0");
  EXPECT_STREQ(item(36)->topic, "") << "an empty topic stays empty";
  // SetUp already fetched the group once; a second prefixing would give "plant/plant/v0".
  EXPECT_EQ(fb_mqtt_group_get(0), g);
  EXPECT_STREQ(item(31)->topic, "plant/v0") << "the prefix is put on once";

  p.run(10);  // not connected: everything stays pending
  EXPECT_TRUE(sent.empty());
  // Bit 1 of the status follows the debug flag and bit 0 the connection: 2 here, 3 once connected,
  // 0 when both are off.
  EXPECT_EQ(p.seen(3).value, 2u) << "debug flag on, not connected";

  fb_mqtt_group_on_connect(g, record_send, record_sub);
  // Sorted so that the check does not depend on the order in which the group subscribes.
  std::sort(subscribed.begin(), subscribed.end());
  EXPECT_EQ(subscribed, (std::vector<std::string>{"", "plant/in"}));
  p.run(20);
  EXPECT_EQ(p.seen(3).value, 3u);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], (std::pair<std::string, std::string>{"plant/v0", "42"}));
  EXPECT_EQ(sent[1], (std::pair<std::string, std::string>{"plant/v1", "0"}));
  EXPECT_EQ(sent[2].first, "plant/v3");
  // Only the start is compared, because the timestamp that follows varies.
  EXPECT_EQ(sent[2].second.rfind("{\"value\": 42, \"quality\": 0, \"timestamp\": \"", 0), 0u);
  EXPECT_EQ(sent.size(), 3u) << "a false selector on the first run publishes nothing";

  sent.clear();
  p.run(30);
  EXPECT_TRUE(sent.empty()) << "nothing changed, nothing sent";
  // The messages are counted without another run, so they must go out within this call.
  fb_mqtt_group_publish_all(g, exsys_all_tasks);
  EXPECT_EQ(sent.size(), 4u) << "publish-all sends every publisher once, the text one included";

  fb_mqtt_group_on_disconnect(g);
  p.set(3, value_make_bool(false, 0));
  p.run(40);
  EXPECT_EQ(p.seen(3).value, 0u);
}

TEST_F(blocks, TextPublisherSendsOnEdges) {
  fb_mqtt_group_on_connect(g, record_send, record_sub);
  // Flushes the first values while the selector is still false, which makes the first step a
  // rising edge.
  p.run(10);
  sent.clear();
  struct Step {
    bool sel;
    const char* expect;  // nullptr: nothing sent
  } steps[] = {{true, "on"}, {true, nullptr}, {false, "off"}, {true, "on"}};
  for (auto& s : steps) {
    sent.clear();
    p.set(2, value_make_bool(s.sel, 0));
    // The time stays at 20 for every step, so only a selector change can cause a message.
    p.run(20);
    std::vector<std::string> texts;
    for (auto& m : sent)
      if (m.first == "plant/sw") texts.push_back(m.second);
    if (s.expect) {
      EXPECT_EQ(texts, std::vector<std::string>{s.expect});
    } else {
      EXPECT_TRUE(texts.empty());
    }
  }
}

TEST_F(blocks, FailedSendStaysPending) {
  fb_mqtt_group_on_connect(g, record_send, record_sub);
  send_result = -1;
  p.run(10);
  EXPECT_TRUE(sent.empty());
  send_result = 0;
  // No input changed since the failed run, so these messages can come only from values still
  // pending.
  p.run(20);
  EXPECT_GE(sent.size(), 3u) << "each publisher tries again at its next run";
}

TEST_F(blocks, JsonFormatNeverCarriesANonNumber) {
  fb_mqtt_group_on_connect(g, record_send, record_sub);
  // JSON has no literal for NaN, so the value has to become null for the text to stay parsable.
  p.set(1, value_make_float(NAN, 0));
  p.run(10);
  bool found = false;
  for (auto& m : sent)
    if (m.first == "plant/v3") {
      found = true;
      EXPECT_EQ(m.second.rfind("{\"value\": null, \"quality\": 0,", 0), 0u) << m.second;
    }
  // Without this the test would pass even if nothing had been published on the topic.
  EXPECT_TRUE(found);
}

std::vector<imgb::field> group_data() {
  return {text("h"), u16(1), text(""), text(""), text(""), u16(0),
          u16(0),    u8(0),  u16(0),   text(""), text(""), text("")};
}

// Expected values are raw 32-bit cells, so floats compare by bit pattern. A text with trailing
// characters keeps its leading number but gets a bad quality: "12.5abc" gives 12.5 with
// q_out_of_range.
TEST(MqttBlocks, ReceivedTextsByType) {
  struct Case {
    uint8_t type;
    const char* text;
    uint32_t value;
    uint16_t quality;
  } cases[] = {
      {vt_float, "12.5abc", value_make_float(12.5f, 0).value, q_out_of_range},
      {vt_float, "12.5", value_make_float(12.5f, 0).value, 0},
      {vt_bool, "0", 0, 0},
      {vt_bool, "2", 1, 0},
      {vt_bool, "x", 0, q_out_of_range},
      {vt_int, "-7", static_cast<uint32_t>(-7), 0},
      {vt_int, "3000000000", 0x7FFFFFFFu, q_out_of_range},   // clamped, not wrapped
      {vt_uint, "4294967296", 0xFFFFFFFFu, q_out_of_range},  // clamped, not 0
      {vt_uint, "4294967295", 0xFFFFFFFFu, 0},
      {vt_uint, "-1", 0, q_out_of_range},
  };
  for (auto& c : cases) {
    // A fresh project per case; its destructor resets the loaded program before the next one
    // loads.
    project q;
    q.block(fb_mqtt_group_code, 30, group_data());
    q.block(fb_mqtt_sub_value_code, 35, {text("in"), u8(c.type), u16(0), u8(0)});
    q.link(30, 1, 35, 1);
    q.link(35, 1, sink_id, 1);
    ASSERT_TRUE(q.load());
    q.run(10);
    EXPECT_FALSE(q.written(1)) << "nothing before a message";
    mqtt_item* it = fb_mqtt_as_item(q.get(35));
    // An expected result such as bool 0 could equal what the link already holds, so a foreign cell
    // is put there first to make the write visible as a change.
    q.poke(1);
    fb_mqtt_group_deliver(it, c.text);
    q.run(20);
    ASSERT_TRUE(q.written(1)) << c.text;
    value_cell v = q.seen(1);
    EXPECT_EQ(v.type, c.type) << c.text;
    EXPECT_EQ(v.value, c.value) << c.text;
    EXPECT_EQ(v.quality, c.quality) << c.text;
  }
}

TEST(MqttBlocks, SubscriberTimeOutAndStoredValue) {
  project q;
  q.block(fb_mqtt_group_code, 30, group_data());
  q.block(fb_mqtt_sub_value_code, 35, {text("a"), u8(vt_float), u16(5000), u8(0)});
  q.block(fb_mqtt_sub_value_code, 36, {text("b"), u8(vt_int), u16(0), u8(1)});
  for (uint16_t id : {35, 36}) q.link(30, 1, id, 1);
  q.link(35, 1, sink_id, 1);
  q.link(36, 1, sink_id, 2);
  q.params.push_back(imgb::param_int(1, 36, 1, 17));
  ASSERT_TRUE(q.load());
  q.run(100);
  // With a stored value and no time-out the value is there from the first run.
  ASSERT_TRUE(q.written(2));
  EXPECT_EQ(q.seen(2).value, 17u);
  EXPECT_FALSE(q.written(1));
  fb_mqtt_group_deliver(fb_mqtt_as_item(q.get(35)), "3.5");
  fb_mqtt_group_deliver(fb_mqtt_as_item(q.get(36)), "23");
  q.run(1000);
  ASSERT_TRUE(q.written(1));
  EXPECT_EQ(q.seen(1).value, value_make_float(3.5f, 0).value);
  ASSERT_TRUE(q.written(2));
  fb_iter it;
  // The iterator stays on parameter 1 of block 36 and is read again after the bad text, when it
  // must still show 23.
  fb_find_param(&it, q.get(36), 1);
  EXPECT_EQ(fb_param_value(fb_iter_param(it)).value, 23u) << "a good value is stored";
  // A received value with a bad quality is not stored.
  fb_mqtt_group_deliver(fb_mqtt_as_item(q.get(36)), "99x");
  q.run(1100);
  EXPECT_EQ(fb_param_value(fb_iter_param(it)).value, 23u);
  // The value was taken at 1000, so the 5000 ms run out at 6000: 5999 is one short and must write
  // nothing, then 6000 writes 0 with good quality.
  q.run(5999);
  EXPECT_FALSE(q.written(1));
  q.run(6000);
  ASSERT_TRUE(q.written(1)) << "five seconds after the last value";
  EXPECT_EQ(q.seen(1).value, 0u);
  EXPECT_EQ(q.seen(1).quality, 0u);
}

}  // namespace
