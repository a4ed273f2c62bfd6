// Inside the server: the node store, sessions, subscriptions and monitored items. Shared by
// the server's source files only; the caller's lock guards all of it (see ua_server.h).
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>

#include "opcua/stack/ua_channel.h"
#include "opcua/stack/ua_server.h"

namespace ua {

struct Ref {
  NodeId type;
  NodeId target;
  bool forward = true;
};

struct Node {
  NodeId id;
  uint32_t cls = UA_NODECLASS_OBJECT;
  QualifiedName browse;
  LocalizedText display, description;
  std::vector<Ref> refs;
  // Variables and variable types.
  DataValue value;
  NodeId data_type = nid(24);
  int32_t rank = -1;
  uint8_t access = 1;
  double min_sampling = 0;
  std::function<Variant()> dynamic;  // computed on every read (current time, server status)
  // Types.
  bool is_abstract = false, symmetric = false;
  LocalizedText inverse;
  uint8_t event_notifier = 0;
};

struct MonItem {
  uint32_t id = 0, handle = 0;
  ReadValueId item;
  uint32_t mode = UA_MONITORINGMODE_REPORTING;
  uint32_t timestamps = UA_TIMESTAMPSTORETURN_BOTH;
  double sampling = 250;
  uint32_t queue_size = 1;
  bool discard_oldest = true;
  DataChangeFilter filter;
  bool has_last = false;
  DataValue last;
  std::deque<DataValue> queue;
  int64_t next_sample = 0;
};

struct Subscription {
  uint32_t id = 0;
  double interval = 500;
  uint32_t lifetime = 10000, keepalive = 10, max_notifications = 1000;
  bool enabled = true;
  uint8_t priority = 0;
  std::map<uint32_t, MonItem> items;
  uint32_t next_seq = 1;
  int64_t next_publish = 0;
  uint32_t keepalive_counter = 0, lifetime_counter = 0;
  bool late = false;
  std::deque<NotificationMessage> retransmit;
};

struct PendingPublish {
  uint32_t request = 0;
  uint32_t handle = 0;
  int64_t deadline = 0;  // 0: none
  std::vector<uint32_t> ack_results;
};

struct Session {
  NodeId id, token;
  std::string name;
  UA_SecureChannel* channel = nullptr;
  bool activated = false;
  double timeout = 0;  // ms
  int64_t last = 0;
  std::string user;
  std::map<uint32_t, std::unique_ptr<Subscription>> subs;
  std::deque<PendingPublish> publish;
  std::map<std::string, std::pair<std::vector<ReferenceDescription>, uint32_t>> continuations;
};

}  // namespace ua

struct UA_Server {
  const UA_ServerConfig* config = nullptr;
  std::unordered_map<ua::NodeId, ua::Node, ua::NodeIdHash> nodes;
  std::vector<std::unique_ptr<UA_SecureChannel>> channels;
  std::map<std::string, std::unique_ptr<ua::Session>> sessions;  // by encoded token
  uint32_t next_sub = 1, next_item = 1, next_node = 50000;
  int64_t evict_logged = -1000000;  // mono ms of the last line about a channel closed for room
  uint32_t evict_unlogged = 0;      // closed since without a line
  size_t released = 0;              // message memory freed (UA_Server_takeReleasedMemory)
  int64_t start_time = 0;           // wall clock
  bool started = false;
};

