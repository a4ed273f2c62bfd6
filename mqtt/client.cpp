// The MQTT session: connect, subscribe, publish and disconnect build their packet in the shared
// send buffer and send it; the receive cycle reads whole packets from the connection (keeping a
// packet's first bytes until the rest has come) and ends the exchange each answer belongs to.
// Also the module mutex (mutMQTTSock) that every operation here runs under.
#include "mqtt/client.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/log.h"

namespace {

// Reads from the connection in one yield: 1 MB in reads of 4 KB.
constexpr int yield_max_reads = 256;

uint16_t new_id(mqtt_client* c) {
  c->next_id = (c->next_id >= 65535) ? 1 : c->next_id + 1;
  return static_cast<uint16_t>(c->next_id);
}

void arm(tick_timeout* t, uint32_t ms) {
  if (ms)
    timeout_start(ms, t);
  else
    timeout_clear(t);
}

// Length of the whole packet at the start of the inbox, 0 while its header is incomplete.
int64_t packet_total(const mqtt_client* c, int32_t* rem) {
  if (c->inbox.size() < 2) return 0;
  int32_t avail = static_cast<int32_t>(std::min<size_t>(c->inbox.size() - 1, 4));
  int32_t n = mqtt_decode_length_buf(c->inbox.data() + 1, avail, rem);
  if (n == 0) return 0;
  return 1 + n + static_cast<int64_t>(*rem);
}

void drop_bytes(std::vector<uint8_t>& v, size_t n) {
  n = std::min(n, v.size());
  v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
}

void drop_front(mqtt_client* c, size_t n) { drop_bytes(c->inbox, n); }
// "address port" of the session's broker, for its log lines.
void broker_text(const mqtt_client* c, char* out, size_t size) {
  const sock_connection* s = c->net ? c->net->sock : nullptr;
  if (!s) {
    std::snprintf(out, size, "(no connection)");
    return;
  }
  const sock_descriptor& d = s->descriptor;
  if (!d.host.empty()) {
    std::snprintf(out, size, "%s %u", d.host.c_str(), unsigned(d.port));
    return;
  }
  sock_address a;
  char addr[64] = "";
  sockaddr_text(sockaddr_remote_port(&d, d.port, &a), addr, sizeof addr);
  std::snprintf(out, size, "%s %u", addr, unsigned(d.port));
}

// Whether a fault line of the session goes out now; *unsaid: the lines left out before it.
bool fault_line_due(mqtt_client* c, uint32_t* unsaid) {
  const uint32_t now = clock_ms();
  if (c->fault_logged && clock_elapsed(now, c->fault_line_at) < mqtt_fault_line_ms) {
    ++c->faults_unsaid;
    return false;
  }
  *unsaid = c->faults_unsaid;
  c->faults_unsaid = 0;
  c->fault_logged = true;
  c->fault_line_at = now;
  return true;
}

const char* packet_name(uint8_t type) {
  switch (type) {
    case MQTT_SUBACK: return "SUBACK";
    case MQTT_PUBACK: return "PUBACK";
    case MQTT_PUBCOMP: return "PUBCOMP";
    default: return "answer";
  }
}

// One read from the network into the inbox. >0 bytes, 0 nothing arrived, <0 error.
int32_t fill(mqtt_client* c, tick_timeout* timer) {
  if (!c->net || !c->net->read) return -1;
  uint8_t chunk[4096];
  int32_t r = c->net->read(c->net, chunk, sizeof chunk, timeout_left(timer));
  if (r <= 0) return r;
  uint32_t n = static_cast<uint32_t>(r);
  c->received += n;
  uint32_t s = std::min(n, c->skip);
  c->skip -= s;
  c->inbox.insert(c->inbox.end(), chunk + s, chunk + n);
  return r;
}

// Offers the bytes the connection did not take before; false when the connection failed.
bool flush_out(mqtt_client* c) {
  if (c->out.empty()) return true;
  if (!c->net || !c->net->write) return false;
  int32_t r = c->net->write(c->net, c->out.data(), static_cast<int32_t>(c->out.size()), 0);
  if (r < 0) return false;
  if (r > 0) {
    drop_bytes(c->out, static_cast<size_t>(r));
    timeout_start(c->command_timeout, &c->out_stall);  // the broker reads: it is alive
  }
  return true;
}

// Holds a QoS 0 publish back: the newest payload of its topic. False when it cannot be held.
bool hold_publish(mqtt_client* c, const char* topic, const mqtt_message* m) {
  try {
    for (mqtt_held& h : c->held) {
      if (h.topic == topic) {
        h.payload.assign(m->payload, m->payload + m->payload_len);
        h.retained = m->retained;
        return true;
      }
    }
    if (c->held.size() >= mqtt_max_held) return false;
    c->held.push_back({topic, std::vector<uint8_t>(m->payload, m->payload + m->payload_len), m->retained});
  } catch (...) {
    return false;
  }
  return true;
}

// Sends the held publishes, oldest topic first, while the connection takes them whole.
// False when the connection failed.
bool send_held(mqtt_client* c) {
  size_t done = 0;
  bool ok = true;
  while (done < c->held.size() && c->out.empty()) {
    const mqtt_held& h = c->held[done++];
    mqtt_string t;
    t.text = h.topic.c_str();
    int32_t n = mqtt_serialize_publish(c->send_buf, 0, 0, h.retained, 0, t, h.payload.data(),
                                       static_cast<int32_t>(h.payload.size()));
    if (n <= 0) continue;  // cannot be carried: dropped, as a direct publish would be
    if (mqttc_send_packet(c, n, nullptr) != 0) {
      ok = false;
      break;
    }
  }
  c->held.erase(c->held.begin(), c->held.begin() + static_cast<std::ptrdiff_t>(done));
  return ok;
}

// Sends what waits: the bytes not taken, then the held publishes. False: the connection failed.
bool send_waiting(mqtt_client* c) { return flush_out(c) && send_held(c); }

// The answer gets a time limit of its own: the cycle that read the packet may have had none.
int32_t send_ack(mqtt_client* c, uint8_t type, uint16_t id, tick_timeout*) {
  tick_timeout own;
  timeout_start(c->command_timeout, &own);
  tick_timeout* timer = &own;
  if (!bytebuf_set(c->send_buf, nullptr, 4)) return -1;
  int32_t n = mqtt_serialize_ack(c->send_buf->data, static_cast<int32_t>(c->send_buf->capacity), type, 0, id);
  if (n <= 0) return -1;
  return mqttc_send_packet(c, n, timer);
}

// The open exchange that a packet of this type and identifier ends: the one sent with that
// identifier, else the oldest one waiting for that type (acknowledgement identifiers are not
// relied on). -1 when none waits for it.
int32_t find_pending(const mqtt_client* c, uint8_t type, uint16_t id) {
  int32_t oldest = -1;
  for (size_t i = 0; i < c->pending.size(); ++i) {
    if (c->pending[i].wanted != type) continue;
    if (c->pending[i].id == id) return static_cast<int32_t>(i);
    if (oldest < 0) oldest = static_cast<int32_t>(i);
  }
  return oldest;
}

mqtt_pending take_pending(mqtt_client* c, int32_t at) {
  mqtt_pending p = c->pending[static_cast<size_t>(at)];
  c->pending.erase(c->pending.begin() + at);
  return p;
}

void finish(mqtt_client* c, const mqtt_pending& p, int32_t result) {
  if (p.done) p.done(c, p.filter, result, p.ctx);
}

bool add_pending(mqtt_client* c, uint8_t wanted, uint16_t id, const char* filter, mqtt_message_handler h,
                 mqtt_subscribe_done_fn done, void* ctx) {
  mqtt_pending p{wanted, id, {0, 0}, filter, h, done, ctx};
  timeout_start(c->command_timeout, &p.deadline);
  try {
    c->pending.push_back(p);
  } catch (...) {
    return false;
  }
  return true;
}

// A CONNACK: the connect that waits for it ends.
void on_connack(mqtt_client* c, const uint8_t* p, int32_t len) {
  if (!c->waiting_connack) return;  // none asked for
  c->waiting_connack = 0;
  timeout_clear(&c->connack_deadline);
  uint8_t sp = 0, rc = 0;
  int32_t result = -1;
  if (mqtt_deserialize_connack(&sp, &rc, p, len) == 1) {
    result = rc;
    if (rc == 0) {
      c->connected = 1;
      c->ping_outstanding = 0;
      c->session_present = sp;
    }
  }
  if (c->on_connack) c->on_connack(c, result);
}

// A SUBACK: a granted filter gets its handler; a refused or unreadable answer installs nothing
// and keeps the session.
void on_suback(mqtt_client* c, const uint8_t* p, int32_t len) {
  uint16_t id = 0;
  int32_t count = 0, granted[1] = {0x80};
  int r = mqtt_deserialize_suback(&id, 1, &count, granted, p, len);
  int32_t at = find_pending(c, MQTT_SUBACK, r == 1 ? id : 0);
  if (at < 0) return;
  mqtt_pending pend = take_pending(c, at);
  int32_t result = -1;
  if (r == 1 && count >= 1 && granted[0] != 0x80) {
    if (mqttc_set_message_handler(c, pend.filter, pend.handler) == 0) {
      result = 0;
    } else {
      finish(c, pend, -1);
      mqttc_close_for(c, "no room for the handler of a granted subscription");
      return;
    }
  }
  finish(c, pend, result);
}

void deliver(mqtt_client* c, mqtt_message* m, mqtt_string* topic) {
  mqtt_message_data md{m, topic, c};
  // The list may change inside a handler: walk a copy.
  std::vector<mqtt_handler_entry> list = c->handlers;
  bool any = false;
  for (auto& e : list) {
    if (!e.filter || !e.handler) continue;
    if (mqtt_topic_equals(topic, e.filter) || mqtt_topic_matches(e.filter, topic)) {
      e.handler(&md);
      any = true;
    }
  }
  if (!any && c->default_handler) c->default_handler(&md);
}

}  // namespace

