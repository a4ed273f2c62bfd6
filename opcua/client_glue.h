// OPC UA clients of the project: one opcua_client per client block, with one opcua_item per
// read item block, a TCP connection on the socket layer (reconnected 5000 ms after each loss),
// a UA_Client made each time that connection comes up, and a thread client_opcua_thread that
// connects, runs the client and subscribes the items. Entered by the start-up and stop threads,
// the ExSys task threads (read_item, write_item, status) and SockThrEvnt (the socket callback,
// which only records the event). opcua_client_mutex guards the list, the records and every
// UA_Client; it is taken before mutexSocket. Item values, session state and the values handed
// over by write items have their own leaf lock, so that a block never waits for the network.
#pragma once

#include <cstdint>

#include "opcua/stack/ua_client.h"
#include "platform/thread.h"

struct opcua_client;
struct sock_connection;
struct sock_event;

extern handle_cell opcua_client_mutex;

void opcua_client_list_init();
opcua_client* opcua_client_create(uint16_t port, const char* host, uint8_t anonymous, const char* user_name,
                                  const char* password);
// Index of the new item, or -1. Only before opcua_client_start.
int32_t opcua_client_add_item(opcua_client* c, const char* node_id, uint32_t ua_type, uint32_t interval_ms);
void opcua_client_start(opcua_client* c);
uint32_t client_opcua_thread(void* ctx);
void opcua_client_on_socket_event(sock_connection* conn, sock_event* ev);
void opcua_client_subscribe_items(opcua_client* c);
void opcua_client_on_data_change(UA_Client* client, uint32_t sub_id, void* sub_ctx, uint32_t mon_id,
                                 void* mon_ctx, UA_DataValue* value);
void opcua_client_close_session(opcua_client* c);

// Length of the value copied (0 before the first value), or -1 (no such item, buffer too small,
// stopping).
int32_t opcua_client_read_item(opcua_client* c, uint32_t index, uint32_t* ua_type, void* buffer,
                               uint32_t buffer_size, uint32_t* status);
// Hands the value to the client thread, which sends the newest value of each node; without a
// session the value is dropped (the client block writes its items again after a connect).
void opcua_client_write_item(opcua_client* c, const char* node_id, int32_t ua_type, const void* value,
                             UA_StatusCode status);
// 1 while a session exists, else 0; *connect_count = the number of successful connects.
int opcua_client_status(opcua_client* c, uint32_t* connect_count);

void opcua_client_delete(opcua_client* c);
void opcua_client_delete_all();
uint32_t opcua_client_count();
