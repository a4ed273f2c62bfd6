// Entry points beside the OPC UA stack that the OPC UA glue uses: a server read of a value with
// its status code, a client connect over an attached connection, a client write of a value with
// a status code, and a server configuration with one user-name login. They run under the lock
// of the server or client they are given (the glue's OPC UA mutex); nothing here logs.
#pragma once

#include <cstdint>

#include "opcua/stack/ua_client.h"
#include "opcua/stack/ua_server.h"

struct opcua_login {
  uint8_t allow_anonymous;  // 1: anonymous sessions are accepted
  UA_String user_name;
  UA_String password;
};

UA_StatusCode opcua_server_read_value_status(UA_Server* server, const UA_NodeId* node, UA_Variant* value,
                                             UA_StatusCode* status);
UA_StatusCode opcua_client_connect_attached(UA_Client* client, const char* endpoint_url, bool get_endpoints,
                                            bool create_session);
UA_StatusCode opcua_client_write_value_status(UA_Client* client, const UA_NodeId* node, const UA_Variant* value,
                                              UA_StatusCode status);
UA_ServerConfig* opcua_server_config_new(uint16_t port, const UA_ByteString* certificate, const opcua_login* login);