handle_cell* mutMQTTSock() {
  static handle_cell cell = nullptr;
  static std::once_flag once;
  std::call_once(once, [] { mutex_create(&cell); });
  return &cell;
}

void mqttc_init(mqtt_client* c, mqtt_network* net, uint32_t command_timeout_ms, bytebuf* send,
                bytebuf* read) {
  c->next_id = 1;
  c->command_timeout = command_timeout_ms;
  c->send_buf = send;
  c->read_buf = read;
  c->keep_alive = 0;
  c->ping_outstanding = 0;
  c->connected = 0;
  c->clean_session = 0;
  c->handlers.clear();
  c->default_handler = nullptr;
  c->net = net;
  timeout_clear(&c->last_sent);
  timeout_clear(&c->last_received);
  timeout_clear(&c->next_check);
  timeout_clear(&c->ping_deadline);
  c->inbox.clear();
  c->skip = 0;
  c->waiting_connack = 0;
  timeout_clear(&c->connack_deadline);
  c->pending.clear();
  c->out.clear();
  timeout_clear(&c->out_stall);
  c->held.clear();
}

void mqttc_deinit(mqtt_client* c) {
  c->handlers.clear();
  c->handlers.shrink_to_fit();
  c->inbox.clear();
  c->inbox.shrink_to_fit();
  c->pending.clear();
  c->out = {};
  c->held = {};
}