namespace ua {

inline int64_t mono_ms() { return UA_DateTime_nowMonotonic() / UA_DATETIME_MSEC; }

// Namespace 0 (ua_ns0.cpp).
void build_ns0(UA_Server* s);
void add_ref(UA_Server* s, const NodeId& from, const NodeId& type, const NodeId& to);
bool is_subtype(UA_Server* s, const NodeId& type, const NodeId& of);

// Shared by the server's parts (ua_server.cpp).
extern const char* const kAnonymousPolicy;  // the policy ids of the identity tokens we take
extern const char* const kUserNamePolicy;
void log(UA_Server* s, UA_LogLevel level, const std::string& text);
// A line about a channel or session closed to make room for a newcomer: at most one a second,
// the next one with the count of those not shown.
void log_made_room(UA_Server* s, const std::string& what);
// Printable and short: a session name chosen by the peer, as the log shows it.
std::string shown(const std::string& name);
// Bytes from the system's random source (tokens, nonces, continuation points: nothing a peer
// could guess); empty when the source gives none.
std::string random_bytes(size_t n);
NodeId random_guid(uint16_t ns);
// The key of a session in the session table: its encoded authentication token.
std::string key(const NodeId& token);

// The services, each answering one request read from r (ua_session.cpp, ua_attribute.cpp,
// ua_view.cpp); serve reads the request's type and calls its service (ua_services.cpp).
void get_endpoints(UA_Server* s, UA_SecureChannel* ch, uint32_t request, Reader& r);
void find_servers(UA_Server* s, UA_SecureChannel* ch, uint32_t request, Reader& r);
void create_session(UA_Server* s, UA_SecureChannel* ch, uint32_t request, Reader& r);
void activate_session(UA_Server* s, UA_SecureChannel* ch, uint32_t request, Reader& r);
void close_session(UA_Server* s, UA_SecureChannel* ch, uint32_t request, Reader& r);
void read_service(UA_Server* s, UA_SecureChannel* ch, uint32_t request, Reader& r);
void write_service(UA_Server* s, UA_SecureChannel* ch, uint32_t request, Reader& r);
void browse(UA_Server* s, Session& se, UA_SecureChannel* ch, uint32_t request, Reader& r);
void browse_next(UA_Server* s, Session& se, UA_SecureChannel* ch, uint32_t request, Reader& r);
void translate(UA_Server* s, UA_SecureChannel* ch, uint32_t request, Reader& r);
void register_nodes(UA_Server* s, UA_SecureChannel* ch, uint32_t request, const RequestHeader& h, Reader& r);
void unregister_nodes(UA_Server* s, UA_SecureChannel* ch, uint32_t request, const RequestHeader& h,
                      Reader& r);
void serve(UA_Server* s, UA_SecureChannel* ch, uint32_t request, const std::string& message);

// Attribute access (ua_attribute.cpp).
DataValue read_attribute(UA_Server* s, const ReadValueId& rv, uint32_t timestamps);
UA_StatusCode write_value(UA_Server* s, const WriteValue& wv, bool admin);
// Does a value of this variant fit the variable's data type and value rank?
bool type_fits(UA_Server* s, const Node& n, const Variant& v);

// Answers of the services (ua_services.cpp).
void send_response(UA_Server* s, UA_SecureChannel* ch, uint32_t request, uint32_t type_id,
                   const std::string& body);
void fault(UA_Server* s, UA_SecureChannel* ch, uint32_t request, uint32_t handle, UA_StatusCode code);

inline ResponseHeader header_for(uint32_t handle, UA_StatusCode result = UA_STATUSCODE_GOOD) {
  ResponseHeader h;
  h.timestamp = UA_DateTime_now();
  h.handle = handle;
  h.result = result;
  return h;
}

template <class T>
void respond(UA_Server* s, UA_SecureChannel* ch, uint32_t request, uint32_t type_id, const T& msg) {
  send_response(s, ch, request, type_id, encode(msg));
}

template <class V>
bool too_many(UA_Server* s, const V& v) {
  return v.size() > s->config->maxOperationsPerRequest;
}

// Reads request q from r; one that does not decode is answered with BadDecodingError (false).
template <class Q>
bool take_request(UA_Server* s, UA_SecureChannel* ch, uint32_t request, Reader& r, Q& q) {
  r(q);
  if (r.ok()) return true;
  fault(s, ch, request, q.header.handle, UA_STATUSCODE_BADDECODINGERROR);
  return false;
}

// Checks the list of operations of a request: none is answered with BadNothingToDo, more than
// the server takes in one request with BadTooManyOperations (false).
template <class V>
bool take_operations(UA_Server* s, UA_SecureChannel* ch, uint32_t request, uint32_t handle, const V& ops) {
  UA_StatusCode rc = ops.empty()        ? UA_STATUSCODE_BADNOTHINGTODO
                     : too_many(s, ops) ? UA_STATUSCODE_BADTOOMANYOPERATIONS
                                        : UA_STATUSCODE_GOOD;
  if (rc == UA_STATUSCODE_GOOD) return true;
  fault(s, ch, request, handle, rc);
  return false;
}

// Answers a list of operations with result_of(operation) for each, in their order.
template <class R, class V, class F>
void respond_results(UA_Server* s, UA_SecureChannel* ch, uint32_t request, uint32_t handle, uint32_t type_id,
                     const V& ops, F&& result_of) {
  ResultsResponse<R> resp;
  resp.header = header_for(handle);
  for (const auto& op : ops) resp.results.push_back(result_of(op));
  respond(s, ch, request, type_id, resp);
}

// Subscriptions (ua_subscription.cpp).
bool handle_subscription_service(UA_Server* s, Session& se, UA_SecureChannel* ch, uint32_t type, Reader& r,
                                 uint32_t request);
void subscriptions_iterate(UA_Server* s, Session& se, int64_t now);
void publish_late(UA_Server* s, Session& se);

}  // namespace ua
