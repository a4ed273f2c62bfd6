// MQTT connection, publish and subscribe blocks and the JSON document blocks in a loaded
// project, connected by the groups glue to a real mosquitto broker: the topic prefix, retained
// publishing of each format, subscribers fed through the task's queue, the will, the status
// output, document publish and subscribe, wrong wiring, and the stop sequence.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "engine/exsys_testing.h"
#include "mqtt/blocks.h"
#include "platform/log.h"
#include "platform/sock_fixture.h"
#include "broker.h"
#include "project.h"

namespace {

using namespace mqtt_test;
using namespace sock_test;
using imgb::text;
using imgb::u16;
using imgb::u8;

struct groups : ::testing::Test {
  sock_layer layer;
  broker b;
  project p;
  uint32_t now = 1000;

  void SetUp() override {
    ASSERT_EQ(layer.started, 1);
    ASSERT_TRUE(b.start());
    std::vector<imgb::field> grp = {
        text("127.0.0.1"), u16(b.port), text("grp1"), text(""),       text("secret-pw"), u16(60),
        u16(3000),         u8(0),       u16(0),       text("status"), text("offline"),   text("plant/")};
    p.block(fb_mqtt_group_code, 30, grp);
    p.block(fb_mqtt_pub_value_code, 31, {text("temp"), u8(0)});
    p.block(fb_mqtt_sub_value_code, 32, {text("cmd"), u8(vt_float), u16(0), u8(0)});
    p.block(fb_mqtt_pub_text_code, 33, {text("sw"), text("off"), text("on")});
    p.block(fb_mqtt_pub_value_code, 34, {text("fmt3"), u8(3)});
    p.block(fb_mqtt_sub_value_code, 35, {text("cmd"), u8(vt_int), u16(0), u8(0)});
    p.block(fb_json_build_doc_code, 40, {});
    p.block(fb_json_build_value_code, 41, {text("t"), u8(0)});
    p.block(fb_mqtt_pub_doc_code, 42, {text("doc")});
    p.block(fb_json_parse_doc_code, 50, {});
    p.block(fb_json_parse_value_code, 51, {text("v"), u8(vt_int), u16(0), u8(0)});
    p.block(fb_mqtt_sub_doc_code, 52, {text("docin")});
    // Wrongly wired: a document publisher fed by a value block, never sends.
    p.block(fb_mqtt_pub_doc_code, 53, {text("wrong")});
    for (uint16_t id : {31, 32, 33, 34, 35, 42, 52, 53}) p.link(30, 1, id, 1);
    p.link(40, 2, 41, 1);
    p.link(40, 1, 42, 2);
    p.link(50, 2, 51, 1);
    p.link(50, 1, 52, 2);
    p.link(driver_id, 1, 31, 2);
    p.link(driver_id, 2, 33, 2);
    p.link(driver_id, 1, 34, 2);
    p.link(driver_id, 1, 41, 2);
    p.link(driver_id, 1, 53, 2);
    p.link(32, 1, sink_id, 1);
    p.link(51, 1, sink_id, 2);
    p.link(30, 2, sink_id, 3);
    p.link(35, 1, sink_id, 4);
    ASSERT_TRUE(p.load());
    exsys_task_def def{64, nullptr, 512, 100, 80};
    exsys_prepare_tasks(1, &def);
    p.set(1, value_make_float(21.5f, 0));
    p.set(2, value_make_bool(false, 0));
  }
  void TearDown() override { exsys_reset(); }

  // Runs the task by hand: its messages, then every block, until cond holds.
  template <class F>
  bool pump(F cond, int ms) {
    uint64_t end = now_ms() + static_cast<uint64_t>(ms);
    while (now_ms() < end) {
      exsys_drain_messages(0);
      p.run(now += 10);
      if (cond()) return true;
      sleep_ms(10);
    }
    return false;
  }

