// MQTT sessions on the socket layer: the module's connection list, the socket events turned into
// session work, the transport functions a session reads and writes through, MQTTTask's
// keep-alive and deadline passes, and the lock probe of the save task.
#include "mqtt/connection.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "platform/log.h"

namespace {

// State common to the sessions of the module. The list and the two buffers are used under
// mutMQTTSock; started, stop and pass_hook are atomic because they are also read or set without
// it.
struct module_state {
  std::atomic<bool> started{false};
  std::vector<mqtt_connection*> list;
  thread_handle task = nullptr;
  std::atomic<bool> stop{false};
  bytebuf send{};
  bytebuf read{};
  std::atomic<void (*)()> pass_hook{nullptr};
};
// Built on the first call, so it is ready whichever function of the module is called first.
module_state& mod() {
  static module_state m;
  return m;
}

void reset_buffers() {
  module_state& m = mod();
  bytebuf_free(&m.send);
  bytebuf_free(&m.read);
  bytebuf_init(&m.send, 5);
  bytebuf_init(&m.read, 5);
}

// Expects mutMQTTSock held. Only addresses are compared and c is not read, so a pointer to a
// record already deleted can be asked about.
bool listed(const mqtt_connection* c) {
  auto& l = mod().list;
  return c && std::find(l.begin(), l.end(), c) != l.end();
}

// Copies one option text into the record's own storage; the pointers are set afterwards.
void keep_text(std::vector<char>& texts, std::vector<size_t>& at, const mqtt_string& s, bool present) {
  // Offsets are kept instead of pointers because a later insert may move the storage. SIZE_MAX
  // marks an absent text, while an empty one still gets its terminator. Client id "ab" and two
  // empty will texts give offsets 0, 3 and 4.
  if (!present) {
    at.push_back(SIZE_MAX);
    return;
  }
  at.push_back(texts.size());
  int32_t n = mqtt_strlen(s);
  const char* d = s.text ? s.text : s.data;
  if (n > 0) texts.insert(texts.end(), d, d + n);
  texts.push_back(0);
}

// An absent text becomes an mqtt_string with neither form set, so mqtt_string_present stays false
// for it and CONNECT leaves out its flag. Call it only when texts has its final size.
void point(mqtt_string& s, const std::vector<char>& texts, size_t at) {
  s = mqtt_string{};
  if (at == SIZE_MAX) return;
  s.text = texts.data() + at;
}

void keep_alive_pass() {
  mqtt_lock_guard g;
  for (mqtt_connection* conn : mod().list) {
    mqtt_client* c = &conn->client;
    // Runs before the connected test, because a session still waiting for its CONNACK has a
    // deadline too.
    mqttc_check_deadlines(c);
    uint32_t k = c->keep_alive;
    if (!c->connected || k == 0) continue;
    if (c->ping_outstanding && timeout_expired(&c->ping_deadline) == 1) {
      mqttc_close_for(c, "no PINGRESP within %u s", k);
      continue;
    }
    if (timeout_left(&c->next_check) > 0) continue;
    // With k = 60 this is 40000 ms. No ping is due while both timers have more than that left; if
    // either direction has been quiet for longer, one is sent.
    uint32_t third = 2 * k * 1000 / 3;
    if (timeout_left(&c->last_sent) > third && timeout_left(&c->last_received) > third) continue;
    // mqttc_send_packet sends from the start of the session's send buffer, so the PINGREQ has to
    // be built there.
    if (!bytebuf_set(c->send_buf, nullptr, 2)) continue;
    int32_t n = mqtt_serialize_pingreq(c->send_buf->data, static_cast<int32_t>(c->send_buf->capacity));
    if (n <= 0) continue;
    tick_timeout timer;
    timeout_start(c->command_timeout, &timer);
    if (mqttc_send_packet(c, n, &timer) != 0) {
      mqttc_close_for(c, "the PINGREQ could not be sent");
      continue;
    }
    // Started for the first unanswered PINGREQ only. Repeated pings would otherwise keep pushing
    // the deadline back and a silent broker would never be noticed.
    if (!c->ping_outstanding) timeout_start(k * 1000, &c->ping_deadline);
    c->ping_outstanding = 1;
    // With k = 60, 20 s pass before the session is looked at again, so a quiet one is not pinged
    // at every pass.
    timeout_start(k * 1000 / 3, &c->next_check);
  }
}

uint32_t mqtt_task_body(void*) {
  module_state& m = mod();
  while (!m.stop.load()) {
    if (sys_stop_event && event_wait(&sys_stop_event, 100)) break;
    if (!sys_stop_event) thread_sleep(100);
    // Asked again after the wait, so a stop set meanwhile does not start another pass.
    if (m.stop.load()) break;
    keep_alive_pass();
    // Called after keep_alive_pass has released mutMQTTSock, and read once so that a hook cleared
    // in between is not called as null.
    if (auto hook = m.pass_hook.load()) hook();
  }
  return 0;
}

// The end of a connect: an accepted session is reported to the owner; a refused or unanswered
// one drops its connection, which the socket layer makes again 5 s later.
void on_connack(mqtt_client* client, int32_t result) {
  mqtt_connection* c = mqtt_connection_of(client);
  if (!c) return;
  if (result == 0) {
    if (c->state_fn) c->state_fn(c);
    return;
  }
  if (c->network.sock) sock_disconnect(c->network.sock);
  // Without a socket the transport functions return -1 and data events are ignored until the next
  // connected event sets it again.
  c->network.sock = nullptr;
}

// A connection already taken out of the list (no event, task or MQTTTask reaches it): its
// session ends with DISCONNECT when connected, then the record and its socket go. Called
// without mutMQTTSock, which the 100 ms after the DISCONNECT are not spent under.
void finish_connection(mqtt_connection* c) {
  if (mqttc_is_connected(&c->client)) mqttc_disconnect(&c->client);
  sock_connection* s;
  {
    mqtt_lock_guard g;
    mqttc_deinit(&c->client);
    // The socket is noted before the record goes, because sock_close runs after the delete and
    // outside the mutex.
    s = c->connection;
    delete c;
  }
  sock_close(s);
}

}  // namespace

