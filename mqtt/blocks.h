// The MQTT and JSON block types and the glue that ties MQTT connection blocks to broker
// connections. Block execs and hooks run in the ExSys task that owns the block; the glue's state
// callback and message handler run in driver threads (holding mutMQTTSock) and only post ExSys
// events; start and stop run on the start-up and stopping threads. A group's send function is
// one atomic pointer; a JSON build root's document is guarded by the root's mutex; each JSON
// reader and matcher hands its received value over through atomics.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/exsys.h"
#include "engine/instance.h"
#include "engine/value.h"
#include "mqtt/connection.h"
#include "json/json.h"
#include "platform/bytebuf.h"
#include "platform/sysinfo.h"
#include "platform/time.h"

// What the MQTT blocks need of the start-up sizing for the loaded program: a stream connection
// per connection block; in a task, a message per subscribe and publish value block.
extern const sizing_needs mqtt_sizing;

// The glue's kinds of ExSys invoke messages (within the engine's driver range).
enum mqtt_exsys_kind : uint8_t {
  exsys_pdt_mqtt_received = 101,
  exsys_pdt_mqtt_publish_all = 103,
  exsys_pdt_mqtt_up = 104,
  exsys_pdt_mqtt_down = 105,
};
static_assert(exsys_pdt_mqtt_received >= exsys_pdt_driver_first &&
              exsys_pdt_mqtt_down <= exsys_pdt_driver_last);

// Type codes.
constexpr uint8_t fb_mqtt_sub_value_code = 0x01;
constexpr uint8_t fb_mqtt_pub_value_code = 0x02;
constexpr uint8_t fb_mqtt_group_code = 0x68;
constexpr uint8_t fb_mqtt_pub_text_code = 0x6e;
constexpr uint8_t fb_json_build_obj_code = 0x82;
constexpr uint8_t fb_json_build_value_code = 0x83;
constexpr uint8_t fb_json_build_text_code = 0x84;
constexpr uint8_t fb_mqtt_pub_doc_code = 0x85;
constexpr uint8_t fb_json_build_doc_code = 0x86;
constexpr uint8_t fb_mqtt_sub_doc_code = 0x87;
constexpr uint8_t fb_json_parse_doc_code = 0x88;
constexpr uint8_t fb_json_parse_obj_code = 0x89;
constexpr uint8_t fb_json_parse_value_code = 0x8a;
constexpr uint8_t fb_json_parse_match_code = 0x8b;

struct mqtt_group;
struct mqtt_item;
using mqtt_send_fn = int (*)(mqtt_group* g, const char* topic, const char* text);
using mqtt_subscribe_fn = void (*)(mqtt_group* g, const char* topic);
using mqtt_pub_handler = uint8_t (*)(mqtt_item* item);
using mqtt_sub_handler = void (*)(mqtt_item* item, const char* text);

struct mqtt_group {
  fb_instance hdr;
  const char* address;
  uint16_t port;
  const char* client_id;
  const char* username;
  const char* password;  // never logged
  uint16_t keep_alive;
  uint16_t command_timeout;
  uint8_t tls_method;
  uint16_t cert_length;
  const uint8_t* cert;
  const char* will_topic;
  const char* will_message;
  std::atomic<mqtt_connection*> connection;  // set by the start-up, read by the tasks
  void (*publish_all)(mqtt_group* g, uint8_t task);
  void (*deliver)(mqtt_item* item, const char* text);
  void (*on_connect)(mqtt_group* g, mqtt_send_fn send, mqtt_subscribe_fn subscribe);
  void (*on_disconnect)(mqtt_group* g);
  std::atomic<mqtt_send_fn> send;
  std::atomic<uint8_t> debug;  // written by its exec, read by the glue in driver threads
  const char* prefix;
  uint8_t prefixed;  // the topics of its blocks carry the prefix
};

struct mqtt_inbox;  // the glue's newest-message slot of a subscriber

struct mqtt_item {
  fb_instance hdr;
  // Written once more when MQTT starts (the group's prefix), possibly while tasks run.
  std::atomic<const char*> topic;
  std::atomic<uint8_t> flag;  // publishers: pending; subscribers: new value received
  uint8_t role;               // 0 publisher, 1 subscriber
  void* handler;              // mqtt_pub_handler or mqtt_sub_handler by role
  mqtt_inbox* inbox;          // subscribers: set by the glue before any connection opens
};

// ---- MQTT connection, publish and subscribe blocks ------------------------------------------
void fb_mqtt_register();
uint8_t fb_mqtt_pub_send(mqtt_item* item);
void fb_mqtt_sub_receive(mqtt_item* item, const char* text);
void fb_mqtt_group_publish_all(mqtt_group* g, uint8_t task);
void fb_mqtt_group_deliver(mqtt_item* item, const char* text);
void fb_mqtt_group_on_connect(mqtt_group* g, mqtt_send_fn send, mqtt_subscribe_fn subscribe);
void fb_mqtt_group_on_disconnect(mqtt_group* g);
uint16_t fb_mqtt_group_count();
// The group of that index in creation order; the first call for a group with a prefix puts
// the prefix before the topics of its blocks.
mqtt_group* fb_mqtt_group_get(uint16_t index);
mqtt_item* fb_mqtt_find_subscriber(const char* topic);
fb_instance* fb_mqtt_item_group(mqtt_item* item);
// The item behind a block, NULL when the block is no MQTT publish or subscribe type.
mqtt_item* fb_mqtt_as_item(fb_instance* inst);
// Text of a value in the JSON object format: a number, or null where a number cannot stand.
void fb_mqtt_json_number(const value_cell* c, char* out, uint32_t size);

// ---- glue ---------------------------------------------------------------------------------------
struct mqtt_exsys_msg {
  mqtt_send_fn send;
  mqtt_subscribe_fn subscribe;
  char* payload;  // unused: a subscriber takes the newest message from its inbox
  mqtt_group* group;
  mqtt_item* subscriber;
};
void mqtt_groups_start();
void mqtt_groups_stop();
void mqtt_group_on_state(mqtt_connection* c);
void mqtt_group_on_message(mqtt_message_data* md);
int mqtt_group_publish(mqtt_group* g, const char* topic, const char* text);
void mqtt_group_subscribe(mqtt_group* g, const char* topic);
int8_t mqtt_group_on_exsys_event(uint8_t task, uint8_t pre_data_type, uint32_t size, void* data);

// ---- JSON document blocks -----------------------------------------------------------------------
void fb_json_register();
extern const json_allocator fb_json_allocator;
void json_doc_mark_dirty(fb_instance* block);
// The document's build number (1 at the first build, then one more per rebuild; never 0):
// false when the block is no build root, out is NULL or nothing was built yet.
bool json_doc_build_time(fb_instance* block, uint32_t* out);
bool json_doc_to_text(fb_instance* block, bytebuf* out);
void json_doc_parse(fb_instance* block, const char* text);
constexpr uint32_t json_doc_max_text = 10000;

// ---- JSON document publish and subscribe blocks ----------------------------------------------
void fb_mqtt_doc_register();
uint8_t fb_mqtt_pub_doc_send(mqtt_item* item);
void fb_mqtt_sub_doc_receive(mqtt_item* item, const char* text);
