// The OPC UA client of the stack: it speaks over a connection that its owner has attached
// (it opens no socket itself), opens a SecurityPolicy None channel and renews it, creates and
// activates a session, runs subscriptions with a Publish loop that acknowledges, writes values
// with a status, and closes session and channel politely. Not locked inside: one thread at a
// time per client (the owner's lock); callbacks run inside the call that received the data.
#pragma once

#include <string>

#include "opcua/stack/ua_connection.h"
#include "opcua/stack/ua_server.h"
#include "opcua/stack/ua_types.h"

struct UA_Client;

struct UA_ClientConfig {
  UA_UInt32 timeout;                // ms, each synchronous service call
  UA_UInt32 secureChannelLifeTime;  // ms, requested token lifetime
  UA_ConnectionConfig localConnectionConfig;
  UA_Double requestedSessionTimeout;  // ms
  UA_UInt32 maxPublishRequests;       // kept outstanding at most
  UA_Logger logger;
};
extern const UA_ClientConfig UA_ClientConfig_default;  // 5000, 600000, {0,65535,65535,0,0}, 1200000, 10

enum UA_ClientState {
  UA_CLIENTSTATE_DISCONNECTED = 0,
  UA_CLIENTSTATE_CONNECTED = 1,
  UA_CLIENTSTATE_SECURECHANNEL = 2,
  UA_CLIENTSTATE_SESSION = 3,
};

struct UA_ResponseHeader {
  UA_DateTime timestamp;
  UA_UInt32 requestHandle;
  UA_StatusCode serviceResult;
};
struct UA_RequestHeader {
  UA_UInt32 requestHandle;
  UA_UInt32 timeoutHint;
};

UA_Client* UA_Client_new(UA_ClientConfig config);
void UA_Client_delete(UA_Client* client);
UA_ClientState UA_Client_getState(UA_Client* client);
// The connection record inside the client, which a network layer fills and attaches.
UA_Connection* UA_Client_getConnection(UA_Client* client);

// Connects over the attached connection: Hello, OpenSecureChannel, then (as asked)
// GetEndpoints and CreateSession/ActivateSession. The URL is not used: Hello, GetEndpoints and
// CreateSession carry an empty endpoint URL. A failure closes the client.
UA_StatusCode UA_Client_connectAttached(UA_Client* client, UA_Boolean getEndpoints, UA_Boolean createSession);
UA_StatusCode UA_Client_connect(UA_Client* client, const char* endpointUrl);
UA_StatusCode UA_Client_connect_username(UA_Client* client, const char* endpointUrl, const char* username,
                                         const char* password);
// CloseSession (deleting its subscriptions) and CloseSecureChannel while the transport is up,
// then the connection's close operation; subscriptions removed; state disconnected.
UA_StatusCode UA_Client_close(UA_Client* client);
#define UA_Client_disconnect UA_Client_close

// One asynchronous step: renews the channel when due, keeps Publish requests outstanding,
// receives for at most timeout ms and dispatches notifications to the callbacks.
UA_StatusCode UA_Client_runAsync(UA_Client* client, UA_UInt16 timeout);

// Subscriptions.
struct UA_CreateSubscriptionRequest {
  UA_RequestHeader requestHeader;
  UA_Double requestedPublishingInterval;
  UA_UInt32 requestedLifetimeCount;
  UA_UInt32 requestedMaxKeepAliveCount;
  UA_UInt32 maxNotificationsPerPublish;
  UA_Boolean publishingEnabled;
  UA_Byte priority;
};
UA_CreateSubscriptionRequest UA_CreateSubscriptionRequest_default(void);  // 500 ms, 10000, 10, 0, on, 0
struct UA_CreateSubscriptionResponse {
  UA_ResponseHeader responseHeader;
  UA_UInt32 subscriptionId;
  UA_Double revisedPublishingInterval;
  UA_UInt32 revisedLifetimeCount;
  UA_UInt32 revisedMaxKeepAliveCount;
};
typedef void (*UA_Client_StatusChangeNotificationCallback)(UA_Client* client, UA_UInt32 subId,
                                                           void* subContext, UA_StatusCode status);
typedef void (*UA_Client_DeleteSubscriptionCallback)(UA_Client* client, UA_UInt32 subId, void* subContext);
UA_CreateSubscriptionResponse UA_Client_Subscriptions_create(
    UA_Client* client, const UA_CreateSubscriptionRequest request, void* subscriptionContext,
    UA_Client_StatusChangeNotificationCallback statusChangeCallback,
    UA_Client_DeleteSubscriptionCallback deleteCallback);
UA_StatusCode UA_Client_Subscriptions_deleteSingle(UA_Client* client, UA_UInt32 subscriptionId);

struct UA_MonitoringParameters {
  UA_UInt32 clientHandle;
  UA_Double samplingInterval;
  UA_UInt32 queueSize;
  UA_Boolean discardOldest;
};
struct UA_MonitoredItemCreateRequest {
  UA_ReadValueId itemToMonitor;
  UA_MonitoringMode monitoringMode;
  UA_MonitoringParameters requestedParameters;
};
// Value attribute, Reporting, 250 ms, queue 1, discard oldest. Shares nodeId (no copy).
UA_MonitoredItemCreateRequest UA_MonitoredItemCreateRequest_default(UA_NodeId nodeId);
struct UA_MonitoredItemCreateResult {
  UA_StatusCode statusCode;
  UA_UInt32 monitoredItemId;
  UA_Double revisedSamplingInterval;
  UA_UInt32 revisedQueueSize;
};
typedef void (*UA_Client_DataChangeNotificationCallback)(UA_Client* client, UA_UInt32 subId, void* subContext,
                                                         UA_UInt32 monId, void* monContext,
                                                         UA_DataValue* value);
typedef void (*UA_Client_DeleteMonitoredItemCallback)(UA_Client* client, UA_UInt32 subId, void* subContext,
                                                      UA_UInt32 monId, void* monContext);
UA_MonitoredItemCreateResult UA_Client_MonitoredItems_createDataChange(
    UA_Client* client, const UA_UInt32 subscriptionId, const UA_TimestampsToReturn timestampsToReturn,
    const UA_MonitoredItemCreateRequest item, void* context,
    UA_Client_DataChangeNotificationCallback callback, UA_Client_DeleteMonitoredItemCallback deleteCallback);

// Write.
struct UA_WriteRequest {
  UA_RequestHeader requestHeader;
  size_t nodesToWriteSize;
  UA_WriteValue* nodesToWrite;
};
struct UA_WriteResponse {
  UA_ResponseHeader responseHeader;
  size_t resultsSize;
  UA_StatusCode* results;
};
UA_WriteResponse UA_Client_Service_write(UA_Client* client, const UA_WriteRequest request);
void UA_WriteResponse_clear(UA_WriteResponse* response);
#define UA_WriteResponse_deleteMembers UA_WriteResponse_clear

// Read of a value attribute (status of the value when it is bad).
UA_StatusCode UA_Client_readValueAttribute(UA_Client* client, const UA_NodeId nodeId, UA_Variant* out);
// Write of a value attribute with a status code (sent only when it is not Good); the value is
// not copied and stays the caller's. The write's result, or the request's when it failed.
UA_StatusCode UA_Client_writeValueStatus(UA_Client* client, const UA_NodeId* node, const UA_Variant* value,
                                         UA_StatusCode status);
