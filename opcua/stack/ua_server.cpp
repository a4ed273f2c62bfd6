// The server: its configuration, the helpers its parts share (log, random source, the
// session table's keys), and the public calls that run it: start-up, iterations with session
// and token time-outs, and the node store's add, read and write. The services live in
// ua_session.cpp, ua_attribute.cpp, ua_view.cpp and ua_subscription.cpp (dispatched from
// ua_services.cpp); UA TCP and the secure channel in ua_server_channel.cpp.
#include <algorithm>
#include <cstring>

#include "opcua/stack/ua_server_internal.h"
#include "platform/random.h"

const UA_ObjectAttributes UA_ObjectAttributes_default = {{}, {}, 0, 0};
// Data type 24 (BaseDataType) with rank -2 makes type_fits accept scalars and arrays of whatever
// type. The access level grants reading alone, so a client's write is refused until the owner adds
// the write bit, while UA_Server_write still works.
const UA_VariableAttributes UA_VariableAttributes_default = {
    {}, {}, 0, {}, {0, UA_NODEIDTYPE_NUMERIC, {24}}, -2, UA_ACCESSLEVELMASK_READ, 0, false};

namespace ua {

const char* const kAnonymousPolicy = "open62541-anonymous-policy";
const char* const kUserNamePolicy = "open62541-username-policy";

// A configuration without a log function is allowed; the text is then dropped.
void log(UA_Server* s, UA_LogLevel level, const std::string& text) {
  if (s->config->logger.log) s->config->logger.log(s->config->logger.context, level, text.c_str());
}

// Bytes from the system's random source (tokens, nonces, continuation points, channel ids:
// nothing a peer could guess); empty when the source gives none.
std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && !sys_random_bytes(out.data(), uint32_t(n))) out.clear();
  return out;
}

NodeId random_guid(uint16_t ns) { return NodeId{ns, 4, 0, random_bytes(16)}; }

// The encoded token is the key of the session map, so namespace, kind and identifier all take part
// in the comparison. Each lookup has to build its key here to find what create_session stored.
std::string key(const NodeId& token) { return encode(token); }

// Printable and short: a session name chosen by the peer, as the log shows it.
std::string shown(const std::string& name) {
  std::string out;
  for (char ch : name.substr(0, 64)) out += ch >= 0x20 && ch < 0x7F && ch != '"' ? ch : '?';
  return out;
}

// A line about a channel or session closed to make room for a newcomer: at most one a second,
// the next one with the count of those not shown.
void log_made_room(UA_Server* s, const std::string& what) {
  const int64_t now = mono_ms();
  if (now - s->evict_logged < 1000) {
    ++s->evict_unlogged;
    return;
  }
  std::string line = "OPC UA server: " + what;
  if (s->evict_unlogged) line += " (" + std::to_string(s->evict_unlogged) + " more not shown)";
  log(s, UA_LOGLEVEL_WARNING, line);
  s->evict_logged = now;
  s->evict_unlogged = 0;
}
}  // namespace ua

// ---- public calls -------------------------------------------------------------------------------

UA_ServerConfig* UA_ServerConfig_new_base(void) { return new (std::nothrow) UA_ServerConfig(); }

UA_UsernamePasswordLogin::~UA_UsernamePasswordLogin() { ua::wipe(password); }

UA_StatusCode UA_ServerConfig_addEndpointNone(UA_ServerConfig* config, const UA_ByteString* certificate) {
  UA_EndpointDescription e;
  e.securityMode = UA_MESSAGESECURITYMODE_NONE;
  e.securityPolicyUri = ua::kPolicyNone;
  e.transportProfileUri = ua::kTransportBinary;
  if (certificate) e.serverCertificate = ua::from_c(*certificate);
  e.userIdentityTokens = {{ua::kAnonymousPolicy, 0, {}}, {ua::kUserNamePolicy, 1, ua::kPolicyNone}};
  config->endpoints.push_back(std::move(e));
  return UA_STATUSCODE_GOOD;
}

void UA_ServerConfig_delete(UA_ServerConfig* config) {
  if (!config) return;
  for (UA_ServerNetworkLayer& nl : config->networkLayers) {
    // The layer's own cleanup runs first, while its record is still intact; the discovery URL is
    // freed here afterwards.
    if (nl.deleteMembers) nl.deleteMembers(&nl);
    UA_String_clear(&nl.discoveryUrl);
  }
  delete config;
}

UA_Server* UA_Server_new(const UA_ServerConfig* config) {
  if (!config) return nullptr;
  auto* s = new (std::nothrow) UA_Server();
  if (!s) return nullptr;
  s->config = config;
  s->start_time = UA_DateTime_now();
  ua::build_ns0(s);
  return s;
}

