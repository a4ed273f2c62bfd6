// MQTT packets to bytes and back: the remaining-length field, the serializers of the packets a
// client sends and the deserializers of those it receives, each bounded by the bytes given.
#include "mqtt/codec.h"

#include <cstring>

namespace {

// Makes the buffer hold exactly n bytes from its first byte; false when it cannot.
bool prepare(bytebuf* b, int32_t n) {
  if (!b || n <= 0) return false;
  return bytebuf_set(b, nullptr, static_cast<uint32_t>(n)) == 1;
}

// Writes packet fields one after another with no bounds check of its own. Each serializer must
// therefore first compute the exact size and have prepare make the buffer that large; a field
// added to one side only would write past the end or leave a gap.
struct out {
  uint8_t* p;
  int32_t pos = 0;
  void byte(uint8_t v) { p[pos++] = v; }
  void u16(uint16_t v) {
    p[pos++] = static_cast<uint8_t>(v >> 8);
    p[pos++] = static_cast<uint8_t>(v);
  }
  void bytes(const void* d, int32_t n) {
    // The guard keeps memcpy away from a null source, which an empty payload or an unset string
    // may have.
    if (n > 0) std::memcpy(p + pos, d, static_cast<size_t>(n));
    pos += n;
  }
  // Two length bytes, high byte first, then the text without a terminator: "ab" becomes 00 02 61
  // 62. The cast to 16 bits loses nothing because the length functions have refused longer strings
  // through text_fits.
  void str(const mqtt_string& s) {
    int32_t n = mqtt_strlen(s);
    u16(static_cast<uint16_t>(n));
    if (s.text)
      bytes(s.text, n);
    else
      bytes(s.data, n);
  }
  void length(int32_t v) { pos += mqtt_encode_length(p + pos, v); }
};

// The fixed header of an incoming packet: its type byte, where its body starts and ends.
struct header {
  uint8_t first;
  int32_t body;
  int32_t end;
};
// For 20 02 00 00 with len 4 the length field takes one byte, so body is 2, rem 2 and end 4. With
// len 3 the same packet fails, as only one body byte is there. Bytes after end are left alone.
bool read_header(const uint8_t* p, int32_t len, header* h) {
  if (!p || len < 2) return false;
  int32_t rem = 0;
  int32_t n = mqtt_decode_length_buf(p + 1, len - 1, &rem);
  if (n == 0) return false;
  h->first = p[0];
  h->body = 1 + n;
  // Compared by subtraction, so a large announced length cannot overflow a sum.
  if (rem > len - h->body) return false;
  h->end = h->body + rem;
  return true;
}

bool text_fits(const mqtt_string& s) { return mqtt_strlen(s) <= mqtt_max_string; }

}  // namespace

// The text form wins over the counted one, and a negative count is taken as 0.
int32_t mqtt_strlen(const mqtt_string& s) {
  if (s.text) return static_cast<int32_t>(std::strlen(s.text));
  return s.length > 0 ? s.length : 0;
}

bool mqtt_string_present(const mqtt_string& s) { return s.text != nullptr || s.data != nullptr; }

// Seven bits per byte, lowest first, with bit 7 saying that another byte follows: 321 = 2 * 128 +
// 65 gives C1 02. Four bytes hold at most mqtt_max_remaining, so a larger value would be cut; the
// length functions refuse it beforehand.
int32_t mqtt_encode_length(uint8_t* out, int32_t value) {
  int32_t n = 0;
  uint32_t v = static_cast<uint32_t>(value);
  do {
    uint8_t d = v % 128;
    v /= 128;
    if (v > 0) d |= 0x80;
    out[n++] = d;
  } while (v > 0 && n < 4);
  return n;
}

// Reverses mqtt_encode_length: C1 02 gives 65 + 2 * 128 = 321 and returns 2. When 0 is returned,
// value has not been written.
int32_t mqtt_decode_length_buf(const uint8_t* at, int32_t avail, int32_t* value) {
  int32_t v = 0;
  int32_t mult = 1;
  for (int32_t i = 0; i < 4; ++i) {
    if (i >= avail) return 0;
    uint8_t c = at[i];
    v += (c & 0x7F) * mult;
    mult *= 128;
    if (!(c & 0x80) || i == 3) {
      *value = v;
      return i + 1;
    }
  }
  return 0;
}

