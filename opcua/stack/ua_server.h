// The OPC UA server of the stack: configuration, address space (a minimal namespace 0 built in
// code plus the objects and variables added at run time), secure channels, sessions, the
// attribute, view, subscription and monitored item services, and the pluggable network layer
// that hands it connections and bytes. A UA_Server is not locked inside: every call on one
// server (iterate, processBinaryMessage, read, write, add) comes from one thread at a time,
// under its owner's lock.
#pragma once

#include <string>
#include <vector>

#include "opcua/stack/ua_connection.h"
#include "opcua/stack/ua_types.h"

struct UA_Server;

enum UA_NodeClass : UA_UInt32 {
  UA_NODECLASS_UNSPECIFIED = 0,
  UA_NODECLASS_OBJECT = 1,
  UA_NODECLASS_VARIABLE = 2,
  UA_NODECLASS_METHOD = 4,
  UA_NODECLASS_OBJECTTYPE = 8,
  UA_NODECLASS_VARIABLETYPE = 16,
  UA_NODECLASS_REFERENCETYPE = 32,
  UA_NODECLASS_DATATYPE = 64,
  UA_NODECLASS_VIEW = 128,
};

struct UA_ObjectAttributes {
  UA_LocalizedText displayName;
  UA_LocalizedText description;
  UA_UInt32 writeMask;
  UA_Byte eventNotifier;
};
extern const UA_ObjectAttributes UA_ObjectAttributes_default;

struct UA_VariableAttributes {
  UA_LocalizedText displayName;
  UA_LocalizedText description;
  UA_UInt32 writeMask;
  UA_Variant value;
  UA_NodeId dataType;
  UA_Int32 valueRank;
  UA_Byte accessLevel;  // what clients may do; the user access level follows it
  UA_Double minimumSamplingInterval;
  UA_Boolean historizing;
};
extern const UA_VariableAttributes UA_VariableAttributes_default;

// The server's network layer: the stack calls start once, listen in every iteration (the layer
// then hands received bytes to UA_Server_processBinaryMessage), stop at shutdown and
// deleteMembers when the configuration is deleted.
struct UA_ServerNetworkLayer {
  void* handle;
  UA_String discoveryUrl;
  UA_StatusCode (*start)(UA_ServerNetworkLayer* nl, const UA_String* customHostname);
  UA_StatusCode (*listen)(UA_ServerNetworkLayer* nl, UA_Server* server, UA_UInt16 timeout);
  void (*stop)(UA_ServerNetworkLayer* nl, UA_Server* server);
  void (*deleteMembers)(UA_ServerNetworkLayer* nl);
};

// Log levels of the logger callback.
enum UA_LogLevel {
  UA_LOGLEVEL_DEBUG = 1,
  UA_LOGLEVEL_INFO = 2,
  UA_LOGLEVEL_WARNING = 3,
  UA_LOGLEVEL_ERROR = 4
};
struct UA_Logger {
  void (*log)(void* context, UA_LogLevel level, const char* text);
  void* context;
};

// One accepted user name and password; the password is wiped when the entry goes.
struct UA_UsernamePasswordLogin {
  std::string username;
  std::string password;
  UA_UsernamePasswordLogin(std::string u, std::string p) : username(std::move(u)), password(std::move(p)) {}
  UA_UsernamePasswordLogin(const UA_UsernamePasswordLogin& o) = default;
  ~UA_UsernamePasswordLogin();
};

// An identity token policy of an endpoint: its policy id, its token type (0 anonymous, 1 user
// name) and the security policy a user name's password travels under.
struct UA_UserTokenPolicy {
  std::string policyId;
  UA_UInt32 tokenType = 0;
  std::string securityPolicyUri;
};

// An endpoint the server advertises; its URL and the server's description are filled in when
// a client asks.
struct UA_EndpointDescription {
  UA_UInt32 securityMode = UA_MESSAGESECURITYMODE_NONE;
  std::string securityPolicyUri;
  std::string transportProfileUri;
  std::string serverCertificate;
  std::vector<UA_UserTokenPolicy> userIdentityTokens;
};

struct UA_ServerConfig {
  UA_Logger logger{nullptr, nullptr};
  std::string customHostname;

  // Application description and build information.
  std::string applicationUri = "urn:unconfigured:application";
  std::string productUri = "urn:morvanecore:uastack";
  std::string applicationName = "open62541-based OPC UA Application";
  std::string applicationLocale = "en";
  std::string manufacturerName = "morvanecore";
  std::string productName = "morvanecore OPC UA server";
  std::string softwareVersion = "1.2.1";
  std::string buildNumber = "1";

