// One MQTT session with one broker over one connection of the socket layer: connect, subscribe,
// publish, disconnect and the receive cycle that reads packets and acts on them. Entered by the
// socket event thread, MQTTTask, ExSys task threads and the stopping thread; every operation
// runs under the re-entrant mutMQTTSock (public ones take it, inner ones expect it held), which
// also guards the module's shared send and read buffers. No operation waits for the broker:
// the exchanges it answers (CONNACK, SUBACK, PUBACK, PUBCOMP) are states of the session with a
// deadline each, ended by the packets the receive cycle reads and by mqttc_check_deadlines,
// which MQTTTask calls. Bytes that arrived ahead of a whole packet are kept in the session and
// completed by later reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mqtt/codec.h"
#include "platform/sock.h"
#include "platform/thread.h"
#include "platform/time.h"

struct mqtt_network {
  sock_connection* sock = nullptr;
  int32_t (*read)(mqtt_network* n, uint8_t* bytes, int32_t len, uint32_t ms) = nullptr;
  int32_t (*write)(mqtt_network* n, const uint8_t* bytes, int32_t len, uint32_t ms) = nullptr;
};

struct mqtt_client;
struct mqtt_message_data {
  mqtt_message* message;
  mqtt_string* topic_name;
  mqtt_client* client;  // the session that received it
};
using mqtt_message_handler = void (*)(mqtt_message_data* md);

struct mqtt_handler_entry {
  const char* filter;  // the caller's text, not a copy
  mqtt_message_handler handler;
};

// The largest packet the read buffer grows to; a larger one is skipped, the session kept.
constexpr int32_t mqtt_max_packet = 1 << 20;

// The end of a connect: 0 accepted, 1 to 5 the broker's refusal, -1 no readable CONNACK within
// the command time-out. Called under mutMQTTSock in the thread that saw the end.
using mqtt_connack_fn = void (*)(mqtt_client* c, int32_t result);
// The end of a subscribe: 0 granted (the handler is installed), -1 refused, unreadable, not
// answered within the command time-out, or the session was lost meanwhile. Under mutMQTTSock.
using mqtt_subscribe_done_fn = void (*)(mqtt_client* c, const char* filter, int32_t result, void* ctx);

// A QoS 0 PUBLISH held back while the connection does not take more bytes: the newest payload
// per topic, sent once the bytes before it are out.
struct mqtt_held {
  std::string topic;
  std::vector<uint8_t> payload;
  uint8_t retained = 0;
};

// The most topics held back at once; a publish on a further topic is refused (its block keeps
// its value and tries again).
constexpr size_t mqtt_max_held = 1024;
// The send buffer asked of the connection's socket: what the kernel holds for a broker that
// reads slowly stays small, so that a PINGREQ or an acknowledgement waits seconds at most
// behind the values, never minutes.
constexpr uint32_t mqtt_socket_send_buffer = 32 * 1024;

// An exchange the session started and the broker has still to end.
struct mqtt_pending {
  uint8_t wanted;  // MQTT_SUBACK, MQTT_PUBACK or MQTT_PUBCOMP
  uint16_t id;     // the packet identifier sent
  tick_timeout deadline;
  const char* filter;  // SUBSCRIBE: the caller's text, installed with handler when granted
  mqtt_message_handler handler;
  mqtt_subscribe_done_fn done;
  void* ctx;
};

struct mqtt_client {
  uint32_t next_id = 1;
  uint32_t command_timeout = 0;
  bytebuf* send_buf = nullptr;
  bytebuf* read_buf = nullptr;
  uint32_t keep_alive = 0;
  uint8_t ping_outstanding = 0;
  uint32_t connected = 0;
  uint32_t clean_session = 0;
  std::vector<mqtt_handler_entry> handlers;
  mqtt_message_handler default_handler = nullptr;
  mqtt_network* net = nullptr;
  tick_timeout last_sent{0, 0};
  tick_timeout last_received{0, 0};
  tick_timeout next_check{0, 0};
  tick_timeout ping_deadline{0, 0};
  std::vector<uint8_t> inbox;  // bytes of packets not yet complete
  uint32_t skip = 0;           // bytes of an oversized packet still to be dropped
  uint32_t dropped = 0;        // oversized packets dropped (diagnostics)
  uint64_t received = 0;       // bytes read since the connection was made
  // The lines about faults of this session (a close with its reason, a dropped packet) come
  // at most once per mqtt_fault_line_ms; the next one counts those left out.
  uint32_t fault_line_at = 0;  // clock_ms of the last one
  bool fault_logged = false;
  uint32_t faults_unsaid = 0;
  uint8_t waiting_connack = 0;
  tick_timeout connack_deadline{0, 0};
  uint8_t session_present = 0;  // of the last accepted CONNACK
  mqtt_connack_fn on_connack = nullptr;
  std::vector<mqtt_pending> pending;  // in the order sent
  // Bytes of packets the connection has not taken yet (it was full), sent first; while there
  // are any, QoS 0 publishes wait in `held`. No byte taken for the command time-out: the
  // broker is taken for gone and the session is closed.
  std::vector<uint8_t> out;
  tick_timeout out_stall{0, 0};
  std::vector<mqtt_held> held;  // in the order first held
};