int mqtt_init(int32_t priority) {
  mqtt_lock_guard g;
  module_state& m = mod();
  if (m.started) return 0;
  m.list.clear();
  // Must be cleared before the thread starts, as its loop tests stop first.
  m.stop = false;
  reset_buffers();
  m.task = thread_start("MQTTTask", 512, priority, mqtt_task_body, nullptr);
  m.started = true;
  return 1;
}

bool mqtt_started() {
  mqtt_lock_guard g;
  return mod().started;
}

int mqtt_done() {
  module_state& m = mod();
  thread_handle task;
  {
    mqtt_lock_guard g;
    if (!m.started) return 0;
    m.stop = true;
    task = m.task;
    m.task = nullptr;
  }
  // Outside the mutex, which the task itself needs to get through a pass in progress.
  thread_close(task);
  for (;;) {
    mqtt_connection* c;
    {
      // One record is taken out per turn under the mutex and finished without it, so the wait
      // after each DISCONNECT does not hold up other threads.
      mqtt_lock_guard g;
      if (m.list.empty()) break;
      c = m.list.front();
      m.list.erase(m.list.begin());
    }
    finish_connection(c);
  }
  mqtt_lock_guard g;
  m.started = false;
  return 1;
}

// Takes effect from MQTTTask's next pass; null removes the hook.
void mqtt_set_pass_hook(void (*hook)()) { mod().pass_hook = hook; }

sock_descriptor* mqtt_broker_descriptor(uint16_t port, const char* address, sock_descriptor* out) {
  return sock_descriptor_auto(SOCK_KIND_CLIENT, SOCK_ROLE_CLIENT, port, address ? address : "",
                              mqtt_on_socket_event, nullptr, out);
}

