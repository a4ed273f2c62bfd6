// MQTT packet codec: the bytes of every packet the client writes, and what it reads back from
// well-formed, short and hostile packets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mqtt/codec.h"

namespace {

using bytes = std::vector<uint8_t>;

// The count n must be a successful serializer result, so it is zero or more; an error code such as
// -2 would give an invalid range.
bytes buf_bytes(bytebuf& b, int32_t n) { return bytes(b.data, b.data + n); }

// Sets only the text member, so length and data keep their defaults. Tests that need the counted
// form fill length and data themselves.
mqtt_string S(const char* t) {
  mqtt_string s;
  s.text = t;
  return s;
}

// Each byte carries seven bits, lowest group first, and bit 7 says that another byte follows. The
// values sit on both sides of each size change: 127 fits in one byte, while 128 is 0 + 1 * 128 and
// becomes 0x80 0x01.
TEST(MqttCodec, RemainingLengthTable) {
  struct Case {
    int32_t value;
    bytes enc;
  } cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {2097151, {0xFF, 0xFF, 0x7F}},
      {2097152, {0x80, 0x80, 0x80, 0x01}},
      {268435455, {0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (auto& c : cases) {
    // Four bytes are enough, because the largest value in the table, 268435455, is 128^4 - 1.
    uint8_t out[4];
    int32_t n = mqtt_encode_length(out, c.value);
    EXPECT_EQ(bytes(out, out + n), c.enc) << c.value;
    // Starts at -1, a value no row expects, so a decoder that leaves v untouched fails even in the
    // row for 0.
    int32_t v = -1;
    EXPECT_EQ(mqtt_decode_length_buf(c.enc.data(), static_cast<int32_t>(c.enc.size()), &v),
              static_cast<int32_t>(c.enc.size()));
    EXPECT_EQ(v, c.value);
    // The whole packet is one type byte, the length field and the body: for 128 that is 1 + 2 +
    // 128 = 131.
    EXPECT_EQ(mqtt_packet_len(c.value), 1 + static_cast<int32_t>(c.enc.size()) + c.value);
  }
  // A fourth byte with bit 7 set ends the field all the same.
  bytes ffff = {0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  int32_t v = 0;
  // The result counts the bytes consumed, so the fifth byte stays unread. Four groups of seven set
  // bits give 268435455.
  EXPECT_EQ(mqtt_decode_length_buf(ffff.data(), 5, &v), 4);
  EXPECT_EQ(v, 268435455);
  // A field cut short is not complete.
  EXPECT_EQ(mqtt_decode_length_buf(ffff.data(), 2, &v), 0);
}

TEST(MqttCodec, ConnectOfAGroup) {
  mqtt_connect_options o;
  o.mqtt_version = 3;
  o.keep_alive = 60;
  o.client_id = S("");
  o.username = S("");
  o.password = S("");
  bytebuf b{};
  bytebuf_init(&b, 5);
  int32_t n = mqtt_serialize_connect(&b, &o);
  // 0x12 is 18: twelve bytes from the protocol name to the keep-alive of 60 (0x003C), then three
  // two-byte length fields. The flags 0xC0 are the user name bit 0x80 plus the password bit 0x40.
  bytes want = {0x10, 0x12, 0x00, 0x06, 'M',  'Q',  'I',  's',  'd',  'p',
                0x03, 0xC0, 0x00, 0x3C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  ASSERT_EQ(n, static_cast<int32_t>(want.size()));
  EXPECT_EQ(buf_bytes(b, n), want);

  // The will adds 0x04 to the flags and six bytes between client id and user name, so the length
  // grows from 18 to 24 (0x18). The same buffer is used again, so the second packet must start at
  // its beginning rather than be appended.
  o.will_flag = 1;
  o.will.topic = S("a");
  o.will.message = S("b");
  n = mqtt_serialize_connect(&b, &o);
  bytes will = {0x10, 0x18, 0x00, 0x06, 'M',  'Q',  'I',  's',  'd',  'p',  0x03, 0xC4, 0x00,
                0x3C, 0x00, 0x00, 0x00, 0x01, 0x61, 0x00, 0x01, 0x62, 0x00, 0x00, 0x00, 0x00};
  ASSERT_EQ(n, static_cast<int32_t>(will.size()));
  EXPECT_EQ(buf_bytes(b, n), will);
  bytebuf_free(&b);
}

TEST(MqttCodec, ConnectFlagsAndVersions) {
  struct Case {
    const char* name;
    uint8_t version;
    uint8_t clean;
    bool user, pass;
    uint8_t will_qos, will_retain;
    bool will;
    // Expected connect flags. For the retained will with QoS 1 and a user name: 0x80 + 0x20
    // (retain) + 0x08 (QoS 1 shifted left by 3) + 0x04 (will) = 0xAC.
    uint8_t flags;
    bytes proto;
  } cases[] = {
      {"v4 clean no credentials",
       4,
       1,
       false,
       false,
       0,
       0,
       false,
       0x02,
       {0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04}},
      {"password without user",
       3,
       0,
       false,
       true,
       0,
       0,
       false,
       0x40,
       {0x00, 0x06, 'M', 'Q', 'I', 's', 'd', 'p', 0x03}},
      {"will qos 1 retained",
       3,
       0,
       true,
       false,
       1,
       1,
       true,
       0xAC,
       {0x00, 0x06, 'M', 'Q', 'I', 's', 'd', 'p', 0x03}},
      {"will bits ignored without will",
       3,
       0,
       false,
       false,
       2,
       1,
       false,
       0x00,
       {0x00, 0x06, 'M', 'Q', 'I', 's', 'd', 'p', 0x03}},
  };
  for (auto& c : cases) {
    mqtt_connect_options o;
    o.mqtt_version = c.version;
    o.clean_session = c.clean;
    o.client_id = S("id");
    // A credential that is not assigned counts as absent, and its flag bit stays clear.
    if (c.user) o.username = S("u");
    if (c.pass) o.password = S("p");
    o.will_flag = c.will ? 1 : 0;
    // The will fields are filled in every case, even with will_flag 0, so the last row shows that
    // QoS 2 and retain do not leak into the flags.
    o.will.qos = c.will_qos;
    o.will.retained = c.will_retain;
    o.will.topic = S("t");
    o.will.message = S("m");
    // This zeroed buffer goes in without bytebuf_init, so the serializer must obtain the storage
    // itself; bytebuf_free releases it after each case.
    bytebuf b{};
    int32_t n = mqtt_serialize_connect(&b, &o);
    ASSERT_GT(n, 0) << c.name;
    // mqtt_connect_length counts only the body; mqtt_packet_len adds the type byte and the length
    // field.
    EXPECT_EQ(n, mqtt_packet_len(mqtt_connect_length(&o))) << c.name;
    // Offset 2 holds only while the body is shorter than 128 bytes, so that the length field takes
    // one byte. The flags byte comes right after the protocol name and version.
    EXPECT_EQ(bytes(b.data + 2, b.data + 2 + c.proto.size()), c.proto) << c.name;
    EXPECT_EQ(b.data[2 + c.proto.size()], c.flags) << c.name;
    bytebuf_free(&b);
  }
  mqtt_connect_options bad;
  bad.mqtt_version = 5;
  bytebuf b{};
  EXPECT_EQ(mqtt_serialize_connect(&b, &bad), -2);
}

TEST(MqttCodec, PublishAndSubscribeBytes) {
  bytebuf b{};
  const uint8_t one = 0x31;
  int32_t n = mqtt_serialize_publish(&b, 0, 0, 1, 0, S("t"), &one, 1);
  EXPECT_EQ(buf_bytes(b, n), (bytes{0x31, 0x04, 0x00, 0x01, 0x74, 0x31}));
  // QoS 1 sets 0x02 in the first byte and puts the packet id 2 between topic and payload, so the
  // length rises from 4 to 6. At QoS 0 no id is written.
  n = mqtt_serialize_publish(&b, 0, 1, 0, 2, S("t"), &one, 1);
  EXPECT_EQ(buf_bytes(b, n), (bytes{0x32, 0x06, 0x00, 0x01, 0x74, 0x00, 0x02, 0x31}));
  n = mqtt_serialize_publish(&b, 1, 1, 1, 2, S("t"), &one, 1);
  // 0x30 + 0x08 (dup) + 0x02 (QoS 1) + 0x01 (retain) = 0x3B.
  EXPECT_EQ(b.data[0], 0x3B);
  // A counted topic is written from its byte range.
  mqtt_string counted;
  // The length stops short of the 'z', which must not reach the packet.
  counted.length = 2;
  counted.data = "xyz";
  n = mqtt_serialize_publish(&b, 0, 0, 0, 0, counted, nullptr, 0);
  EXPECT_EQ(buf_bytes(b, n), (bytes{0x30, 0x04, 0x00, 0x02, 'x', 'y'}));

  mqtt_string f[] = {S("a/b")};
  int32_t q[] = {0};
  // The length 8 is two bytes of packet id, two of filter length, three of filter and one of
  // requested QoS. The low bits of 0x82 are fixed by the protocol for this type.
  n = mqtt_serialize_subscribe(&b, 0, 2, 1, f, q);
  EXPECT_EQ(buf_bytes(b, n), (bytes{0x82, 0x08, 0x00, 0x02, 0x00, 0x03, 0x61, 0x2F, 0x62, 0x00}));
  bytebuf_free(&b);
}

TEST(MqttCodec, TextTooLongForTheWireIsRefused) {
  // A topic of more than 65535 bytes would be written with a wrapped length.
  std::string big(70000, 'x');
  bytebuf b{};
  EXPECT_EQ(mqtt_serialize_publish(&b, 0, 0, 1, 0, S(big.c_str()), nullptr, 0), -2);
  mqtt_string f[] = {S(big.c_str())};
  int32_t q[] = {0};
  EXPECT_EQ(mqtt_serialize_subscribe(&b, 0, 2, 1, f, q), -2);
  mqtt_connect_options o;
  o.client_id = S(big.c_str());
  EXPECT_EQ(mqtt_serialize_connect(&b, &o), -2);
  bytebuf_free(&b);
}

TEST(MqttCodec, FixedSizePackets) {
  struct Case {
    uint8_t type;
    bytes want;
  } acks[] = {{MQTT_PUBACK, {0x40, 0x02, 0x01, 0x02}},
              {MQTT_PUBREC, {0x50, 0x02, 0x01, 0x02}},
              {MQTT_PUBREL, {0x62, 0x02, 0x01, 0x02}},
              {MQTT_PUBCOMP, {0x70, 0x02, 0x01, 0x02}}};
  for (auto& c : acks) {
    uint8_t a[4];
    ASSERT_EQ(mqtt_serialize_ack(a, 4, c.type, 0, 0x0102), 4);
    EXPECT_EQ(bytes(a, a + 4), c.want);
    // One byte less than the packet needs must give -2 instead of a partial packet.
    EXPECT_EQ(mqtt_serialize_ack(a, 3, c.type, 0, 1), -2);
  }
  uint8_t z[2];
  ASSERT_EQ(mqtt_serialize_pingreq(z, 2), 2);
  EXPECT_EQ(bytes(z, z + 2), (bytes{0xC0, 0x00}));
  ASSERT_EQ(mqtt_serialize_disconnect(z, 2), 2);
  EXPECT_EQ(bytes(z, z + 2), (bytes{0xE0, 0x00}));
  EXPECT_EQ(mqtt_serialize_pingreq(z, 1), -2);
}

TEST(MqttCodec, ReadConnackAndSuback) {
  struct Case {
    bytes p;
    int ok;
    uint8_t rc;
  } connacks[] = {
      {{0x20, 0x02, 0x00, 0x00}, 1, 0},
      {{0x20, 0x02, 0x01, 0x05}, 1, 5},
      {{0x20, 0x01, 0x00}, 0, 0},        // too short for its fields
      {{0x30, 0x02, 0x00, 0x00}, 0, 0},  // wrong type
      {{0x20, 0x02, 0x00}, 0, 0},        // announces more than there is
      {{0x20}, 0, 0},
  };
  for (auto& c : connacks) {
    // Starts at 9, which no row expects, so a return code that is never written shows up in the
    // accepted rows.
    uint8_t sp = 9, rc = 9;
    EXPECT_EQ(mqtt_deserialize_connack(&sp, &rc, c.p.data(), static_cast<int32_t>(c.p.size())), c.ok);
    if (c.ok) {
      EXPECT_EQ(rc, c.rc);
    }
  }
  bytes sa = {0x90, 0x03, 0x00, 0x02, 0x80};
  uint16_t id = 0;
  int32_t count = 0, g[2] = {};
  EXPECT_EQ(mqtt_deserialize_suback(&id, 1, &count, g, sa.data(), 5), 1);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(count, 1);
  // The broker's refusal code 0x80 is handed on as an ordinary entry; the call itself still
  // succeeds.
  EXPECT_EQ(g[0], 0x80);
  bytes two = {0x90, 0x04, 0x00, 0x02, 0x00, 0x01};
  // Two return codes against room for one give -1, distinct from the 0 for a malformed packet.
  EXPECT_EQ(mqtt_deserialize_suback(&id, 1, &count, g, two.data(), 6), -1);
  bytes shortsa = {0x90, 0x01, 0x00};
  EXPECT_EQ(mqtt_deserialize_suback(&id, 1, &count, g, shortsa.data(), 3), 0);
}

TEST(MqttCodec, ReadPublish) {
  // The refused rows each break one bound. With QoS 1 and a topic that fills the packet, no bytes
  // remain for the id; a topic length of 5 has one byte behind it; a length of 0x10 announces 16
  // bytes where 3 follow.
  struct Case {
    const char* name;
    bytes p;
    int ok;
    int32_t qos;
    uint16_t id;
    std::string topic, payload;
    uint8_t retained;
  } cases[] = {
      {"qos0 retained", {0x31, 0x04, 0x00, 0x01, 't', '1'}, 1, 0, 0, "t", "1", 1},
      {"qos1 with id", {0x32, 0x06, 0x00, 0x01, 't', 0x00, 0x07, 'x'}, 1, 1, 7, "t", "x", 0},
      {"empty payload", {0x30, 0x03, 0x00, 0x01, 't'}, 1, 0, 0, "t", "", 0},
      {"qos1 topic ends at the end", {0x32, 0x03, 0x00, 0x01, 't'}, 0, 0, 0, "", "", 0},
      {"topic past the end", {0x30, 0x03, 0x00, 0x05, 't'}, 0, 0, 0, "", "", 0},
      {"no topic length", {0x30, 0x01, 0x00}, 0, 0, 0, "", "", 0},
      {"wrong type", {0x40, 0x02, 0x00, 0x01}, 0, 0, 0, "", "", 0},
      {"longer than given", {0x30, 0x10, 0x00, 0x01, 't'}, 0, 0, 0, "", "", 0},
  };
  for (auto& c : cases) {
    uint8_t dup = 0, ret = 0;
    int32_t qos = -1, plen = -1;
    uint16_t id = 0;
    mqtt_string topic;
    const uint8_t* payload = nullptr;
    int ok = mqtt_deserialize_publish(&dup, &qos, &ret, &id, &topic, &payload, &plen, c.p.data(),
                                      static_cast<int32_t>(c.p.size()));
    ASSERT_EQ(ok, c.ok) << c.name;
    if (!ok) continue;
    EXPECT_EQ(qos, c.qos) << c.name;
    EXPECT_EQ(ret, c.retained) << c.name;
    // A QoS 0 publish carries no packet id, so there is nothing to compare.
    if (c.qos) {
      EXPECT_EQ(id, c.id) << c.name;
    }
    // The topic comes back in counted form, so it is built from data and length, not from text.
    EXPECT_EQ(std::string(topic.data, static_cast<size_t>(topic.length)), c.topic) << c.name;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload), static_cast<size_t>(plen)), c.payload)
        << c.name;
  }
}

TEST(MqttCodec, ReadAckKeepsItsType) {
  bytes p = {0x62, 0x02, 0x12, 0x34};
  // dup starts at 1 to prove that it is overwritten: the low bits of 0x62 are 0010, and dup is bit
  // 3.
  uint8_t type = 0, dup = 1;
  uint16_t id = 0;
  ASSERT_EQ(mqtt_deserialize_ack(&type, &dup, &id, p.data(), 4), 1);
  EXPECT_EQ(type, MQTT_PUBREL);
  EXPECT_EQ(dup, 0);
  EXPECT_EQ(id, 0x1234);
  bytes shortp = {0x40, 0x01, 0x00};
  EXPECT_EQ(mqtt_deserialize_ack(&type, &dup, &id, shortp.data(), 3), 0);
}

TEST(MqttCodec, TopicFilters) {
  struct Case {
    const char* filter;
    const char* name;
    bool match;
  } cases[] = {
      {"a/+", "a/b", true},   {"a/+", "a/", false}, {"a/+", "a/b/c", false}, {"a/#", "a/b/c", true},
      {"a/#", "a", false},    {"#", "x", true},     {"#", "/x", false},      {"+/b", "/b", false},
      {"a/b", "a/bc", false}, {"a/b", "a/b", true}, {"+/+", "x/y", true},    {"a/+/c", "a/bb/c", true},
  };
  for (auto& c : cases) {
    mqtt_string n;
    // The name is passed in counted form, as mqtt_deserialize_publish delivers it, while the
    // filter is a terminated string.
    n.length = static_cast<int32_t>(std::strlen(c.name));
    n.data = c.name;
    EXPECT_EQ(mqtt_topic_matches(c.filter, &n), c.match) << c.filter << " " << c.name;
  }
  mqtt_string n;
  // Only "a/b" belongs to the topic. The comparison must stop at the length and ignore the 'c'
  // that follows in memory.
  n.length = 3;
  n.data = "a/bc";
  EXPECT_TRUE(mqtt_topic_equals(&n, "a/b"));
  EXPECT_FALSE(mqtt_topic_equals(&n, "a/bc"));
}

}  // namespace
