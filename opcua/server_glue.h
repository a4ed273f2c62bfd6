// OPC UA servers of the project: one opcua_server per server block, its address space (folders
// and one variable per variable block), its thread server_opcua_thread and its listener on the
// socket layer. Entered by the start-up thread (create, add_variable, start), the stop thread
// (delete), the ExSys task threads (write_value, read_value) and the socket layer's threads
// (the direct socket callbacks). opcua_mutex guards the list, every record and every UA_Server;
// it is taken after mutexSocket, never before it (the socket callbacks take only a leaf lock).
#pragma once

#include <cstdint>

#include "opcua/stack/ua_server.h"
#include "platform/thread.h"

struct opcua_server;
struct sock_connection;
struct sock_event;

// The OPC UA mutex of the servers (created by opcua_setup; the clients have their own).
extern handle_cell opcua_mutex;

// Built-in type index of the program's UA types (0 Boolean ... 9 Float, 10 Double, 11 String).
constexpr int32_t opcua_type_string = 11;
constexpr uint32_t opcua_no_op = 0xFFFFFFFFu;  // result of reads and writes while stopping

void opcua_server_list_init();
opcua_server* opcua_server_create(uint16_t port, uint16_t max_connections, uint8_t anonymous,
                                  const char* user_name, const char* password);
UA_StatusCode opcua_server_add_variable(opcua_server* s, const char* id, const char* folder_path,
                                        const char* display_name, const char* description, int32_t ua_type,
                                        uint8_t access_level, const void* initial_value,
                                        UA_StatusCode initial_status);
void opcua_server_start(opcua_server* s);
uint32_t server_opcua_thread(void* ctx);
void opcua_server_on_accept(sock_connection* conn, sock_event* ev);
void opcua_server_on_socket_event(sock_connection* conn, sock_event* ev);

UA_StatusCode opcua_server_write_attr(UA_Server* server, const char* id, const UA_Variant* value,
                                      UA_StatusCode status);
UA_StatusCode opcua_server_write_value(UA_Server* server, const char* id, int32_t ua_type, const void* value,
                                       UA_StatusCode status);
// Copies the value (1, 2, 4 or 8 bytes; a String as its UA_String, whose characters stay
// readable until the next String read of the same server) into buffer.
UA_StatusCode opcua_server_read_value(UA_Server* server, const char* id, int32_t* ua_type, void* buffer,
                                      int32_t buffer_size, UA_StatusCode* status);
// Reads a String variable and compares it with text under the lock: 1 equal, 0 different;
// *length = the string's length (0: empty, no value or a failed read). opcua_no_op while stopping.
UA_StatusCode opcua_server_match_text(UA_Server* server, const char* id, const char* text, size_t* length,
                                      UA_StatusCode* status, int* match);

void opcua_server_delete(opcua_server* s);
void opcua_server_delete_all();

// The record's UA_Server (for the blocks), its listener state and the number of records.
UA_Server* opcua_server_ua(const opcua_server* s);
bool opcua_server_listening(opcua_server* s);
uint32_t opcua_server_count();