void mqttc_reset_stream(mqtt_client* c) {
  c->inbox.clear();
  c->skip = 0;
  c->out.clear();
  c->held.clear();
  c->received = 0;
}

void mqttc_close_session(mqtt_client* c) {
  c->waiting_connack = 0;
  timeout_clear(&c->connack_deadline);
  // Each caller that waits is told once, also when its callback closes the session again.
  std::vector<mqtt_pending> open;
  open.swap(c->pending);
  // What was not sent belongs to the stream that ends.
  c->out.clear();
  c->held.clear();
  if (c->connected) {
    c->ping_outstanding = 0;
    c->connected = 0;
    if (c->clean_session) c->handlers.clear();
    if (c->net && c->net->sock) sock_disconnect(c->net->sock);
  }
  for (const mqtt_pending& p : open) finish(c, p, -1);
}

void mqttc_close_for(mqtt_client* c, const char* reason_format, ...) {
  uint32_t unsaid = 0;
  if (c->connected && fault_line_due(c, &unsaid)) {
    char reason[256];
    va_list ap;
    va_start(ap, reason_format);
    std::vsnprintf(reason, sizeof reason, reason_format, ap);
    va_end(ap);
    char broker[128];
    broker_text(c, broker, sizeof broker);
    char more[64] = "";
    if (unsaid) std::snprintf(more, sizeof more, "; %u more faults since the last line", unsaid);
    log_printf("MQTT session with %s closed: %s (%llu bytes received on the connection%s)\n", broker, reason,
               static_cast<unsigned long long>(c->received), more);
  }
  mqttc_close_session(c);
}

