// Every deserializer over arbitrary bytes: none reads past the bytes given, and what a
// PUBLISH yields lies inside them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mqtt/codec.h"

// Gives the same bytes to each deserializer in turn, whatever packet type they claim to be. Only
// the PUBLISH outputs are inspected, and only after a successful parse, since they start
// uninitialised.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  auto n = static_cast<int32_t>(size);
  uint8_t sp, rc, type, dup, ret;
  uint16_t id;
  int32_t qos, plen, count, granted[8];
  mqtt_string topic;
  const uint8_t* payload = nullptr;
  mqtt_deserialize_connack(&sp, &rc, data, n);
  mqtt_deserialize_ack(&type, &dup, &id, data, n);
  // The 8 is the element count of granted and must change with it.
  mqtt_deserialize_suback(&id, 8, &count, granted, data, n);
  if (mqtt_deserialize_publish(&dup, &qos, &ret, &id, &topic, &payload, &plen, data, n)) {
    auto t = reinterpret_cast<const uint8_t*>(topic.data);
    if (t < data || t + topic.length > data + size) std::abort();
    // A negative plen would slip past the upper bound check, so its sign is tested as well.
    if (payload < data || payload + plen > data + size || plen < 0) std::abort();
    mqtt_topic_matches("a/+/#", &topic);
    mqtt_topic_equals(&topic, "a/b");
  }
  int32_t v;
  mqtt_decode_length_buf(data, n, &v);
  return 0;
}