mqtt_connection* mqtt_create(sock_descriptor* d, sock_tls* tls, const mqtt_connect_options* o,
                             mqtt_state_fn state_fn, void* owner, uint32_t command_timeout_ms) {
  if (!d || !o) return nullptr;
  auto* c = new (std::nothrow) mqtt_connection;
  if (!c) return nullptr;
  // A deep copy: the session sends these texts again at every reconnection.
  c->options = *o;
  // The texts are all stored first and pointed to afterwards, by position: client id, will topic,
  // will message, user name, password. Both groups of calls must keep this order.
  std::vector<size_t> at;
  keep_text(c->texts, at, o->client_id, true);
  keep_text(c->texts, at, o->will.topic, true);
  keep_text(c->texts, at, o->will.message, true);
  keep_text(c->texts, at, o->username, mqtt_string_present(o->username));
  keep_text(c->texts, at, o->password, mqtt_string_present(o->password));
  point(c->options.client_id, c->texts, at[0]);
  point(c->options.will.topic, c->texts, at[1]);
  point(c->options.will.message, c->texts, at[2]);
  point(c->options.username, c->texts, at[3]);
  point(c->options.password, c->texts, at[4]);
  c->network.sock = nullptr;
  c->network.read = mqtt_net_read;
  c->network.write = mqtt_net_write;
  c->state_fn = state_fn;
  c->owner = owner;
  // The record travels with the descriptor and is how mqtt_on_socket_event finds the session.
  d->ctx = c;
  d->callback = mqtt_on_socket_event;
  mqtt_lock_guard g;
  module_state& m = mod();
  if (command_timeout_ms == 0) {
    command_timeout_ms = mqtt_default_command_timeout_ms;
    log_printf("MQTT command time-out 0 replaced by %u ms\n", command_timeout_ms);
  }
  mqttc_init(&c->client, &c->network, command_timeout_ms, &m.send, &m.read);
  c->client.on_connack = on_connack;
  if (!m.started) {
    delete c;
    return nullptr;
  }
  // Listed before the socket is opened, because mqtt_on_socket_event drops events of a record that
  // is not in the list.
  m.list.push_back(c);
  c->connection = sock_open(d, tls);
  if (!c->connection) {
    m.list.pop_back();
    delete c;
    return nullptr;
  }
  return c;
}

int mqtt_destroy(mqtt_connection* c) {
  {
    mqtt_lock_guard g;
    // Finding and removing happen under one lock, so of two threads destroying the same connection
    // one gets 0 and only the other finishes it.
    if (!listed(c)) return 0;
    auto& l = mod().list;
    l.erase(std::find(l.begin(), l.end(), c));
  }
  finish_connection(c);
  return 1;
}

int mqtt_is_connected(mqtt_connection* c) {
  mqtt_lock_guard g;
  return listed(c) && c->client.connected ? 1 : 0;
}

int mqtt_publish(mqtt_connection* c, const char* topic, mqtt_message* msg) {
  mqtt_lock_guard g;
  if (!listed(c) || !c->client.connected) return 0;
  return mqttc_publish(&c->client, topic, msg) == 0 ? 1 : 0;
}

int mqtt_subscribe(mqtt_connection* c, const char* filter, int32_t qos, mqtt_message_handler h,
                   mqtt_subscribe_done_fn done, void* ctx) {
  mqtt_lock_guard g;
  if (!listed(c)) return 0;
  return mqttc_subscribe(&c->client, filter, qos, h, done, ctx) == 0 ? 1 : 0;
}

// Null once the record has left the list; on_connack then does nothing.
mqtt_connection* mqtt_connection_of(mqtt_client* client) {
  mqtt_lock_guard g;
  for (mqtt_connection* c : mod().list)
    if (&c->client == client) return c;
  return nullptr;
}

