// MQTT control packets to bytes and back, client side of MQTT 3.1 ("MQIsdp", level 3) and
// 3.1.1 ("MQTT", level 4). Pure functions on caller-owned memory: any thread may call them;
// the client calls them under mutMQTTSock, which guards the shared buffers they write into.
// Every deserializer is told how many bytes stand at the packet and reads nothing beyond them
// nor beyond the remaining length the packet announces.
#pragma once

#include <cstdint>

#include "platform/bytebuf.h"

struct mqtt_string {
  const char* text = nullptr;  // zero-terminated form; wins when set
  int32_t length = 0;          // counted form
  const char* data = nullptr;
};

struct mqtt_will_options {
  char struct_id[4] = {'M', 'Q', 'T', 'W'};
  uint32_t struct_version = 0;
  mqtt_string topic;
  mqtt_string message;
  uint8_t retained = 0;
  uint8_t qos = 0;
};

struct mqtt_connect_options {
  char struct_id[4] = {'M', 'Q', 'T', 'C'};
  uint32_t struct_version = 0;
  uint8_t mqtt_version = 3;
  mqtt_string client_id;
  uint16_t keep_alive = 60;
  uint8_t clean_session = 0;
  uint8_t will_flag = 0;
  mqtt_will_options will;
  mqtt_string username;  // present when text or data is set, even when empty
  mqtt_string password;
};

struct mqtt_message {
  uint32_t qos = 0;
  uint8_t retained = 0;
  uint8_t dup = 0;
  uint16_t id = 0;
  const uint8_t* payload = nullptr;
  uint32_t payload_len = 0;
};

// Packet types.
enum : uint8_t {
  MQTT_CONNECT = 1,
  MQTT_CONNACK,
  MQTT_PUBLISH,
  MQTT_PUBACK,
  MQTT_PUBREC,
  MQTT_PUBREL,
  MQTT_PUBCOMP,
  MQTT_SUBSCRIBE,
  MQTT_SUBACK,
  MQTT_UNSUBSCRIBE,
  MQTT_UNSUBACK,
  MQTT_PINGREQ,
  MQTT_PINGRESP,
  MQTT_DISCONNECT
};

// The largest remaining length the protocol can carry, and the largest wire string.
constexpr int32_t mqtt_max_remaining = 268435455;
constexpr int32_t mqtt_max_string = 65535;

int32_t mqtt_strlen(const mqtt_string& s);
bool mqtt_string_present(const mqtt_string& s);

int32_t mqtt_encode_length(uint8_t* out, int32_t value);
// From a buffer of `avail` bytes: bytes consumed (1 to 4), 0 when the field is not complete
// within avail. At most 4 bytes are read; the fourth stands whatever its bit 7 says.
int32_t mqtt_decode_length_buf(const uint8_t* at, int32_t avail, int32_t* value);
int32_t mqtt_packet_len(int32_t remaining);

// Remaining lengths; -1 when a string or the total is beyond what the wire can carry.
int32_t mqtt_connect_length(const mqtt_connect_options* o);
int32_t mqtt_publish_length(int32_t qos, const mqtt_string& topic, int32_t payload_len);
int32_t mqtt_subscribe_length(int32_t count, const mqtt_string filters[]);

// Byte count written, or -2 (buffer cannot be enlarged, area too small, or a field too long
// for the wire).
int32_t mqtt_serialize_connect(bytebuf* b, const mqtt_connect_options* o);
int32_t mqtt_serialize_publish(bytebuf* b, uint8_t dup, int32_t qos, uint8_t retained, uint16_t id,
                               const mqtt_string& topic, const uint8_t* payload, int32_t payload_len);
int32_t mqtt_serialize_subscribe(bytebuf* b, uint8_t dup, uint16_t id, int32_t count,
                                 const mqtt_string filters[], const int32_t qos[]);
int32_t mqtt_serialize_ack(uint8_t* area, int32_t size, uint8_t type, uint8_t dup, uint16_t id);
int32_t mqtt_serialize_zero(uint8_t* area, int32_t size, uint8_t type);
int32_t mqtt_serialize_pingreq(uint8_t* area, int32_t size);
int32_t mqtt_serialize_disconnect(uint8_t* area, int32_t size);

// 1 success, 0 failure (wrong type, too short for its fields, or longer than the bytes given).
int mqtt_deserialize_connack(uint8_t* session_present, uint8_t* rc, const uint8_t* p, int32_t len);
int mqtt_deserialize_publish(uint8_t* dup, int32_t* qos, uint8_t* retained, uint16_t* id, mqtt_string* topic,
                             const uint8_t** payload, int32_t* payload_len, const uint8_t* p, int32_t len);
int mqtt_deserialize_ack(uint8_t* type, uint8_t* dup, uint16_t* id, const uint8_t* p, int32_t len);
// Also -1 when the packet carries more than max_count granted values.
int mqtt_deserialize_suback(uint16_t* id, int32_t max_count, int32_t* count, int32_t granted[],
                            const uint8_t* p, int32_t len);

bool mqtt_topic_equals(const mqtt_string* topic, const char* filter);
// The client's filter rule: '+' one non-empty level, '#' the rest of the name.
bool mqtt_topic_matches(const char* filter, const mqtt_string* topic);