void mqttc_check_deadlines(mqtt_client* c) {
  if (c->waiting_connack && timeout_left(&c->connack_deadline) == 0) {
    c->waiting_connack = 0;
    if (c->on_connack) c->on_connack(c, -1);
  }
  if (c->connected) {
    if (!send_waiting(c)) {
      mqttc_close_for(c, "the connection cannot be written");
      return;
    }
    if (!c->out.empty() && timeout_left(&c->out_stall) == 0) {
      mqttc_close_for(c, "the broker took no data within %u ms", c->command_timeout);
      return;
    }
  }
  for (mqtt_pending& p : c->pending) {
    if (timeout_left(&p.deadline) == 0) {
      mqttc_close_for(c, "no %s within %u ms", packet_name(p.wanted), c->command_timeout);
      return;
    }
  }
}

int32_t mqttc_send_packet(mqtt_client* c, int32_t length, tick_timeout*) {
  if (!c->net || !c->net->write || !c->send_buf || length <= 0 ||
      static_cast<uint32_t>(length) > c->send_buf->capacity)
    return -1;
  if (!flush_out(c)) return -1;
  int32_t sent = 0;
  if (c->out.empty()) {
    sent = c->net->write(c->net, c->send_buf->data, length, 0);  // one attempt, no wait
    if (sent < 0) return -1;
  }
  if (sent < length) {
    if (c->out.empty()) timeout_start(c->command_timeout, &c->out_stall);
    try {
      c->out.insert(c->out.end(), c->send_buf->data + sent, c->send_buf->data + length);
    } catch (...) {
      return -1;
    }
  }
  arm(&c->last_sent, c->keep_alive * 1000);
  return 0;
}