  // Limits. The retransmission queue, publish queue, sessions, channels and messages are
  // always bounded; 0 is never "unlimited".
  UA_UInt32 maxSecureChannels = 40;
  UA_UInt32 maxSecurityTokenLifetime = 600000;  // ms
  UA_UInt32 maxSessions = 100;
  UA_Double maxSessionTimeout = 3600000;  // ms
  UA_Double publishingIntervalMin = 100, publishingIntervalMax = 3600000;
  UA_UInt32 lifeTimeCountMin = 3, lifeTimeCountMax = 15000;
  UA_UInt32 keepAliveCountMin = 1, keepAliveCountMax = 100;
  UA_UInt32 maxNotificationsPerPublish = 1000;
  UA_UInt32 maxRetransmissionQueueSize = 100;
  UA_UInt32 maxPublishRequestsPerSession = 16;
  UA_UInt32 maxSubscriptionsPerSession = 100;
  UA_UInt32 maxMonitoredItemsPerSubscription = 1000;
  UA_Double samplingIntervalMin = 50, samplingIntervalMax = 86400000;
  UA_UInt32 queueSizeMin = 1, queueSizeMax = 100;
  UA_UInt32 maxContinuationPointsPerSession = 10;
  UA_UInt32 maxMessageSize = 16u << 20;  // both directions, bytes
  // Memory of unfinished messages: a channel without an activated session holds at most the
  // first, all channels together at most the second; a chunk beyond either closes its channel.
  UA_UInt32 maxUnfinishedWithoutSession = 64u << 10;
  size_t maxUnfinishedTotal = size_t(64) << 20;
  UA_UInt32 maxChunkCount = 5000;
  UA_UInt32 maxReferencesPerBrowse = 10000;
  UA_UInt32 maxOperationsPerRequest = 10000;  // nodes of one Read, Write, Browse, items of one call ...

  // Access control: anonymous sessions and user names with passwords.
  bool allowAnonymous = true;
  std::vector<UA_UsernamePasswordLogin> logins;

  std::vector<UA_ServerNetworkLayer> networkLayers;
  std::vector<UA_EndpointDescription> endpoints;
};

// The default configuration: application, limits, anonymous access, no network layer and no
// endpoint (add them with the calls below).
UA_ServerConfig* UA_ServerConfig_new_base(void);
// Adds the SecurityPolicy None endpoint, advertising the anonymous and user-name token
// policies ("open62541-anonymous-policy", "open62541-username-policy").
UA_StatusCode UA_ServerConfig_addEndpointNone(UA_ServerConfig* config, const UA_ByteString* certificate);
// Deletes the configuration and its network layers (deleteMembers of each).
void UA_ServerConfig_delete(UA_ServerConfig* config);

UA_Server* UA_Server_new(const UA_ServerConfig* config);  // the configuration must outlive it
void UA_Server_delete(UA_Server* server);
UA_StatusCode UA_Server_run_startup(UA_Server* server);
// One step: timed work (publishing, sampling, time-outs), then each network layer's listen.
// Returns the ms until the next timed work is due.
UA_UInt16 UA_Server_run_iterate(UA_Server* server, UA_Boolean waitInternal);
UA_StatusCode UA_Server_run_shutdown(UA_Server* server);
const UA_ServerConfig* UA_Server_getConfig(UA_Server* server);

// Bytes received on a connection: chunks are taken out, messages assembled and served; what
// is not complete waits in the connection for the next call.
void UA_Server_processBinaryMessage(UA_Server* server, UA_Connection* connection,
                                    const UA_ByteString* message);
// Ends every session bound to the connection's secure channel.
void UA_Server_removeChannelSessions(UA_Server* server, UA_Connection* connection);
// Detaches and ends the connection's secure channel (with its sessions) and frees the
// connection through its free operation.
void UA_Server_removeConnection(UA_Server* server, UA_Connection* connection);

// Administrative access (no session, no access level checks; the type is still checked).
UA_DataValue UA_Server_read(UA_Server* server, const UA_ReadValueId* item, UA_TimestampsToReturn timestamps);
UA_StatusCode UA_Server_write(UA_Server* server, const UA_WriteValue* value);
// The value attribute of a node with its status code: the value (moved to the caller, who
// releases it) and the status; BadUnexpectedError when the node has no value.
UA_StatusCode UA_Server_readValueStatus(UA_Server* server, const UA_NodeId* node, UA_Variant* value,
                                        UA_StatusCode* status);
UA_StatusCode UA_Server_readNodeClass(UA_Server* server, const UA_NodeId nodeId, UA_NodeClass* out);
UA_StatusCode UA_Server_addObjectNode(UA_Server* server, const UA_NodeId requestedNewNodeId,
                                      const UA_NodeId parentNodeId, const UA_NodeId referenceTypeId,
                                      const UA_QualifiedName browseName, const UA_NodeId typeDefinition,
                                      const UA_ObjectAttributes attr, void* nodeContext,
                                      UA_NodeId* outNewNodeId);
UA_StatusCode UA_Server_addVariableNode(UA_Server* server, const UA_NodeId requestedNewNodeId,
                                        const UA_NodeId parentNodeId, const UA_NodeId referenceTypeId,
                                        const UA_QualifiedName browseName, const UA_NodeId typeDefinition,
                                        const UA_VariableAttributes attr, void* nodeContext,
                                        UA_NodeId* outNewNodeId);

// Bytes of unfinished and assembled messages the server has freed since the last call (the
// owner may then hand the allocator's free memory back to the system).
size_t UA_Server_takeReleasedMemory(UA_Server* server);

// For tests and diagnostics.
size_t UA_Server_sessionCount(UA_Server* server);
size_t UA_Server_channelCount(UA_Server* server);