// The thresholds are the powers of 128 at which mqtt_encode_length needs one more byte, and they
// must stay in step with it, because this sum sizes the buffer. A remaining length of 127 gives
// 129 bytes, 128 gives 131.
int32_t mqtt_packet_len(int32_t rem) {
  int32_t field = rem < 128 ? 1 : rem < 16384 ? 2 : rem < 2097152 ? 3 : 4;
  return 1 + field + rem;
}

int32_t mqtt_connect_length(const mqtt_connect_options* o) {
  if (!text_fits(o->client_id) || !text_fits(o->username) || !text_fits(o->password)) return -1;
  // Protocol name with its length prefix, level, flags and keep-alive: 2 + 4 + 1 + 1 + 2 = 10 for
  // "MQTT", two more for "MQIsdp". With client id "ab" and nothing else, level 4 comes to 14.
  int64_t len = (o->mqtt_version == 4) ? 10 : 12;
  len += 2 + mqtt_strlen(o->client_id);
  if (o->will_flag) {
    if (!text_fits(o->will.topic) || !text_fits(o->will.message)) return -1;
    len += 4 + mqtt_strlen(o->will.topic) + mqtt_strlen(o->will.message);
  }
  if (mqtt_string_present(o->username)) len += 2 + mqtt_strlen(o->username);
  if (mqtt_string_present(o->password)) len += 2 + mqtt_strlen(o->password);
  return len > mqtt_max_remaining ? -1 : static_cast<int32_t>(len);
}

int32_t mqtt_publish_length(int32_t qos, const mqtt_string& topic, int32_t payload_len) {
  if (!text_fits(topic) || payload_len < 0) return -1;
  // Summed in 64 bits, since a payload near the int32_t limit would overflow before the range
  // check. Topic "a/b" with 5 payload bytes at QoS 1 gives 2 + 3 + 5 + 2 = 12.
  int64_t len = 2 + static_cast<int64_t>(mqtt_strlen(topic)) + payload_len + (qos > 0 ? 2 : 0);
  return len > mqtt_max_remaining ? -1 : static_cast<int32_t>(len);
}

int32_t mqtt_subscribe_length(int32_t count, const mqtt_string filters[]) {
  int64_t len = 2;
  for (int32_t i = 0; i < count; ++i) {
    if (!text_fits(filters[i])) return -1;
    // Length prefix, filter text and one byte for the requested QoS.
    len += 2 + mqtt_strlen(filters[i]) + 1;
  }
  return len > mqtt_max_remaining ? -1 : static_cast<int32_t>(len);
}

int32_t mqtt_serialize_connect(bytebuf* b, const mqtt_connect_options* o) {
  if (!o || (o->mqtt_version != 3 && o->mqtt_version != 4)) return -2;
  int32_t rem = mqtt_connect_length(o);
  if (rem < 0) return -2;
  int32_t total = mqtt_packet_len(rem);
  if (!prepare(b, total)) return -2;
  out w{b->data};
  w.byte(0x10);
  w.length(rem);
  if (o->mqtt_version == 4) {
    w.u16(4);
    w.bytes("MQTT", 4);
    w.byte(4);
  } else {
    w.u16(6);
    w.bytes("MQIsdp", 6);
    w.byte(3);
  }
  // Clean session is bit 1, will bit 2, will QoS bits 3 and 4, will retain bit 5, password bit 6,
  // user name bit 7. All set with will QoS 1 gives 0xEE.
  uint8_t flags = static_cast<uint8_t>((o->clean_session & 1) << 1);
  if (o->will_flag) {
    flags |= 0x04;
    flags |= static_cast<uint8_t>((o->will.qos & 3) << 3);
    flags |= static_cast<uint8_t>((o->will.retained & 1) << 5);
  }
  if (mqtt_string_present(o->username)) flags |= 0x80;
  if (mqtt_string_present(o->password)) flags |= 0x40;
  w.byte(flags);
  w.u16(o->keep_alive);
  // The broker finds these strings by position and flags alone, so the order is fixed and each
  // optional one must be written exactly when its flag is set.
  w.str(o->client_id);
  if (o->will_flag) {
    w.str(o->will.topic);
    w.str(o->will.message);
  }
  if (flags & 0x80) w.str(o->username);
  if (flags & 0x40) w.str(o->password);
  return w.pos;
}