void UA_Server_delete(UA_Server* server) { delete server; }

const UA_ServerConfig* UA_Server_getConfig(UA_Server* server) { return server->config; }

// Starts each layer even if an earlier one failed, and returns the first error. Layers that did
// start keep running in that case, but the server is marked as started only if none failed.
UA_StatusCode UA_Server_run_startup(UA_Server* server) {
  UA_StatusCode result = UA_STATUSCODE_GOOD;
  auto* config = const_cast<UA_ServerConfig*>(server->config);
  UA_String host = ua::to_c(config->customHostname);
  for (UA_ServerNetworkLayer& nl : config->networkLayers) {
    UA_StatusCode rc = nl.start ? nl.start(&nl, &host) : UA_STATUSCODE_GOOD;
    if (rc != UA_STATUSCODE_GOOD && result == UA_STATUSCODE_GOOD) result = rc;
  }
  UA_String_clear(&host);
  server->started = result == UA_STATUSCODE_GOOD;
  return result;
}

// One round of the server: expired sessions, expired channels, due subscriptions, and then the
// network input. It has to be called again and again, since time-outs and publishing advance
// nowhere else in this loop. The result is a fixed 10.
UA_UInt16 UA_Server_run_iterate(UA_Server* server, UA_Boolean waitInternal) {
  (void)waitInternal;  // the network layers never wait
  int64_t now = ua::mono_ms();
  // Sessions that timed out.
  for (auto it = server->sessions.begin(); it != server->sessions.end();) {
    // The session goes once the pause since its last accepted request is longer than its time-out;
    // an equal pause still keeps it.
    if (now - it->second->last > int64_t(it->second->timeout)) {
      it = server->sessions.erase(it);
    } else {
      ++it;
    }
  }
  // Channels whose token ran out without a renew: close their connection.
  int64_t mono = UA_DateTime_nowMonotonic();
  for (auto& ch : server->channels) {
    // The lifetime is turned from milliseconds into 100 ns units and extended by a quarter, to
    // give a late renewal some room: a token of 600000 ms is dropped after 750000 ms. Multiplying
    // before dividing keeps the fraction.
    int64_t limit = ch->token_created + int64_t(ch->lifetime) * UA_DATETIME_MSEC * 5 / 4;
    if (ch->token && mono > limit && ch->connection && ch->connection->state != UA_CONNECTION_CLOSED)
      ch->connection->close(ch->connection);
  }
  // Runs after the removal above, so no expired session is served.
  for (auto& [k, se] : server->sessions) ua::subscriptions_iterate(server, *se, now);
  auto* config = const_cast<UA_ServerConfig*>(server->config);
  for (UA_ServerNetworkLayer& nl : config->networkLayers)
    if (nl.listen) nl.listen(&nl, server, 0);
  return 10;
}

UA_StatusCode UA_Server_run_shutdown(UA_Server* server) {
  auto* config = const_cast<UA_ServerConfig*>(server->config);
  for (UA_ServerNetworkLayer& nl : config->networkLayers)
    if (nl.stop) nl.stop(&nl, server);
  server->started = false;
  return UA_STATUSCODE_GOOD;
}

UA_DataValue UA_Server_read(UA_Server* server, const UA_ReadValueId* item, UA_TimestampsToReturn timestamps) {
  ua::ReadValueId rv;
  rv.node = ua::from_c(item->nodeId);
  rv.attribute = item->attributeId;
  rv.range = ua::from_c(item->indexRange);
  ua::DataValue dv = ua::read_attribute(server, rv, timestamps);
  UA_DataValue out;
  if (ua::to_c(dv, out) != UA_STATUSCODE_GOOD) {
    UA_DataValue_init(&out);
    out.hasStatus = true;
    out.status = UA_STATUSCODE_BADOUTOFMEMORY;
  }
  return out;
}

UA_StatusCode UA_Server_write(UA_Server* server, const UA_WriteValue* value) {
  ua::WriteValue wv;
  wv.node = ua::from_c(value->nodeId);
  wv.attribute = value->attributeId;
  wv.range = ua::from_c(value->indexRange);
  UA_StatusCode rc = ua::from_c(value->value, wv.value);
  if (rc != UA_STATUSCODE_GOOD) return rc;
  // Passing true lets the owner write variables that are read-only for clients. The type must
  // still fit, and computed values still refuse the write.
  return ua::write_value(server, wv, true);
}

UA_StatusCode UA_Server_readNodeClass(UA_Server* server, const UA_NodeId nodeId, UA_NodeClass* out) {
  auto it = server->nodes.find(ua::from_c(nodeId));
  if (it == server->nodes.end()) return UA_STATUSCODE_BADNODEIDUNKNOWN;
  *out = UA_NodeClass(it->second.cls);
  return UA_STATUSCODE_GOOD;
}

