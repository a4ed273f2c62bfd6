// The OPC UA network layer over the socket layer: the server network layer whose connections
// are sockets accepted by the server glue, and the client connection attached to a socket the
// client glue opened. No socket is opened or closed here: connections are dropped through
// sock_disconnect and forgotten by freeing their records. Callers hold the OPC UA mutex of the
// server or client around every call (listen runs inside UA_Server_run_iterate).
#pragma once

#include <cstdint>

#include "opcua/stack/ua_client.h"
#include "opcua/stack/ua_server.h"
#include "platform/sock.h"

// Connections that have not completed their Hello this long after their socket was accepted
// are dropped, however slowly they trickle their bytes (100 ns units, the stack's monotonic
// clock); so are connections that have not opened their secure channel this long after the
// Hello. The opening limit, when set shorter (tests), takes the place of both.
constexpr int64_t uanet_hello_limit = 100000000LL;     // 10 s
constexpr int64_t uanet_opening_limit = 1200000000LL;  // 120 s

// The login of a server: anonymous sessions accepted or not, and the one user name and password.
struct uanet_login {
  uint8_t allow_anonymous;  // 1: anonymous sessions are accepted
  UA_String user_name;
  UA_String password;
};

// A server configuration with this layer on port, the None endpoint (certificate may be
// null) and the login (null: anonymous only); the server's log lines go to the runtime's log
// (warnings and errors always, the rest at the verbose level). Null when memory ran out.
UA_ServerConfig* uanet_server_config_new(uint16_t port, const UA_ByteString* certificate,
                                         const uanet_login* login);

UA_ServerNetworkLayer uanet_server_layer_new(UA_ConnectionConfig config, uint16_t port,
                                             const UA_Logger* logger);
UA_StatusCode uanet_layer_start(UA_ServerNetworkLayer* nl, const UA_String* custom_hostname);
UA_StatusCode uanet_layer_listen(UA_ServerNetworkLayer* nl, UA_Server* server, UA_UInt16 timeout);
void uanet_layer_stop(UA_ServerNetworkLayer* nl, UA_Server* server);
void uanet_layer_delete(UA_ServerNetworkLayer* nl);
// For tests: a shorter opening limit (100 ns units).
void uanet_layer_set_opening_limit(UA_ServerNetworkLayer* nl, int64_t limit);
// Number of connections the server's first layer holds.
uint32_t uanet_layer_connection_count(UA_Server* server);

void uanet_layer_add_connection(UA_Server* server, int32_t socket, sock_connection* conn);
void uanet_server_drop_socket(UA_Server* server, sock_connection* conn);

// Connection operations (both sides).
UA_StatusCode uanet_get_send_buffer(UA_Connection* c, size_t size, UA_ByteString* buf);
void uanet_release_send_buffer(UA_Connection* c, UA_ByteString* buf);
void uanet_release_recv_buffer(UA_Connection* c, UA_ByteString* buf);
UA_StatusCode uanet_conn_write(UA_Connection* c, UA_ByteString* buf);
UA_StatusCode uanet_conn_recv(UA_Connection* c, UA_ByteString* buf, UA_UInt32 timeout);
void uanet_server_conn_close(UA_Connection* c);
void uanet_client_close(UA_Connection* c);
void uanet_conn_free(UA_Connection* c);

void uanet_client_attach_socket(UA_Client* client, int32_t socket, sock_connection* conn);
sock_connection* uanet_client_socket(UA_Client* client);