// The payload must not lie inside b: prepare resizes b and the header is written before the
// payload is copied.
int32_t mqtt_serialize_publish(bytebuf* b, uint8_t dup, int32_t qos, uint8_t retained, uint16_t id,
                               const mqtt_string& topic, const uint8_t* payload, int32_t payload_len) {
  if (payload_len < 0 || (payload_len > 0 && !payload)) return -2;
  int32_t rem = mqtt_publish_length(qos, topic, payload_len);
  if (rem < 0) return -2;
  if (!prepare(b, mqtt_packet_len(rem))) return -2;
  out w{b->data};
  // A retained QoS 1 message without dup gives 0x30 | 0x02 | 0x01 = 0x33.
  w.byte(static_cast<uint8_t>(0x30 | (dup & 1) << 3 | (qos & 3) << 1 | (retained & 1)));
  w.length(rem);
  w.str(topic);
  // QoS 0 carries no identifier; mqtt_publish_length counts these two bytes under the same
  // condition.
  if (qos > 0) w.u16(id);
  w.bytes(payload, payload_len);
  return w.pos;
}

int32_t mqtt_serialize_subscribe(bytebuf* b, uint8_t dup, uint16_t id, int32_t count,
                                 const mqtt_string filters[], const int32_t qos[]) {
  if (count <= 0 || !filters || !qos) return -2;
  int32_t rem = mqtt_subscribe_length(count, filters);
  if (rem < 0) return -2;
  if (!prepare(b, mqtt_packet_len(rem))) return -2;
  out w{b->data};
  // Type 8 in the high half; the protocol requires bit 1 set in a SUBSCRIBE.
  w.byte(static_cast<uint8_t>(0x82 | (dup & 1) << 3));
  w.length(rem);
  w.u16(id);
  for (int32_t i = 0; i < count; ++i) {
    w.str(filters[i]);
    w.byte(static_cast<uint8_t>(qos[i]));
  }
  return w.pos;
}

int32_t mqtt_serialize_ack(uint8_t* area, int32_t size, uint8_t type, uint8_t dup, uint16_t id) {
  if (!area || size < 4) return -2;
  uint8_t first = static_cast<uint8_t>(type << 4 | (dup & 1) << 3);
  // PUBREL is the one acknowledgement whose reserved bits are not zero: its first byte is 0x62
  // without dup.
  if (type == MQTT_PUBREL) first |= 0x02;
  area[0] = first;
  area[1] = 0x02;
  area[2] = static_cast<uint8_t>(id >> 8);
  area[3] = static_cast<uint8_t>(id);
  return 4;
}

int32_t mqtt_serialize_zero(uint8_t* area, int32_t size, uint8_t type) {
  if (!area || size < 2) return -2;
  area[0] = static_cast<uint8_t>(type << 4);
  area[1] = 0;
  return 2;
}
int32_t mqtt_serialize_pingreq(uint8_t* area, int32_t size) {
  return mqtt_serialize_zero(area, size, MQTT_PINGREQ);
}
int32_t mqtt_serialize_disconnect(uint8_t* area, int32_t size) {
  return mqtt_serialize_zero(area, size, MQTT_DISCONNECT);
}

int mqtt_deserialize_connack(uint8_t* session_present, uint8_t* rc, const uint8_t* p, int32_t len) {
  header h;
  if (!read_header(p, len, &h) || (h.first >> 4) != MQTT_CONNACK) return 0;
  if (h.end - h.body < 2) return 0;
  *session_present = p[h.body] & 1;
  *rc = p[h.body + 1];
  return 1;
}

