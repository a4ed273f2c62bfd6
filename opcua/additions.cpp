// Entry points beside the OPC UA stack: reads and writes with status, connect over an attached
// connection, and the server configuration with a login.
#include "opcua/additions.h"

#include <new>

#include "opcua/net.h"
#include "platform/log.h"

namespace {

// The server's own lines go to the runtime's log: warnings and errors (a client's channel
// closed to make room for another, which the server rate-limits) whatever the log level, the
// rest (sessions made and closed) at the verbose level.
void server_log(void*, UA_LogLevel level, const char* text) {
  if (level >= UA_LOGLEVEL_WARNING || log_is_verbose()) log_printf("%s\n", text);
}

}  // namespace

// The return code tells whether there is a value: BADUNEXPECTEDERROR comes back both when the read
// yields none and when the value carries that very status, and *value is then untouched. After any
// other return, even a bad status, *value is filled and the caller must clear it.
UA_StatusCode opcua_server_read_value_status(UA_Server* server, const UA_NodeId* node, UA_Variant* value,
                                             UA_StatusCode* status) {
  UA_ReadValueId rv{};
  rv.nodeId = *node;
  rv.attributeId = UA_ATTRIBUTEID_VALUE;
  UA_DataValue dv = UA_Server_read(server, &rv, UA_TIMESTAMPSTORETURN_NEITHER);
  UA_StatusCode st = dv.hasStatus ? dv.status : UA_STATUSCODE_GOOD;
  if (!dv.hasValue || UA_Variant_isEmpty(&dv.value)) {
    if (status) *status = UA_STATUSCODE_BADUNEXPECTEDERROR;
    UA_DataValue_clear(&dv);
    return UA_STATUSCODE_BADUNEXPECTEDERROR;
  }
  if (status) *status = st;
  if (st == UA_STATUSCODE_BADUNEXPECTEDERROR) {
    UA_DataValue_clear(&dv);
    return UA_STATUSCODE_BADUNEXPECTEDERROR;
  }
  *value = dv.value;  // moves: the caller releases it
  // Emptying dv.value first keeps the clear below from freeing the data that *value now owns.
  UA_Variant_init(&dv.value);
  UA_DataValue_clear(&dv);
  return st;
}

UA_StatusCode opcua_client_connect_attached(UA_Client* client, const char* endpoint_url, bool get_endpoints,
                                            bool create_session) {
  (void)endpoint_url;  // the connection is attached; Hello and the requests carry no URL
  return UA_Client_connectAttached(client, get_endpoints, create_session);
}

// A null value gives BADTYPEMISMATCH, one of the two codes after which send_writes keeps the
// session. The request only borrows from node, value and wv, so just the response is cleared.
UA_StatusCode opcua_client_write_value_status(UA_Client* client, const UA_NodeId* node, const UA_Variant* value,
                                              UA_StatusCode status) {
  if (!value) return UA_STATUSCODE_BADTYPEMISMATCH;
  UA_WriteValue wv{};
  wv.nodeId = *node;
  wv.attributeId = UA_ATTRIBUTEID_VALUE;
  wv.value.value = *value;  // not copied: the caller keeps it
  wv.value.hasValue = true;
  wv.value.status = status;
  wv.value.hasStatus = status != UA_STATUSCODE_GOOD;
  UA_WriteRequest req{};
  req.nodesToWrite = &wv;
  req.nodesToWriteSize = 1;
  UA_WriteResponse resp = UA_Client_Service_write(client, req);
  UA_StatusCode rc = resp.responseHeader.serviceResult;
  // A good service result covers the call as a whole; the outcome for the single node is in
  // results[0].
  if (rc == UA_STATUSCODE_GOOD) rc = resp.resultsSize == 1 ? resp.results[0] : UA_STATUSCODE_BADUNEXPECTEDERROR;
  UA_WriteResponse_clear(&resp);
  return rc;
}

UA_ServerConfig* opcua_server_config_new(uint16_t port, const UA_ByteString* certificate, const opcua_login* login) {
  UA_ServerConfig* config = UA_ServerConfig_new_base();
  if (!config) return nullptr;
  config->logger = UA_Logger{server_log, nullptr};
  try {
    if (login) {
      config->allowAnonymous = login->allow_anonymous != 0;
      config->logins.emplace_back(ua::from_c(login->user_name), ua::from_c(login->password));
    } else {
      config->allowAnonymous = true;
      config->logins.emplace_back("", "");
    }
    UA_ServerNetworkLayer nl = uanet_server_layer_new(UA_ConnectionConfig{0, 65535, 65535, 0, 0}, port, &config->logger);
    if (!nl.handle) {
      UA_ServerConfig_delete(config);
      return nullptr;
    }
    config->networkLayers.push_back(nl);
    if (UA_ServerConfig_addEndpointNone(config, certificate) != UA_STATUSCODE_GOOD) {
      UA_ServerConfig_delete(config);
      return nullptr;
    }
  } catch (const std::bad_alloc&) {
    UA_ServerConfig_delete(config);
    return nullptr;
  }
  return config;
}