  // Subscribes for one retained message while the task keeps running, so that a publish
  // that a later pass makes is still made when the machine is slow.
  std::string sub_one_running(const std::string& topic) {
    auto got = std::async(std::launch::async, [&] { return b.sub_one(topic); });
    pump([&] { return got.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10000);
    return got.get();
  }
};

TEST_F(groups, PublishSubscribeAndStop) {
  mqtt_groups_start();
  auto* g = reinterpret_cast<mqtt_group*>(p.get(30));
  ASSERT_NE(g->connection, nullptr);
  ASSERT_TRUE(pump([&] { return p.seen(3).value == 1; }, 20000)) << b.log();
  EXPECT_EQ(p.seen(3).type, vt_uint);

  // The prefix goes before every topic and the will topic; the password is not logged.
  EXPECT_EQ(sub_one_running("plant/temp"), "1 21.5");
  EXPECT_EQ(sub_one_running("plant/doc"), "1 {\"t\":21.5}");
  std::string f3 = sub_one_running("plant/fmt3");
  EXPECT_EQ(f3.rfind("1 {\"value\": 21.5, \"quality\": 0, \"timestamp\": \"", 0), 0u) << f3;
  EXPECT_NE(b.log().find("plant/status"), std::string::npos) << b.log();
  EXPECT_NE(b.log().find("Received SUBSCRIBE from grp1"), std::string::npos);
  EXPECT_EQ(b.log().find("plant/wrong"), std::string::npos) << "wrongly wired publisher sent";

  // The text publisher sends text 2 when its selector goes true.
  p.set(2, value_make_bool(true, 0));
  pump([] { return false; }, 200);
  EXPECT_EQ(sub_one_running("plant/sw"), "1 on");

  // Both subscribers of the topic get the message, each converted to its own type.
  ASSERT_TRUE(b.pub("plant/cmd", "12.5abc"));
  ASSERT_TRUE(pump([&] { return p.seen(1).type == vt_float && p.seen(4).type == vt_int; }, 20000));
  EXPECT_FLOAT_EQ(bits_float(p.seen(1).value), 12.5f);
  EXPECT_EQ(p.seen(1).quality, q_out_of_range);
  EXPECT_EQ(p.seen(4).value, 12u);

  ASSERT_TRUE(b.pub("plant/docin", "{\"v\":7}"));
  ASSERT_TRUE(pump([&] { return p.seen(2).value == 7; }, 20000));

  // A change of the value is published again (retained).
  p.set(1, value_make_float(-5.0f, 0));
  pump([] { return false; }, 200);
  EXPECT_EQ(sub_one_running("plant/temp"), "1 -5");
  EXPECT_EQ(sub_one_running("plant/doc"), "1 {\"t\":-5.0}");

  mqtt_groups_stop();
  EXPECT_TRUE(
      wait_until([&] { return b.log().find("Received DISCONNECT from grp1") != std::string::npos; }, 20000));
  EXPECT_EQ(b.log().find("secret-pw"), std::string::npos);
}

int8_t ignore_event(uint8_t, uint8_t, uint32_t, void*) { return 0; }

// Messages that arrive while the subscriber's task queue is full are not lost for good: the
// newest one reaches the block once the queue has room again.
TEST_F(groups, FullQueueStillEndsOnTheNewestValue) {
  mqtt_groups_start();
  ASSERT_TRUE(pump([&] { return p.seen(3).value == 1; }, 20000)) << b.log();
  ASSERT_TRUE(wait_until([&] { return b.log().find("Sending SUBACK to grp1") != std::string::npos; }, 20000));
  pump([] { return false; }, 200);
  uint8_t x = 0;
  for (uint32_t before = UINT32_MAX; exsys_queue_count(0) != before;) {
    before = exsys_queue_count(0);
    exsys_invoke(0, 250, 1, &x, ignore_event);
  }
  for (const char* v : {"1", "2", "3"}) ASSERT_TRUE(b.pub("plant/cmd", v));
  sleep_ms(300);
  ASSERT_TRUE(pump([&] { return p.seen(4).type == vt_int && p.seen(4).value == 3; }, 20000))
      << "the newest message did not arrive after the queue emptied";
  mqtt_groups_stop();
}

TEST_F(groups, ReconnectPublishesEverythingAgainAndStatusFollows) {
  mqtt_groups_start();
  ASSERT_TRUE(pump([&] { return p.seen(3).value == 1; }, 20000)) << b.log();
  uint16_t port = b.port;
  b.stop();
  ASSERT_TRUE(pump([&] { return p.seen(3).value == 0; }, 20000));
  // A broker without persistence comes back empty: every publisher sends again on connect.
  ASSERT_TRUE(b.start(port));
  ASSERT_TRUE(pump([&] { return p.seen(3).value == 1; }, 20000)) << b.log();
  pump([] { return false; }, 300);
  EXPECT_EQ(sub_one_running("plant/temp"), "1 21.5");
  EXPECT_EQ(sub_one_running("plant/doc"), "1 {\"t\":21.5}");
  mqtt_groups_stop();
}

// While task 0 runs every task's blocks (a trace by time step), it alone takes the MQTT
// events, also those of blocks of other tasks; the other tasks' queues stay empty.
TEST(groups_trace, StepTraceHandsMqttEventsToTaskZero) {
  sock_layer layer;
  broker b;
  ASSERT_TRUE(b.start());
  project p;
  p.block(fb_mqtt_group_code, 30,
          {text("127.0.0.1"), u16(b.port), text("step"), text(""), text(""), u16(60), u16(3000), u8(0),
           u16(0), text(""), text(""), text("")});
  p.block(fb_mqtt_sub_value_code, 32, {text("cmd"), u8(vt_int), u16(0), u8(0)});
  p.block(fb_mqtt_pub_value_code, 33, {text("echo"), u8(0)});
  for (auto& blk : p.blocks)
    if (blk.id >= 30) blk.task = 1;
  p.link(30, 1, 32, 1);
  p.link(30, 1, 33, 1);
  p.link(32, 1, 33, 2);
  p.link(32, 1, sink_id, 1);
  p.link(30, 2, sink_id, 2);
  ASSERT_TRUE(p.load());
  exsys_task_def defs[2] = {{64, nullptr, 512, 100, 80}, {64, nullptr, 512, 100, 80}};
  exsys_prepare_tasks(2, defs);
  exsys_force_trace_mode(exsys_trace_by_time);
  mqtt_groups_start();
  uint32_t now = 1000;
  auto pump = [&](auto cond) {
    for (int i = 0; i < 2000; ++i) {
      exsys_drain_messages(0);  // task 1 is not running
      p.run(now += 10);
      if (cond()) return true;
      sleep_ms(10);
    }
    return false;
  };
  EXPECT_TRUE(pump([&] { return p.seen(2).value == 1; })) << "connect event not handled by task 0";
  ASSERT_TRUE(
      wait_until([&] { return b.log().find("Received SUBSCRIBE from step") != std::string::npos; }, 20000));
  ASSERT_TRUE(wait_until([&] { return b.log().find("Sending SUBACK to step") != std::string::npos; }, 20000));
  sleep_ms(100);
  ASSERT_TRUE(b.pub("cmd", "42"));
  EXPECT_TRUE(pump([&] { return p.seen(1).type == vt_int && p.seen(1).value == 42; }))
      << "received value not handled by task 0";
  EXPECT_EQ(b.sub_one("echo"), "1 42");
  EXPECT_EQ(exsys_queue_count(1), 0u);
  mqtt_groups_stop();
  exsys_reset();
}

TEST(groups_tls, GroupWithCaCertificateConnectsOverTls) {
  sock_layer layer;
  broker b;
  b.tls = true;
  ASSERT_TRUE(b.start());
  std::string ca = read_file(fixture("sock_ca.pem"));
  ASSERT_FALSE(ca.empty());
  auto group = [&](uint16_t id, uint8_t method, const std::string& cert) {
    return imgb::block{
        fb_mqtt_group_code,
        0,
        id,
        0,
        {text("127.0.0.1"), u16(b.port), text("tls" + std::to_string(id)), text(""), text(""), u16(60),
         u16(3000), u8(method), u16(static_cast<uint16_t>(cert.size())),
         imgb::raw(std::vector<uint8_t>(cert.begin(), cert.end())), text(""), text(""), text("")}};
  };
  project p;
  p.blocks.push_back(group(30, 1, ca));
  p.blocks.push_back(group(31, 1, ""));  // asks for TLS without a CA certificate
  p.block(fb_mqtt_pub_value_code, 32, {text("secure"), u8(0)});
  p.link(30, 1, 32, 1);
  p.link(driver_id, 1, 32, 2);
  p.link(30, 2, sink_id, 1);
  ASSERT_TRUE(p.load());
  exsys_task_def def{64, nullptr, 512, 100, 80};
  exsys_prepare_tasks(1, &def);
  p.set(1, value_make_int(7, 0));
  mqtt_groups_start();
  EXPECT_EQ(reinterpret_cast<mqtt_group*>(p.get(31))->connection.load(), nullptr)
      << "never started in plain text";
  uint32_t now = 1000;
  bool up = false;
  for (int i = 0; i < 800 && !up; ++i) {
    exsys_drain_messages(0);
    p.run(now += 10);
    up = p.seen(1).value == 1;
    sleep_ms(10);
  }
  ASSERT_TRUE(up) << b.log();
  for (int i = 0; i < 20; ++i) {
    exsys_drain_messages(0);
    p.run(now += 10);
    sleep_ms(10);
  }
  EXPECT_EQ(b.sub_one("secure"), "1 7");
  mqtt_groups_stop();
  exsys_reset();
}

}  // namespace