namespace {

// The attributes every added node has.
ua::Node node_of(const UA_NodeId& requested, uint32_t cls, const UA_QualifiedName& browse,
                 const UA_LocalizedText& display, const UA_LocalizedText& description) {
  ua::Node n;
  n.id = ua::from_c(requested);
  n.cls = cls;
  n.browse = ua::QualifiedName{browse.namespaceIndex, ua::from_c(browse.name)};
  n.display = ua::LocalizedText{ua::from_c(display.locale), ua::from_c(display.text)};
  n.description = ua::LocalizedText{ua::from_c(description.locale), ua::from_c(description.text)};
  return n;
}

UA_StatusCode add_node(UA_Server* s, ua::Node n, const UA_NodeId& parent, const UA_NodeId& ref_type,
                       const UA_NodeId& type_def, UA_NodeId* out) {
  if (n.id.null()) n.id = ua::nid(s->next_node++, 1);
  if (s->nodes.count(n.id)) return UA_STATUSCODE_BADNODEIDEXISTS;
  ua::NodeId p = ua::from_c(parent), rt = ua::from_c(ref_type), td = ua::from_c(type_def);
  if (!s->nodes.count(p)) return UA_STATUSCODE_BADPARENTNODEIDINVALID;
  auto r = s->nodes.find(rt);
  if (r == s->nodes.end() || r->second.cls != UA_NODECLASS_REFERENCETYPE)
    return UA_STATUSCODE_BADREFERENCETYPEIDINVALID;
  if (!td.null() && !s->nodes.count(td)) return UA_STATUSCODE_BADTYPEDEFINITIONINVALID;
  ua::NodeId id = n.id;
  s->nodes[id] = std::move(n);
  ua::add_ref(s, p, rt, id);
  if (!td.null()) ua::add_ref(s, id, ua::nid(ua::ns0::HasTypeDefinition), td);
  if (out) *out = ua::to_c(id);
  return UA_STATUSCODE_GOOD;
}

}  // namespace

UA_StatusCode UA_Server_addObjectNode(UA_Server* server, const UA_NodeId requestedNewNodeId,
                                      const UA_NodeId parentNodeId, const UA_NodeId referenceTypeId,
                                      const UA_QualifiedName browseName, const UA_NodeId typeDefinition,
                                      const UA_ObjectAttributes attr, void* nodeContext,
                                      UA_NodeId* outNewNodeId) {
  (void)nodeContext;
  ua::Node n =
      node_of(requestedNewNodeId, UA_NODECLASS_OBJECT, browseName, attr.displayName, attr.description);
  n.event_notifier = attr.eventNotifier;
  return add_node(server, std::move(n), parentNodeId, referenceTypeId, typeDefinition, outNewNodeId);
}

UA_StatusCode UA_Server_addVariableNode(UA_Server* server, const UA_NodeId requestedNewNodeId,
                                        const UA_NodeId parentNodeId, const UA_NodeId referenceTypeId,
                                        const UA_QualifiedName browseName, const UA_NodeId typeDefinition,
                                        const UA_VariableAttributes attr, void* nodeContext,
                                        UA_NodeId* outNewNodeId) {
  (void)nodeContext;
  ua::Node n =
      node_of(requestedNewNodeId, UA_NODECLASS_VARIABLE, browseName, attr.displayName, attr.description);
  n.data_type = ua::from_c(attr.dataType);
  n.rank = attr.valueRank;
  n.access = attr.accessLevel;
  n.min_sampling = attr.minimumSamplingInterval;
  UA_StatusCode rc = ua::from_c(attr.value, n.value.value);
  if (rc != UA_STATUSCODE_GOOD) return rc;
  n.value.has_value = !n.value.value.empty();
  n.value.has_src = true;
  n.value.src_ts = UA_DateTime_now();
  if (n.value.has_value && !ua::type_fits(server, n, n.value.value)) return UA_STATUSCODE_BADTYPEMISMATCH;
  return add_node(server, std::move(n), parentNodeId, referenceTypeId, typeDefinition, outNewNodeId);
}

size_t UA_Server_takeReleasedMemory(UA_Server* server) {
  const size_t n = server->released;
  server->released = 0;
  return n;
}

// Includes sessions that are created but not yet activated.
size_t UA_Server_sessionCount(UA_Server* server) { return server->sessions.size(); }
size_t UA_Server_channelCount(UA_Server* server) { return server->channels.size(); }

UA_StatusCode UA_Server_readValueStatus(UA_Server* server, const UA_NodeId* node, UA_Variant* value,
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
  UA_Variant_init(&dv.value);
  UA_DataValue_clear(&dv);
  return st;
}
