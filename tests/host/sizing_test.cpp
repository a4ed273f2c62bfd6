// The start-up sizing of the runtime on real projects: the socket event queue and the ExSys
// message queues as the start registers the driver modules' needs (startup_register_sizing).
#include <gtest/gtest.h>

#include "engine/exsys.h"
#include "engine/loader.h"
#include "engine/registry.h"
#include "host/startup.h"
#include "modbus/mb_project.h"
#include "mqtt/blocks.h"
#include "platform/sysinfo.h"

namespace {

using namespace mbtest;

imgb::block mqtt_connection(uint16_t id) {
  return blk(fb_mqtt_group_code, id,
             {imgb::text("127.0.0.1"), u16(1883), imgb::text("c"), imgb::text(""), imgb::text(""), u16(60),
              u16(1000), u8(0), u16(0), imgb::text(""), imgb::text(""), imgb::text("")});
}
imgb::block mqtt_publish(uint16_t id) { return blk(fb_mqtt_pub_value_code, id, {imgb::text("out"), u8(0)}); }

// Loads the project (a task block first) and sizes it as the start does.
bool load(std::vector<imgb::block> blocks, std::vector<imgb::link> links, std::vector<uint8_t>* image) {
  fb_reset_program();
  fb_types_clear();
  fb_register_all_types();
  std::vector<imgb::block> all = {imgb::task_block(1, 10)};
  for (auto& b : blocks) all.push_back(b);
  imgb::image img;
  img.blocks(all).links(std::move(links));
  *image = img.bytes();
  if (image->empty() || fb_load_program(image->data(), static_cast<uint32_t>(image->size())) != 0)
    return false;
  sizing_unregister_all();
  startup_register_sizing();
  return true;
}

TEST(StartupSizing, SocketEventQueueSeesTheDriverBlocksFields) {
  struct Case {
    const char* what;
    std::vector<imgb::block> blocks;
    uint32_t size;
  };
  const Case cases[] = {
      {"no driver blocks", {}, 6},
      {"a TCP slave with 10 connections", {tcp_slave(10, 502, 0, 10, 1000)}, 46},
      {"a TCP slave with 4 connections and an MQTT connection",
       {tcp_slave(10, 502, 0, 4, 1000), mqtt_connection(11)},
       26},
      {"a TCP master", {tcp_master(10, "127.0.0.1", 502, 0, 1000)}, 10},
      {"a UDP master", {tcp_master(10, "127.0.0.1", 502, 1, 1000)}, 8},
      {"a master with UDP flag 2 adds nothing", {tcp_master(10, "127.0.0.1", 502, 2, 1000)}, 6},
      {"a UDP slave", {tcp_slave(10, 502, 1, 9, 1000)}, 8},
      {"a slave with UDP flag 3 adds nothing", {tcp_slave(10, 502, 3, 9, 1000)}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> image;
    ASSERT_TRUE(load(c.blocks, {}, &image));
    EXPECT_EQ(sock_event_queue_size(), c.size);
  }
  fb_reset_program();
}

TEST(StartupSizing, ExsysQueuesCountRequestsPublishesAndAreasByTheirChannel) {
  imgb::block in_task_1 = read_area(21, 1, true, 0, 10);
  in_task_1.task = 1;
  std::vector<uint8_t> image;
  ASSERT_TRUE(load({imgb::task_block(2, 10), mqtt_publish(11), mqtt_publish(12), mqtt_publish(13),
                    rtu_channel(mb_code_rtu_slave, 14, "/dev/null", 0), read_area(15, 1, true, 0, 10),
                    tcp_slave(20, 502, 0, 6, 1000), in_task_1, read_regs(22, 1, true, 0, 2, 3, 10)},
                   {lnk(1, 14, 1, 15, 1), lnk(2, 20, 1, 21, 1)}, &image));
  // Three publishes, a serial slave's area, a request, and the link from the slave channel into task 1.
  EXPECT_EQ(exsys_queue_length(0), 10u + 3u + 1u + 1u + 1u);
  EXPECT_EQ(exsys_queue_length(1), 10u + 6u);  // an area of a 6-connection slave
  fb_reset_program();
}

}  // namespace