int32_t mqttc_cycle(mqtt_client* c, tick_timeout* timer) {
  int32_t rem = 0;
  int64_t total = 0;
  for (;;) {
    total = packet_total(c, &rem);
    if (total > mqtt_max_packet) {
      // Too large to hold: its bytes are dropped as they come, the session stays.
      uint64_t have = c->inbox.size();
      c->skip = static_cast<uint32_t>(total - static_cast<int64_t>(std::min<uint64_t>(have, total)));
      drop_front(c, static_cast<size_t>(std::min<int64_t>(total, static_cast<int64_t>(have))));
      ++c->dropped;
      uint32_t unsaid = 0;
      if (fault_line_due(c, &unsaid)) {
        if (unsaid)
          log_printf("MQTT packet of %lld bytes dropped (%u more faults since the last line)\n",
                     static_cast<long long>(total), unsaid);
        else
          log_printf("MQTT packet of %lld bytes dropped\n", static_cast<long long>(total));
      }
      continue;
    }
    if (total > 0 && c->inbox.size() >= static_cast<uint64_t>(total)) break;
    int32_t r = fill(c, timer);
    if (r < 0) {
      mqttc_close_for(c, "the connection cannot be read");
      return -1;
    }
    if (r == 0 && timeout_left(timer) == 0) return 0;
    if (r == 0) thread_sleep(1);
  }
  if (!bytebuf_set(c->read_buf, c->inbox.data(), static_cast<uint32_t>(total))) {
    drop_front(c, static_cast<size_t>(total));
    return -2;
  }
  drop_front(c, static_cast<size_t>(total));
  const uint8_t* p = c->read_buf->data;
  int32_t len = static_cast<int32_t>(total);
  arm(&c->last_received, c->keep_alive * 1000);
  uint8_t type = p[0] >> 4;
  switch (type) {
    case 0: return 0;
    case MQTT_CONNACK: on_connack(c, p, len); return type;
    case MQTT_SUBACK: on_suback(c, p, len); return type;
    case MQTT_PUBACK:
    case MQTT_PUBCOMP: {
      // Ends the publish that waits for it; the identifier is not relied on.
      uint8_t t, dup;
      uint16_t id = 0;
      int32_t at = find_pending(c, type, mqtt_deserialize_ack(&t, &dup, &id, p, len) ? id : 0);
      if (at >= 0) take_pending(c, at);
      return type;
    }
    case MQTT_UNSUBACK: return type;
    case MQTT_PUBLISH: {
      mqtt_message m;
      mqtt_string topic;
      int32_t qos = 0, plen = 0;
      const uint8_t* payload = nullptr;
      if (!mqtt_deserialize_publish(&m.dup, &qos, &m.retained, &m.id, &topic, &payload, &plen, p, len))
        return MQTT_PUBLISH;
      if (qos == 3) {
        mqttc_close_for(c, "a PUBLISH with QoS 3");
        return -1;
      }
      m.qos = static_cast<uint32_t>(qos);
      m.payload = payload;
      m.payload_len = static_cast<uint32_t>(plen);
      uint16_t id = m.id;
      deliver(c, &m, &topic);
      if (qos > 0 && send_ack(c, qos == 1 ? MQTT_PUBACK : MQTT_PUBREC, id, timer) != 0) {
        mqttc_close_for(c, "the %s could not be sent", qos == 1 ? "PUBACK" : "PUBREC");
        return -1;
      }
      return MQTT_PUBLISH;
    }
    case MQTT_PUBREC:
    case MQTT_PUBREL: {
      uint8_t t, dup;
      uint16_t id;
      if (!mqtt_deserialize_ack(&t, &dup, &id, p, len) ||
          send_ack(c, type == MQTT_PUBREC ? MQTT_PUBREL : MQTT_PUBCOMP, id, timer) != 0) {
        mqttc_close_for(c, "a %s that cannot be read or answered", type == MQTT_PUBREC ? "PUBREC" : "PUBREL");
        return -1;
      }
      return type;
    }
    case MQTT_PINGRESP:
      c->ping_outstanding = 0;
      timeout_clear(&c->ping_deadline);
      return type;
    default:  // a packet only a broker may receive
      mqttc_close_for(c, "a packet of type %u, which only a broker receives", unsigned(type));
      return type;
  }
}

int32_t mqttc_connect(mqtt_client* c, const mqtt_connect_options* o) {
  mqtt_lock_guard g;
  if (c->connected || c->waiting_connack || !o) return -1;
  tick_timeout timer;
  timeout_start(c->command_timeout, &timer);
  c->keep_alive = o->keep_alive;
  c->ping_outstanding = 0;
  c->clean_session = o->clean_session;
  arm(&c->last_received, c->keep_alive * 1000);
  timeout_clear(&c->next_check);
  timeout_clear(&c->ping_deadline);
  int32_t n = mqtt_serialize_connect(c->send_buf, o);
  if (n <= 0 || mqttc_send_packet(c, n, &timer) != 0) return -1;
  c->waiting_connack = 1;
  timeout_start(c->command_timeout, &c->connack_deadline);
  return 0;
}

