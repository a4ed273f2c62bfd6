// The session's packet reading over a stream that arrives in arbitrary pieces: the first input
// byte seeds the sizes of the pieces, the rest is what the broker sends. Whatever the split, the
// session delivers the same messages, sends the same answers and ends in the same state as when
// everything arrived in one piece; nothing reads outside its buffers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "mqtt/client.h"
#include "platform/log.h"

namespace {

struct stream_net {
  mqtt_network net;
  const uint8_t* data = nullptr;
  size_t left = 0;
  std::string written;
};

std::string* delivered = nullptr;

int32_t net_read(mqtt_network* n, uint8_t* bytes, int32_t len, uint32_t) {
  auto* s = reinterpret_cast<stream_net*>(n);
  size_t k = s->left < static_cast<size_t>(len) ? s->left : static_cast<size_t>(len);
  for (size_t i = 0; i < k; ++i) bytes[i] = s->data[i];
  s->data += k;
  s->left -= k;
  return static_cast<int32_t>(k);
}

int32_t net_write(mqtt_network* n, const uint8_t* bytes, int32_t len, uint32_t) {
  reinterpret_cast<stream_net*>(n)->written.append(reinterpret_cast<const char*>(bytes),
                                                   static_cast<size_t>(len));
  return len;
}

void on_message(mqtt_message_data* md) {
  const mqtt_string* t = md->topic_name;
  const char* td = t->text ? t->text : t->data;
  delivered->append(td, static_cast<size_t>(mqtt_strlen(*t)));
  delivered->push_back('|');
  delivered->append(reinterpret_cast<const char*>(md->message->payload), md->message->payload_len);
  delivered->push_back(static_cast<char>('0' + md->message->qos));
}

struct outcome {
  std::string delivered, written;
  uint32_t connected, dropped, skip;
  size_t inbox;
  bool operator==(const outcome& o) const {
    return delivered == o.delivered && written == o.written && connected == o.connected &&
           dropped == o.dropped && skip == o.skip && inbox == o.inbox;
  }
};

// Feeds the stream in pieces of the sizes that seed gives (0: one piece).
outcome run(const uint8_t* data, size_t size, uint8_t seed) {
  bytebuf send{}, read{};
  bytebuf_init(&send, 5);
  bytebuf_init(&read, 5);
  stream_net s;
  s.net.read = net_read;
  s.net.write = net_write;
  auto* c = new mqtt_client;
  mqttc_init(c, &s.net, 1000, &send, &read);
  c->connected = 1;
  c->waiting_connack = 1;
  mqttc_set_message_handler(c, "#", on_message);
  mqttc_set_message_handler(c, "a/+", on_message);
  outcome o{};
  delivered = &o.delivered;
  uint32_t x = seed;
  size_t at = 0;
  while (at < size) {
    size_t piece = size - at;
    if (seed) {
      x = x * 1103515245u + 12345u;
      piece = 1 + (x >> 16) % 700;
      if (piece > size - at) piece = size - at;
    }
    s.data = data + at;
    s.left = piece;
    at += piece;
    while (s.left) mqttc_yield(c, 0);
  }
  // What is still buffered after a lost session is handled by the calls that follow.
  for (size_t before = SIZE_MAX; c->inbox.size() != before;) {
    before = c->inbox.size();
    mqttc_yield(c, 0);
  }
  o.written = s.written;
  o.connected = c->connected;
  o.dropped = c->dropped;
  o.skip = c->skip;
  o.inbox = c->inbox.size();
  mqttc_deinit(c);
  delete c;
  bytebuf_free(&send);
  bytebuf_free(&read);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    log_init();
    log_set_destination("", 0, nullptr);
    log_set_level(0);
    return true;
  }();
  (void)quiet;
  if (size < 1 || size > 1 << 16) return 0;
  const outcome whole = run(data + 1, size - 1, 0);
  const outcome split = run(data + 1, size - 1, static_cast<uint8_t>(data[0] | 1));
  if (!(whole == split)) std::abort();
  return 0;
}