// The module mutex (created on first use, never closed while the program runs).
handle_cell* mutMQTTSock();
struct mqtt_lock_guard {
  mqtt_lock_guard() { mutex_lock(mutMQTTSock()); }
  ~mqtt_lock_guard() { mutex_unlock(mutMQTTSock()); }
  mqtt_lock_guard(const mqtt_lock_guard&) = delete;
  mqtt_lock_guard& operator=(const mqtt_lock_guard&) = delete;
};

void mqttc_init(mqtt_client* c, mqtt_network* net, uint32_t command_timeout_ms, bytebuf* send, bytebuf* read);
void mqttc_deinit(mqtt_client* c);
// Sends CONNECT: 0 sent (the CONNACK ends it through on_connack), -1 already connected, already
// connecting, or not sent.
int32_t mqttc_connect(mqtt_client* c, const mqtt_connect_options* o);
// Sends SUBSCRIBE: 0 sent (the SUBACK installs the handler and ends it through done), -1 not
// connected or not sent. A failed send closes the session.
int32_t mqttc_subscribe(mqtt_client* c, const char* filter, int32_t qos, mqtt_message_handler h,
                        mqtt_subscribe_done_fn done = nullptr, void* ctx = nullptr);
// Sends PUBLISH: 0 sent (QoS 1 and 2: the acknowledgement is awaited in the session; none
// within the command time-out closes it), -1 not connected or not sent. While the connection
// is full a QoS 0 publish is held back (its topic's newest payload replaces an older one) and
// counts as sent; it goes out when the bytes before it are out.
int32_t mqttc_publish(mqtt_client* c, const char* topic, mqtt_message* m);
// Sends DISCONNECT, waits 100 ms (without mutMQTTSock when the caller does not hold it), closes.
int32_t mqttc_disconnect(mqtt_client* c);
// Reads and handles every packet that has arrived, waiting up to ms for the first one.
int32_t mqttc_yield(mqtt_client* c, uint32_t ms);
uint32_t mqttc_is_connected(mqtt_client* c);
int32_t mqttc_set_message_handler(mqtt_client* c, const char* filter, mqtt_message_handler h);

constexpr uint32_t mqtt_fault_line_ms = 30000;

// Inner operations: mutMQTTSock held.
// Ends the session's open exchanges (each waiting caller is told -1); when connected also the
// session itself, dropping the connection.
void mqttc_close_session(mqtt_client* c);
// The same for a fault of the session: when connected, one line (rate-limited) says that the
// session with its broker was closed and why, e.g. "no SUBACK within 3000 ms".
void mqttc_close_for(mqtt_client* c, const char* reason_format, ...) __attribute__((format(printf, 2, 3)));
// Sends the packet at the start of the send buffer without waiting: what the connection does
// not take now is kept and sent first later. -1 when the connection failed.
int32_t mqttc_send_packet(mqtt_client* c, int32_t length, tick_timeout* timer);
int32_t mqttc_cycle(mqtt_client* c, tick_timeout* timer);
// Sends what waits (bytes the connection did not take, then the held publishes) and ends the
// exchanges whose deadline has passed: a connect with -1, any other by closing the session, as
// does a connection that took no byte for the command time-out.
void mqttc_check_deadlines(mqtt_client* c);
// Forgets partial bytes (a new TCP connection starts a new stream).
void mqttc_reset_stream(mqtt_client* c);