// Returns 1 only when the mutex could not be had within the time left in t; a null t means a
// single try without waiting. When obtained it is given back at once.
int mqtt_lock_probe(tick_timeout* t) {
  if (!mod().started) return 0;
  if (handle_wait(mutMQTTSock(), t ? timeout_left(t) : 0)) {
    mutex_unlock(mutMQTTSock());
    return 0;
  }
  if (log_is_error()) log_printf("Error: bloked \"mutMQTTSock\"\n");
  return 1;
}

void mqtt_on_socket_event(sock_connection* conn, sock_event* ev) {
  mqtt_lock_guard g;
  mqtt_connection* c = static_cast<mqtt_connection*>(conn->descriptor.ctx);
  // A late event may carry the address of a record already taken out, so this test comes before c
  // is used.
  if (!listed(c)) return;
  switch (ev->code) {
    case SOCK_EV_CONNECTED:
      // CONNECT goes out now; the CONNACK is taken by the data events (on_connack).
      c->network.sock = conn;
      sock_set_send_buffer(conn, mqtt_socket_send_buffer);
      // Left-over bytes would be read as the start of the new stream, and a session still marked
      // connected or connecting would make mqttc_connect return -1. Both are cleared before
      // CONNECT.
      mqttc_reset_stream(&c->client);
      c->client.connected = 0;
      c->client.waiting_connack = 0;
      if (mqttc_connect(&c->client, &c->options) != 0) {
        sock_disconnect(conn);
        c->network.sock = nullptr;
      }
      break;
    case SOCK_EV_DISCONNECTED:
      // The open exchanges end first, so waiting callers have their -1 before the owner hears of
      // the change.
      mqttc_close_session(&c->client);
      if (c->state_fn) c->state_fn(c);
      c->network.sock = nullptr;
      mqttc_reset_stream(&c->client);
      reset_buffers();
      break;
    case SOCK_EV_DATA:
      // No waiting here, since the mutex is held and other sessions need it.
      if (c->network.sock) mqttc_yield(&c->client, 0);
      break;
    default: break;
  }
}

// Returns the bytes taken, which may be fewer than len, and a negative value only when the
// connection is lost or the arguments are unusable. If 60 of 100 bytes go out and the next send
// would block, the result is 60. Even with ms 0 one send is tried.
int32_t mqtt_net_write(mqtt_network* n, const uint8_t* bytes, int32_t len, uint32_t ms) {
  if (!n || !n->sock || len < 0) return -1;
  tick_timeout t;
  timeout_start(ms, &t);
  int32_t done = 0;
  do {
    int32_t r = sock_send(n->sock, bytes + done, static_cast<uint32_t>(len - done), 0);
    // A send that would block fails while the connection stays: nothing more is taken now.
    if (r < 0) return sock_get_status(n->sock).connected ? done : r;
    done += r;
    if (done >= len) break;
    if (r == 0) thread_sleep(1);
  } while (timeout_left(&t) > 0);
  return done;
}

// Returns as soon as anything has arrived, often less than len; 0 means nothing came within ms.
int32_t mqtt_net_read(mqtt_network* n, uint8_t* bytes, int32_t len, uint32_t ms) {
  if (!n || !n->sock || len < 0) return -1;
  tick_timeout t;
  timeout_start(ms, &t);
  int32_t done = 0;
  do {
    int32_t r = sock_read_stream(n->sock, bytes + done, static_cast<uint32_t>(len - done), timeout_left(&t));
    if (r < 0) return r;
    done += r;
    // What has arrived is handed on at once: the session keeps partial packets itself.
    if (done > 0) break;
  } while (timeout_left(&t) > 0);
  return done;
}

// The mutex is needed because sessions resize this buffer and a disconnect resets it.
uint32_t mqtt_send_buffer_size() {
  mqtt_lock_guard g;
  return mod().send.capacity;
}
uint32_t mqtt_read_buffer_size() {
  mqtt_lock_guard g;
  return mod().read.capacity;
}