int32_t mqttc_set_message_handler(mqtt_client* c, const char* filter, mqtt_message_handler h) {
  if (!filter) return -1;
  mqtt_lock_guard g;
  for (size_t i = 0; i < c->handlers.size(); ++i) {
    if (c->handlers[i].filter && std::strcmp(c->handlers[i].filter, filter) == 0) {
      if (!h) {
        c->handlers.erase(c->handlers.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        c->handlers[i].handler = h;
        c->handlers[i].filter = filter;
      }
      return 0;
    }
  }
  if (!h) return -1;
  try {
    c->handlers.push_back({filter, h});
  } catch (...) {
    return -1;
  }
  return 0;
}

int32_t mqttc_subscribe(mqtt_client* c, const char* filter, int32_t qos, mqtt_message_handler h,
                        mqtt_subscribe_done_fn done, void* ctx) {
  mqtt_lock_guard g;
  if (!c->connected || !filter) return -1;
  tick_timeout timer;
  timeout_start(c->command_timeout, &timer);
  uint16_t id = new_id(c);
  mqtt_string f;
  f.text = filter;
  int32_t q[1] = {qos};
  int32_t n = mqtt_serialize_subscribe(c->send_buf, 0, id, 1, &f, q);
  if (n <= 0) return -1;  // a filter the wire cannot carry: nothing was sent
  if (mqttc_send_packet(c, n, &timer) != 0 || !add_pending(c, MQTT_SUBACK, id, filter, h, done, ctx)) {
    mqttc_close_for(c, "the SUBSCRIBE could not be sent");
    return -1;
  }
  return 0;
}

int32_t mqttc_publish(mqtt_client* c, const char* topic, mqtt_message* m) {
  mqtt_lock_guard g;
  if (!c->connected || !topic || !m) return -1;
  if (!send_waiting(c)) {
    mqttc_close_for(c, "the connection cannot be written");
    return -1;
  }
  // The connection is full: the value waits, as the newest of its topic.
  if (m->qos == 0 && !c->out.empty()) return hold_publish(c, topic, m) ? 0 : -1;
  tick_timeout timer;
  timeout_start(c->command_timeout, &timer);
  if (m->qos == 1 || m->qos == 2) m->id = new_id(c);
  mqtt_string t;
  t.text = topic;
  int32_t n = mqtt_serialize_publish(c->send_buf, 0, static_cast<int32_t>(m->qos), m->retained, m->id, t,
                                     m->payload, static_cast<int32_t>(m->payload_len));
  if (n <= 0) return -1;  // too large for the wire: nothing was sent, the session stays
  if (mqttc_send_packet(c, n, &timer) != 0) {
    mqttc_close_for(c, "the PUBLISH could not be sent");
    return -1;
  }
  if (m->qos == 0) return 0;
  // QoS 2: the cycle answers the broker's PUBREC with PUBREL; PUBCOMP ends the exchange.
  if (!add_pending(c, m->qos == 1 ? MQTT_PUBACK : MQTT_PUBCOMP, m->id, nullptr, nullptr, nullptr, nullptr)) {
    mqttc_close_for(c, "no room to wait for the %s", m->qos == 1 ? "PUBACK" : "PUBCOMP");
    return -1;
  }
  return 0;
}

int32_t mqttc_disconnect(mqtt_client* c) {
  int32_t r = -1;
  {
    mqtt_lock_guard g;
    tick_timeout timer;
    timeout_start(c->command_timeout, &timer);
    if (bytebuf_set(c->send_buf, nullptr, 2)) {
      int32_t n = mqtt_serialize_disconnect(c->send_buf->data, static_cast<int32_t>(c->send_buf->capacity));
      if (n > 0) r = mqttc_send_packet(c, n, &timer);
    }
  }
  // The broker gets a moment to take the DISCONNECT before the connection drops.
  if (r == 0) thread_sleep(100);
  mqtt_lock_guard g;
  mqttc_close_session(c);
  return r;
}

int32_t mqttc_yield(mqtt_client* c, uint32_t ms) {
  mqtt_lock_guard g;
  tick_timeout timer;
  timeout_start(ms, &timer);
  int32_t r = mqttc_cycle(c, &timer);
  // Every whole packet already read is handled in the same call, also what follows a packet
  // that yields 0 (type 0) or could not be held (-2); a lost session (-1) ends it. Reading
  // more from the connection stops after a bound, so that a broker that floods does not keep
  // the caller for ever: the socket layer offers the rest again.
  for (int reads = 1; r != -1;) {
    int32_t rem = 0;
    const int64_t total = packet_total(c, &rem);
    const bool whole = total > 0 && c->inbox.size() >= static_cast<uint64_t>(total);
    if (!whole && (r <= 0 || ++reads > yield_max_reads)) break;
    tick_timeout none{0, 0};
    r = mqttc_cycle(c, &none);
  }
  return r;
}

uint32_t mqttc_is_connected(mqtt_client* c) {
  mqtt_lock_guard g;
  return c->connected;
}