// Topic and payload point into p and are not copied, so they last only as long as the packet's
// bytes, and the topic has no terminator. For 30 07 00 03 61 2F 62 68 69 the topic is "a/b" and
// the payload the last two bytes. Flags may already be written when 0 is returned.
int mqtt_deserialize_publish(uint8_t* dup, int32_t* qos, uint8_t* retained, uint16_t* id, mqtt_string* topic,
                             const uint8_t** payload, int32_t* payload_len, const uint8_t* p, int32_t len) {
  header h;
  if (!read_header(p, len, &h) || (h.first >> 4) != MQTT_PUBLISH) return 0;
  *dup = (h.first >> 3) & 1;
  *qos = (h.first >> 1) & 3;
  *retained = h.first & 1;
  int32_t at = h.body;
  if (h.end - at < 2) return 0;
  int32_t n = p[at] << 8 | p[at + 1];
  at += 2;
  if (n > h.end - at) return 0;
  // Cleared because mqtt_strlen prefers text over the counted form set here.
  topic->text = nullptr;
  topic->length = n;
  topic->data = reinterpret_cast<const char*>(p + at);
  at += n;
  // At QoS 0 the identifier is left as the caller had it.
  if (*qos > 0) {
    if (h.end - at < 2) return 0;
    *id = static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
    at += 2;
  }
  *payload = p + at;
  *payload_len = h.end - at;
  return 1;
}

// Accepts a packet of whatever type and reports it, so the caller has to compare type itself. Type
// and dup are written even when the identifier is missing and 0 is returned.
int mqtt_deserialize_ack(uint8_t* type, uint8_t* dup, uint16_t* id, const uint8_t* p, int32_t len) {
  header h;
  if (!read_header(p, len, &h)) return 0;
  *type = h.first >> 4;
  *dup = (h.first >> 3) & 1;
  if (h.end - h.body < 2) return 0;
  *id = static_cast<uint16_t>(p[h.body] << 8 | p[h.body + 1]);
  return 1;
}

int mqtt_deserialize_suback(uint16_t* id, int32_t max_count, int32_t* count, int32_t granted[],
                            const uint8_t* p, int32_t len) {
  header h;
  if (!read_header(p, len, &h) || (h.first >> 4) != MQTT_SUBACK) return 0;
  if (h.end - h.body < 2) return 0;
  *id = static_cast<uint16_t>(p[h.body] << 8 | p[h.body + 1]);
  *count = 0;
  // The rest of the body is one granted value per filter: 90 03 00 07 01 gives id 7, count 1 and
  // granted[0] = 1.
  for (int32_t at = h.body + 2; at < h.end; ++at) {
    if (*count >= max_count) return -1;
    granted[(*count)++] = p[at];
  }
  return 1;
}

bool mqtt_topic_equals(const mqtt_string* topic, const char* filter) {
  if (!topic || !filter) return false;
  int32_t n = mqtt_strlen(*topic);
  const char* d = topic->text ? topic->text : topic->data;
  if (static_cast<size_t>(n) != std::strlen(filter)) return false;
  return n == 0 || std::memcmp(d, filter, static_cast<size_t>(n)) == 0;
}

// Walks filter and name together. "a/+/c" matches "a/bb/c": '+' moves n to the second b, the
// common step goes on to '/', and both end after c. "a/+" fails on "a/b/c", because the filter
// ends while "/c" remains.
bool mqtt_topic_matches(const char* f, const mqtt_string* topic) {
  if (!f || !topic) return false;
  const char* n = topic->text ? topic->text : topic->data;
  int32_t len = mqtt_strlen(*topic);
  // Handled first, since last would otherwise stand before the start of the name.
  if (len == 0) return *f == 0;
  const char* end = n + len;
  const char* last = end - 1;
  while (*f && n < end) {
    // Without this check '+' would accept the separator itself as a level's text.
    if (*n == '/' && *f != '/') break;
    if (*f != '+' && *f != '#' && *f != *n) break;
    if (*f == '+') {
      while (n != last && n[1] != '/') ++n;
    } else if (*f == '#') {
      n = last;
    }
    ++f;
    ++n;
  }
  return *f == 0 && n == end;
}
