// One MQTT session with one broker over one connection of the socket layer: connect, subscribe,
// publish, disconnect and the receive cycle that reads packets and acts on them. Entered by the
// socket event thread, MQTTTask, ExSys task threads and the stopping thread; every operation
// runs under the re-entrant mutMQTTSock (public ones take it, inner ones expect it held), which
// also guards the module's shared send and read buffers. Bytes that arrived ahead of a whole
// packet are kept in the session and completed by later reads.
#pragma once

#include <cstdint>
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
    mqtt_client* client; // the session that received it
};
using mqtt_message_handler = void (*)(mqtt_message_data* md);

struct mqtt_handler_entry {
    const char* filter; // the caller's text, not a copy
    mqtt_message_handler handler;
};

// The largest packet the read buffer grows to; a larger one is skipped, the session kept.
constexpr int32_t mqtt_max_packet = 1 << 20;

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
    std::vector<uint8_t> inbox; // bytes of packets not yet complete
    uint32_t skip = 0;          // bytes of an oversized packet still to be dropped
    uint32_t dropped = 0;       // oversized packets dropped (diagnostics)
};

struct mqtt_connack_results {
    uint8_t return_code;
    uint8_t session_present;
};

// The module mutex (created on first use, never closed while the program runs).
handle_cell* mqtt_mutex();
struct mqtt_lock_guard {
    mqtt_lock_guard() { mutex_lock(mqtt_mutex()); }
    ~mqtt_lock_guard() { mutex_unlock(mqtt_mutex()); }
    mqtt_lock_guard(const mqtt_lock_guard&) = delete;
    mqtt_lock_guard& operator=(const mqtt_lock_guard&) = delete;
};

void mqttc_init(mqtt_client* c, mqtt_network* net, uint32_t command_timeout_ms, bytebuf* send,
                bytebuf* read);
void mqttc_deinit(mqtt_client* c);
int32_t mqttc_connect_with_results(mqtt_client* c, const mqtt_connect_options* o,
                                   mqtt_connack_results* out);
int32_t mqttc_connect(mqtt_client* c, const mqtt_connect_options* o);
// 0 granted, -1 failure or a refused filter (a refusal keeps the session).
int32_t mqttc_subscribe_with_results(mqtt_client* c, const char* filter, int32_t qos,
                                     mqtt_message_handler h, int32_t* granted);
int32_t mqttc_subscribe(mqtt_client* c, const char* filter, int32_t qos, mqtt_message_handler h);
int32_t mqttc_publish(mqtt_client* c, const char* topic, mqtt_message* m);
int32_t mqttc_disconnect(mqtt_client* c);
// Reads and handles every packet that has arrived, waiting up to ms for the first one.
int32_t mqttc_yield(mqtt_client* c, uint32_t ms);
uint32_t mqttc_is_connected(mqtt_client* c);
int32_t mqttc_set_message_handler(mqtt_client* c, const char* filter, mqtt_message_handler h);

// Inner operations: mutMQTTSock held.
void mqttc_close_session(mqtt_client* c);
int32_t mqttc_send_packet(mqtt_client* c, int32_t length, tick_timeout* timer);
int32_t mqttc_cycle(mqtt_client* c, tick_timeout* timer);
int32_t mqttc_waitfor(mqtt_client* c, int32_t packet_type, tick_timeout* timer);
// Forgets partial bytes (a new TCP connection starts a new stream).
void mqttc_reset_stream(mqtt_client* c);
