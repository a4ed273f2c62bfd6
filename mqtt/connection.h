// MQTT sessions on the socket layer: one mqtt_connection per broker connection, the socket
// events turned into MQTT work (send CONNECT when TCP is up, read on data, report up and down
// to the owner), the transport functions, and MQTTTask, which keeps sessions alive and ends
// the exchanges whose broker did not answer in time. Nothing here waits for a broker.
// Threads: SockThrEvnt (events, holding mutexCallCB), MQTTTask, ExSys tasks (publish,
// subscribe), the start-up and stopping threads, the save task (lock probe). mutMQTTSock
// guards the list, every connection, every session and the shared buffers; it is
// taken after mutexCallCB and before mutexSocket, and released before sock_close.
#pragma once

#include <cstdint>

#include "mqtt/client.h"

struct mqtt_connection;
using mqtt_state_fn = void (*)(mqtt_connection* c);

struct mqtt_connection {
  sock_connection* connection = nullptr;
  mqtt_connect_options options;  // texts point into `texts`, owned by the record
  mqtt_network network;
  mqtt_client client;
  mqtt_state_fn state_fn = nullptr;
  void* owner = nullptr;
  std::vector<char> texts;  // the option texts copied at creation
};

// Command time-out used when the one given is 0 (no operation could ever complete).
constexpr uint32_t mqtt_default_command_timeout_ms = 5000;

int mqtt_init(int32_t priority);
int mqtt_done();
bool mqtt_started();
sock_descriptor* mqtt_broker_descriptor(uint16_t port, const char* address, sock_descriptor* out);
mqtt_connection* mqtt_create(sock_descriptor* d, sock_tls* tls, const mqtt_connect_options* o,
                             mqtt_state_fn state_fn, void* owner, uint32_t command_timeout_ms);
int mqtt_destroy(mqtt_connection* c);
int mqtt_is_connected(mqtt_connection* c);
int mqtt_publish(mqtt_connection* c, const char* topic, mqtt_message* m);
// 1 when SUBSCRIBE went out; the SUBACK installs the handler and ends it through done.
int mqtt_subscribe(mqtt_connection* c, const char* filter, int32_t qos, mqtt_message_handler h,
                   mqtt_subscribe_done_fn done = nullptr, void* ctx = nullptr);
// What MQTTTask also runs in each of its 100 ms passes, without mutMQTTSock (NULL: nothing).
void mqtt_set_pass_hook(void (*hook)());
// The connection whose session is `client` (for message handlers), NULL when not listed.
mqtt_connection* mqtt_connection_of(mqtt_client* client);
int mqtt_lock_probe(tick_timeout* t);
void mqtt_on_socket_event(sock_connection* conn, sock_event* ev);
int32_t mqtt_net_write(mqtt_network* n, const uint8_t* bytes, int32_t len, uint32_t ms);
int32_t mqtt_net_read(mqtt_network* n, uint8_t* bytes, int32_t len, uint32_t ms);
// Sizes of the shared buffers (tests).
uint32_t mqtt_send_buffer_size();
uint32_t mqtt_read_buffer_size();
