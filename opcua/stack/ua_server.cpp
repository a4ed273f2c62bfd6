// The server: configuration, node store access, UA TCP and secure channel handling, sessions,
// and the discovery, session, attribute and view services.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "opcua/stack/ua_server_internal.h"
#include "platform/random.h"

const UA_ObjectAttributes UA_ObjectAttributes_default = {{}, {}, 0, 0};
const UA_VariableAttributes UA_VariableAttributes_default = {
    {}, {}, 0, {}, {0, UA_NODEIDTYPE_NUMERIC, {24}}, -2, UA_ACCESSLEVELMASK_READ, 0, false};

namespace ua {
namespace {

constexpr const char* kAnonymousPolicy = "open62541-anonymous-policy";
constexpr const char* kUserNamePolicy = "open62541-username-policy";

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

std::string endpoint_url(UA_Server* s, const std::string& requested) {
  if (!requested.empty()) return requested;
  for (const UA_ServerNetworkLayer& nl : s->config->networkLayers)
    if (nl.discoveryUrl.length) return from_c(nl.discoveryUrl);
  return {};
}

ApplicationDescription app_description(UA_Server* s) {
  const UA_ServerConfig* c = s->config;
  ApplicationDescription a;
  a.uri = c->applicationUri;
  a.product = c->productUri;
  a.name = LocalizedText{c->applicationLocale, c->applicationName};
  a.type = 0;
  for (const UA_ServerNetworkLayer& nl : c->networkLayers)
    if (nl.discoveryUrl.length) a.discovery_urls.push_back(from_c(nl.discoveryUrl));
  return a;
}

std::vector<EndpointDescription> endpoints(UA_Server* s, const std::string& url) {
  std::vector<EndpointDescription> out = s->config->endpoints;
  for (EndpointDescription& e : out) {
    e.url = endpoint_url(s, url);
    e.server = app_description(s);
  }
  return out;
}

// ---- attribute helpers ----------------------------------------------------------------------

bool attribute_valid(uint32_t cls, uint32_t attr) {
  if (attr >= 1 && attr <= 7) return true;
  switch (cls) {
    case UA_NODECLASS_OBJECT: return attr == 12;
    case UA_NODECLASS_VARIABLE: return attr >= 13 && attr <= 20;
    case UA_NODECLASS_VARIABLETYPE: return (attr >= 13 && attr <= 16) || attr == 8;
    case UA_NODECLASS_OBJECTTYPE: case UA_NODECLASS_DATATYPE: return attr == 8;
    case UA_NODECLASS_REFERENCETYPE: return attr >= 8 && attr <= 10;
    case UA_NODECLASS_VIEW: return attr == 11 || attr == 12;
    default: return false;
  }
}

// The syntax of a numeric range: dimensions "a" or "a:b" (a < b) separated by commas.
bool range_valid(const std::string& range) {
  size_t pos = 0;
  for (;;) {
    uint64_t first = 0, second = 0;
    size_t digits = 0;
    while (pos < range.size() && range[pos] >= '0' && range[pos] <= '9' && digits < 10)
      first = first * 10 + uint64_t(range[pos++] - '0'), ++digits;
    if (digits == 0) return false;
    if (pos < range.size() && range[pos] == ':') {
      ++pos;
      digits = 0;
      while (pos < range.size() && range[pos] >= '0' && range[pos] <= '9' && digits < 10)
        second = second * 10 + uint64_t(range[pos++] - '0'), ++digits;
      if (digits == 0 || second <= first) return false;
    }
    if (pos == range.size()) return true;
    if (range[pos++] != ',') return false;
  }
}

// Does a value of this variant fit the variable's data type and value rank?
bool type_fits(UA_Server* s, const Node& n, const Variant& v) {
  if (v.empty()) return false;
  if (n.rank == -1 && v.array) return false;
  if (n.rank >= 1 && !v.array) return false;
  const NodeId& dt = n.data_type;
  if (dt.is(24)) return true;
  if (dt.ns == 0 && dt.kind == 0 && dt.num >= 1 && dt.num <= 25) return v.type == dt.num;
  if (is_subtype(s, dt, nid(29))) return v.type == kInt32;              // enumerations
  if (is_subtype(s, dt, nid(22))) return v.type == kExtensionObject;    // structures
  if (dt.is(26)) return v.type >= kSByte && v.type <= kDouble;
  if (dt.is(27)) return v.type == kSByte || v.type == kInt16 || v.type == kInt32 || v.type == kInt64;
  if (dt.is(28)) return v.type == kByte || v.type == kUInt16 || v.type == kUInt32 || v.type == kUInt64;
  return false;
}

}  // namespace

DataValue read_attribute(UA_Server* s, const ReadValueId& rv, uint32_t timestamps) {
  DataValue out;
  auto bad = [&](UA_StatusCode code) {
    DataValue d;
    d.has_status = true;
    d.status = code;
    return d;
  };
  auto it = s->nodes.find(rv.node);
  if (it == s->nodes.end()) return bad(UA_STATUSCODE_BADNODEIDUNKNOWN);
  const Node& n = it->second;
  if (!attribute_valid(n.cls, rv.attribute)) return bad(UA_STATUSCODE_BADATTRIBUTEIDINVALID);
  if (!rv.range.empty()) {
    // Ranges of array elements are not served; a range of a scalar selects nothing.
    if (!range_valid(rv.range)) return bad(UA_STATUSCODE_BADINDEXRANGEINVALID);
    const bool array = rv.attribute == 13 ? !n.dynamic && n.value.value.array : rv.attribute == 16 && n.rank >= 1;
    return bad(array ? UA_STATUSCODE_BADINDEXRANGEINVALID : UA_STATUSCODE_BADINDEXRANGENODATA);
  }
  if (!rv.encoding.name.empty() && (rv.attribute != 13 || rv.encoding.name != "Default Binary"))
    return bad(UA_STATUSCODE_BADDATAENCODINGINVALID);
  out.has_value = true;
  switch (rv.attribute) {
    case 1: out.value = scalar(kNodeId, n.id); break;
    case 2: out.value = scalar(kInt32, int32_t(n.cls)); break;
    case 3: out.value = scalar(kQualifiedName, n.browse); break;
    case 4: out.value = scalar(kLocalizedText, n.display); break;
    case 5: out.value = scalar(kLocalizedText, n.description); break;
    case 6: case 7: out.value = scalar(kUInt32, uint32_t(0)); break;
    case 8: out.value = scalar(kBoolean, n.is_abstract); break;
    case 9: out.value = scalar(kBoolean, n.symmetric); break;
    case 10: out.value = scalar(kLocalizedText, n.inverse); break;
    case 11: out.value = scalar(kBoolean, false); break;
    case 12: out.value = scalar(kByte, n.event_notifier); break;
    case 13: {
      if (n.cls == UA_NODECLASS_VARIABLE && !(n.access & UA_ACCESSLEVELMASK_READ))
        return bad(UA_STATUSCODE_BADNOTREADABLE);
      if (n.dynamic) {
        out.value = n.dynamic();
        out.has_src = true;
        out.src_ts = UA_DateTime_now();
      } else {
        out = n.value;
      }
      if (timestamps == 1 || timestamps == 3) {
        out.has_src = false;
        out.src_ts = 0;
        out.has_src_pico = false;
      }
      if (timestamps == 1 || timestamps == 2) {
        out.has_srv = true;
        out.srv_ts = UA_DateTime_now();
      } else {
        out.has_srv = false;
        out.has_srv_pico = false;
      }
      return out;
    }
    case 14: out.value = scalar(kNodeId, n.data_type); break;
    case 15: out.value = scalar(kInt32, n.rank); break;
    case 16:
      // Null for a scalar (or a rank without fixed dimensions), one 0 (length not fixed) per
      // dimension of an array.
      if (n.rank >= 1) out.value = array(kUInt32, std::vector<uint32_t>(size_t(n.rank), 0u));
      break;
    case 17: case 18: out.value = scalar(kByte, n.access); break;
    case 19: out.value = scalar(kDouble, n.min_sampling); break;
    case 20: out.value = scalar(kBoolean, false); break;
    default: return bad(UA_STATUSCODE_BADATTRIBUTEIDINVALID);
  }
  return out;
}

UA_StatusCode write_value(UA_Server* s, const WriteValue& wv, bool admin) {
  auto it = s->nodes.find(wv.node);
  if (it == s->nodes.end()) return UA_STATUSCODE_BADNODEIDUNKNOWN;
  Node& n = it->second;
  if (!attribute_valid(n.cls, wv.attribute)) return UA_STATUSCODE_BADATTRIBUTEIDINVALID;
  if (wv.attribute != 13 || n.cls != UA_NODECLASS_VARIABLE || n.dynamic)
    return UA_STATUSCODE_BADNOTWRITABLE;
  if (!admin && !(n.access & UA_ACCESSLEVELMASK_WRITE)) return UA_STATUSCODE_BADNOTWRITABLE;
  if (!wv.range.empty()) return UA_STATUSCODE_BADINDEXRANGEINVALID;
  if (!wv.value.has_value || !type_fits(s, n, wv.value.value)) return UA_STATUSCODE_BADTYPEMISMATCH;
  DataValue v = wv.value;
  if (!v.has_src) {
    v.has_src = true;
    v.src_ts = UA_DateTime_now();
  }
  v.has_srv = true;
  v.srv_ts = UA_DateTime_now();
  if (v.has_status && v.status == UA_STATUSCODE_GOOD) v.has_status = false;
  n.value = std::move(v);
  return UA_STATUSCODE_GOOD;
}

void send_response(UA_Server* s, UA_SecureChannel* ch, uint32_t request, uint32_t type_id,
                   const std::string& message) {
  (void)s;
  UA_Connection* c = ch->connection;
  if (!c || c->state == UA_CONNECTION_CLOSED) return;
  std::string framed = encode(nid(type_id)) + message;
  UA_StatusCode rc = ch->send(c, "MSG", request, framed);
  if (rc == UA_STATUSCODE_BADRESPONSETOOLARGE) {
    ResponseHeader h;
    Reader r(message);
    r(h);  // keep the request handle of the response that did not fit
    h.result = UA_STATUSCODE_BADRESPONSETOOLARGE;
    h.strings.clear();
    ch->send(c, "MSG", request, body(id::ServiceFault, ServiceFault{h}));
  }
}

void fault(UA_Server* s, UA_SecureChannel* ch, uint32_t request, uint32_t handle, UA_StatusCode code) {
  ServiceFault f;
  f.header.timestamp = UA_DateTime_now();
  f.header.handle = handle;
  f.header.result = code;
  send_response(s, ch, request, id::ServiceFault, encode(f));
}

namespace {

void remove_session(UA_Server* s, const std::string& k) {
  auto it = s->sessions.find(k);
  if (it == s->sessions.end()) return;
  log(s, UA_LOGLEVEL_INFO, "session closed");
  s->sessions.erase(it);
}

// ---- the services ---------------------------------------------------------------------------

void get_endpoints(UA_Server* s, UA_SecureChannel* ch, uint32_t request, Reader& r) {
  GetEndpointsRequest q;
  if (!take_request(s, ch, request, r, q)) return;
  GetEndpointsResponse resp;
  resp.header = header_for(q.header.handle);
  bool any = q.profiles.empty();
  for (const std::string& p : q.profiles) any = any || p == kTransportBinary;
  if (any) resp.endpoints = endpoints(s, q.url);
  respond(s, ch, request, id::GetEndpointsResp, resp);
}

void find_servers(UA_Server* s, UA_SecureChannel* ch, uint32_t request, Reader& r) {
  FindServersRequest q;
  if (!take_request(s, ch, request, r, q)) return;
  FindServersResponse resp;
  resp.header = header_for(q.header.handle);
  ApplicationDescription a = app_description(s);
  bool match = q.servers.empty() || std::find(q.servers.begin(), q.servers.end(), a.uri) != q.servers.end();
  if (match) resp.servers.push_back(a);
  respond(s, ch, request, id::FindServersResp, resp);
}

// The session table is full and a newcomer's session is made all the same: the session not
// activated that was created the longest ago goes, else the activated session whose last
// request is the oldest; the log says which.
void make_session_room(UA_Server* s) {
  const Session* victim = nullptr;
  std::string victim_key;
  for (const auto& [k, se] : s->sessions) {
    const bool better = !victim || (!se->activated && victim->activated) ||
                        (se->activated == victim->activated && se->last < victim->last);
    if (better) {
      victim = se.get();
      victim_key = k;
    }
  }
  if (!victim) return;
  const int64_t ago = mono_ms() - victim->last;
  log_made_room(s, "session table full, closed session \"" + shown(victim->name) + "\"" +
                       (victim->activated ? ", last request " + std::to_string(ago) + " ms ago"
                                          : " never activated, created " + std::to_string(ago) + " ms ago"));
  remove_session(s, victim_key);
}

void create_session(UA_Server* s, UA_SecureChannel* ch, uint32_t request, Reader& r) {
  CreateSessionRequest q;
  if (!take_request(s, ch, request, r, q)) return;
  if (s->sessions.size() >= s->config->maxSessions) make_session_room(s);
  if (s->sessions.size() >= s->config->maxSessions)
    return fault(s, ch, request, q.header.handle, UA_STATUSCODE_BADTOOMANYSESSIONS);
  auto se = std::make_unique<Session>();
  se->id = random_guid(1);
  se->token = random_guid(1);
  se->name = q.name;
  se->channel = ch;
  double t = q.timeout;
  if (!(t > 0) || t > s->config->maxSessionTimeout) t = s->config->maxSessionTimeout;
  if (t < 1000) t = 1000;
  se->timeout = t;
  se->last = mono_ms();
  CreateSessionResponse resp;
  resp.header = header_for(q.header.handle);
  resp.session = se->id;
  resp.token = se->token;
  resp.timeout = t;
  resp.nonce = random_bytes(32);
  if (se->id.str.empty() || se->token.str.empty() || resp.nonce.empty())
    return fault(s, ch, request, q.header.handle, UA_STATUSCODE_BADINTERNALERROR);
  resp.endpoints = endpoints(s, q.url);
  resp.max_request = s->config->maxMessageSize;
  s->sessions[key(se->token)] = std::move(se);
  log(s, UA_LOGLEVEL_INFO, "session created");
  respond(s, ch, request, id::CreateSessionResp, resp);
}

// Checks an identity token against the access control. The password is wiped afterwards.
UA_StatusCode check_identity(UA_Server* s, const ExtensionObject& token, std::string& user) {
  const UA_ServerConfig* c = s->config;
  if (token.enc == 0 && token.type.null()) {
    return c->allowAnonymous ? UA_STATUSCODE_GOOD : UA_STATUSCODE_BADIDENTITYTOKENINVALID;
  }
  if (token.enc != 1) return UA_STATUSCODE_BADIDENTITYTOKENINVALID;
  if (token.type.is(id::AnonymousToken)) {
    AnonymousIdentityToken t;
    if (!decode(token.body, t)) return UA_STATUSCODE_BADIDENTITYTOKENINVALID;
    return c->allowAnonymous ? UA_STATUSCODE_GOOD : UA_STATUSCODE_BADIDENTITYTOKENINVALID;
  }
  if (token.type.is(id::UserNameToken)) {
    UserNameIdentityToken t;
    bool ok = decode(token.body, t);
    UA_StatusCode rc;
    if (!ok || t.policy_id != kUserNamePolicy || !t.algorithm.empty() ||
        (t.user.empty() && t.password.empty())) {
      rc = UA_STATUSCODE_BADIDENTITYTOKENINVALID;
    } else {
      rc = UA_STATUSCODE_BADUSERACCESSDENIED;
      for (const UA_UsernamePasswordLogin& l : c->logins)
        if (l.username == t.user && l.password == t.password) rc = UA_STATUSCODE_GOOD;
      if (rc == UA_STATUSCODE_GOOD) user = t.user;
    }
    wipe(t.password);
    return rc;
  }
  return UA_STATUSCODE_BADIDENTITYTOKENINVALID;
}

void activate_session(UA_Server* s, UA_SecureChannel* ch, uint32_t request, Reader& r) {
  ActivateSessionRequest q;
  if (!take_request(s, ch, request, r, q)) return;
  auto it = s->sessions.find(key(q.header.token));
  UA_StatusCode rc = UA_STATUSCODE_GOOD;
  std::string user;
  if (it == s->sessions.end()) {
    rc = UA_STATUSCODE_BADSESSIONIDINVALID;
  } else {
    rc = check_identity(s, q.identity, user);
  }
  wipe(q.identity.body);
  std::string nonce = rc == UA_STATUSCODE_GOOD ? random_bytes(32) : std::string();
  if (rc == UA_STATUSCODE_GOOD && nonce.empty()) rc = UA_STATUSCODE_BADINTERNALERROR;
  if (rc != UA_STATUSCODE_GOOD) return fault(s, ch, request, q.header.handle, rc);
  Session& se = *it->second;
  if (se.channel != ch) se.publish.clear();  // their answers would go to the old channel
  se.channel = ch;
  se.activated = true;
  se.user = user;
  se.last = mono_ms();
  ActivateSessionResponse resp;
  resp.header = header_for(q.header.handle);
  resp.nonce = std::move(nonce);
  respond(s, ch, request, id::ActivateResp, resp);
}

void close_session(UA_Server* s, UA_SecureChannel* ch, uint32_t request, Reader& r) {
  CloseSessionRequest q;
  if (!take_request(s, ch, request, r, q)) return;
  auto it = s->sessions.find(key(q.header.token));
  if (it == s->sessions.end() || it->second->channel != ch)
    return fault(s, ch, request, q.header.handle, UA_STATUSCODE_BADSESSIONIDINVALID);
  remove_session(s, it->first);
  respond(s, ch, request, id::CloseSessionResp, CloseSessionResponse{header_for(q.header.handle)});
}

void read(UA_Server* s, UA_SecureChannel* ch, uint32_t request, Reader& r) {
  ReadRequest q;
  if (!take_request(s, ch, request, r, q)) return;
  if (q.timestamps > 3)
    return fault(s, ch, request, q.header.handle, UA_STATUSCODE_BADTIMESTAMPSTORETURNINVALID);
  if (!take_operations(s, ch, request, q.header.handle, q.nodes)) return;
  if (q.max_age < 0) return fault(s, ch, request, q.header.handle, UA_STATUSCODE_BADOUTOFRANGE);
  respond_results<DataValue>(s, ch, request, q.header.handle, id::ReadResp, q.nodes,
                             [&](const ReadValueId& rv) { return read_attribute(s, rv, q.timestamps); });
}

void write(UA_Server* s, UA_SecureChannel* ch, uint32_t request, Reader& r) {
  WriteRequest q;
  if (!take_request(s, ch, request, r, q)) return;
  if (!take_operations(s, ch, request, q.header.handle, q.nodes)) return;
  respond_results<UA_StatusCode>(s, ch, request, q.header.handle, id::WriteResp, q.nodes,
                                 [&](const WriteValue& wv) { return write_value(s, wv, false); });
}

NodeId type_definition(const Node& n) {
  for (const Ref& r : n.refs)
    if (r.forward && r.type.is(40)) return r.target;
  return NodeId{};
}

std::vector<ReferenceDescription> browse_refs(UA_Server* s, const BrowseDescription& d,
                                              UA_StatusCode& status) {
  std::vector<ReferenceDescription> out;
  status = UA_STATUSCODE_GOOD;
  auto it = s->nodes.find(d.node);
  if (it == s->nodes.end()) {
    status = UA_STATUSCODE_BADNODEIDUNKNOWN;
    return out;
  }
  if (d.direction > 2) {
    status = UA_STATUSCODE_BADBROWSEDIRECTIONINVALID;
    return out;
  }
  if (!d.reference_type.null()) {
    auto rt = s->nodes.find(d.reference_type);
    if (rt == s->nodes.end() || rt->second.cls != UA_NODECLASS_REFERENCETYPE) {
      status = UA_STATUSCODE_BADREFERENCETYPEIDINVALID;
      return out;
    }
  }
  for (const Ref& ref : it->second.refs) {
    if (d.direction == 0 && !ref.forward) continue;
    if (d.direction == 1 && ref.forward) continue;
    if (!d.reference_type.null() && ref.type != d.reference_type &&
        !(d.subtypes && is_subtype(s, ref.type, d.reference_type)))
      continue;
    auto t = s->nodes.find(ref.target);
    const Node* target = t == s->nodes.end() ? nullptr : &t->second;
    if (d.class_mask && target && !(target->cls & d.class_mask)) continue;
    ReferenceDescription rd;
    rd.node.id = ref.target;
    if (d.result_mask & 0x01) rd.reference_type = ref.type;
    rd.forward = ref.forward;
    if (target) {
      if (d.result_mask & 0x04) rd.node_class = target->cls;
      if (d.result_mask & 0x08) rd.browse_name = target->browse;
      if (d.result_mask & 0x10) rd.display_name = target->display;
      if ((d.result_mask & 0x20) &&
          (target->cls == UA_NODECLASS_OBJECT || target->cls == UA_NODECLASS_VARIABLE))
        rd.type_definition.id = type_definition(*target);
    }
    out.push_back(std::move(rd));
  }
  return out;
}

// Cuts a result to max references and keeps the rest behind a continuation point.
BrowseResult page(UA_Server* s, Session& se, std::vector<ReferenceDescription> refs, uint32_t max) {
  BrowseResult res;
  uint32_t cap = s->config->maxReferencesPerBrowse;
  if (max == 0 || max > cap) max = cap;
  if (refs.size() <= max) {
    res.references = std::move(refs);
    return res;
  }
  if (se.continuations.size() >= s->config->maxContinuationPointsPerSession) {
    res.status = UA_STATUSCODE_BADNOCONTINUATIONPOINTS;
    return res;
  }
  std::vector<ReferenceDescription> rest(std::make_move_iterator(refs.begin() + max),
                                         std::make_move_iterator(refs.end()));
  res.continuation = random_bytes(8);
  if (res.continuation.empty()) {
    res.status = UA_STATUSCODE_BADINTERNALERROR;
    return res;
  }
  refs.resize(max);
  res.references = std::move(refs);
  se.continuations[res.continuation] = {std::move(rest), max};
  return res;
}

void browse(UA_Server* s, Session& se, UA_SecureChannel* ch, uint32_t request, Reader& r) {
  BrowseRequest q;
  if (!take_request(s, ch, request, r, q)) return;
  if (!take_operations(s, ch, request, q.header.handle, q.nodes)) return;
  if (!q.view.view.null()) return fault(s, ch, request, q.header.handle, UA_STATUSCODE_BADNODEIDUNKNOWN);
  respond_results<BrowseResult>(s, ch, request, q.header.handle, id::BrowseResp, q.nodes,
                                [&](const BrowseDescription& d) {
    UA_StatusCode st;
    std::vector<ReferenceDescription> refs = browse_refs(s, d, st);
    if (st == UA_STATUSCODE_GOOD) return page(s, se, std::move(refs), q.max_refs);
    BrowseResult br;
    br.status = st;
    return br;
  });
}

void browse_next(UA_Server* s, Session& se, UA_SecureChannel* ch, uint32_t request, Reader& r) {
  BrowseNextRequest q;
  if (!take_request(s, ch, request, r, q)) return;
  if (!take_operations(s, ch, request, q.header.handle, q.points)) return;
  respond_results<BrowseResult>(s, ch, request, q.header.handle, id::BrowseNextResp, q.points,
                                [&](const std::string& cp) {
    BrowseResult br;
    auto it = se.continuations.find(cp);
    if (it == se.continuations.end()) {
      br.status = UA_STATUSCODE_BADCONTINUATIONPOINTINVALID;
    } else if (!q.release) {
      auto entry = std::move(it->second);
      se.continuations.erase(it);
      br = page(s, se, std::move(entry.first), entry.second);
    } else {
      se.continuations.erase(it);
    }
    return br;
  });
}

void translate(UA_Server* s, UA_SecureChannel* ch, uint32_t request, Reader& r) {
  TranslateRequest q;
  if (!take_request(s, ch, request, r, q)) return;
  if (!take_operations(s, ch, request, q.header.handle, q.paths)) return;
  respond_results<BrowsePathResult>(s, ch, request, q.header.handle, id::TranslateResp, q.paths,
                                    [&](const BrowsePath& p) {
    BrowsePathResult res;
    if (!s->nodes.count(p.start)) {
      res.status = UA_STATUSCODE_BADNODEIDUNKNOWN;
    } else if (p.elements.empty()) {
      res.status = UA_STATUSCODE_BADNOTHINGTODO;
    } else {
      std::vector<NodeId> cur{p.start};
      for (const RelativePathElement& e : p.elements) {
        if (e.target.name.empty()) {
          cur.clear();
          res.status = UA_STATUSCODE_BADBROWSENAMEINVALID;
          break;
        }
        std::vector<NodeId> next;
        for (const NodeId& n : cur) {
          for (const Ref& ref : s->nodes[n].refs) {
            if (ref.forward == e.inverse) continue;
            if (!e.reference_type.null() && ref.type != e.reference_type &&
                !(e.subtypes && is_subtype(s, ref.type, e.reference_type)))
              continue;
            auto t = s->nodes.find(ref.target);
            if (t != s->nodes.end() && t->second.browse.ns == e.target.ns &&
                t->second.browse.name == e.target.name)
              next.push_back(ref.target);
          }
        }
        cur = std::move(next);
        if (cur.empty()) break;
      }
      if (cur.empty() && res.status == UA_STATUSCODE_GOOD) res.status = UA_STATUSCODE_BADNOMATCH;
      for (const NodeId& n : cur) res.targets.push_back(BrowsePathTarget{ExpandedNodeId{n, {}, 0}, 0xFFFFFFFFu});
    }
    return res;
  });
}

// Everything but discovery and session establishment needs a session activated on this channel.
Session* session_for(UA_Server* s, UA_SecureChannel* ch, const RequestHeader& h, UA_StatusCode& rc) {
  auto it = s->sessions.find(key(h.token));
  if (it == s->sessions.end()) {
    rc = UA_STATUSCODE_BADSESSIONIDINVALID;
    return nullptr;
  }
  Session& se = *it->second;
  if (se.channel != ch) {
    rc = UA_STATUSCODE_BADSESSIONIDINVALID;  // not this channel's session
    return nullptr;
  }
  if (!se.activated) {
    rc = UA_STATUSCODE_BADSESSIONNOTACTIVATED;
    return nullptr;
  }
  se.last = mono_ms();
  return &se;
}

void serve(UA_Server* s, UA_SecureChannel* ch, uint32_t request, const std::string& message) {
  Reader r(message);
  NodeId type;
  r(type);
  if (!r.ok() || type.ns != 0 || type.kind != 0)
    return fault(s, ch, request, 0, UA_STATUSCODE_BADDECODINGERROR);
  switch (type.num) {
    case id::GetEndpointsReq: return get_endpoints(s, ch, request, r);
    case id::FindServersReq: return find_servers(s, ch, request, r);
    case id::CreateSessionReq: return create_session(s, ch, request, r);
    case id::ActivateReq: return activate_session(s, ch, request, r);
    case id::CloseSessionReq: return close_session(s, ch, request, r);
    default: break;
  }
  // Peek at the request header to find the session.
  Reader hr(r.here(), r.left());
  RequestHeader h;
  hr(h);
  if (!hr.ok()) return fault(s, ch, request, 0, UA_STATUSCODE_BADDECODINGERROR);
  const uint32_t known[] = {id::ReadReq, id::WriteReq, id::BrowseReq, id::BrowseNextReq,
                            id::TranslateReq, id::RegisterReq, id::UnregisterReq,
                            id::CreateSubReq, id::ModifySubReq, id::SetPubModeReq,
                            id::DeleteSubReq, id::TransferReq, id::CreateMonReq,
                            id::ModifyMonReq, id::SetMonModeReq, id::DeleteMonReq,
                            id::PublishReq, id::RepublishReq};
  if (std::find(std::begin(known), std::end(known), type.num) == std::end(known))
    return fault(s, ch, request, h.handle, UA_STATUSCODE_BADSERVICEUNSUPPORTED);
  UA_StatusCode rc = UA_STATUSCODE_GOOD;
  Session* se = session_for(s, ch, h, rc);
  if (!se) return fault(s, ch, request, h.handle, rc);
  switch (type.num) {
    case id::ReadReq: return read(s, ch, request, r);
    case id::WriteReq: return write(s, ch, request, r);
    case id::BrowseReq: return browse(s, *se, ch, request, r);
    case id::BrowseNextReq: return browse_next(s, *se, ch, request, r);
    case id::TranslateReq: return translate(s, ch, request, r);
    case id::RegisterReq: {
      NodesRequest q;
      if (!take_request(s, ch, request, r, q) || !take_operations(s, ch, request, h.handle, q.nodes)) return;
      return respond(s, ch, request, id::RegisterResp, RegisterResponse{header_for(h.handle), q.nodes});
    }
    case id::UnregisterReq: {
      NodesRequest q;
      if (!take_request(s, ch, request, r, q)) return;
      if (q.nodes.empty()) return fault(s, ch, request, h.handle, UA_STATUSCODE_BADNOTHINGTODO);
      return respond(s, ch, request, id::UnregisterResp, HeaderOnlyResponse{header_for(h.handle)});
    }
    default:
      if (!handle_subscription_service(s, *se, ch, type.num, r, request))
        fault(s, ch, request, h.handle, UA_STATUSCODE_BADSERVICEUNSUPPORTED);
  }
}

// ---- UA TCP and the secure channel -----------------------------------------------------------

void close_with_error(UA_Connection* c, UA_StatusCode code, const char* reason) {
  if (c->state != UA_CONNECTION_CLOSED) {
    send_frame(c, encode_error(code, reason));
    c->close(c);
  }
}

bool has_activated_session(UA_Server* s, const UA_SecureChannel* ch) {
  for (const auto& [k, se] : s->sessions)
    if (se->channel == ch && se->activated) return true;
  return false;
}

// Adds a chunk of a message to the channel; a chunk it refuses closes the connection. Until a
// session is activated on the channel its unfinished message holds at most a little; then the
// configured maximum applies, and all channels together stay within their common budget.
UA_SecureChannel::Add add_chunk(UA_Server* s, UA_Connection* c, UA_SecureChannel* ch, const Chunk& ck,
                                std::string& message) {
  const UA_ServerConfig* cfg = s->config;
  UA_SecureChannel::Limits limits{max_message(c->localConf.maxMessageSize), max_chunks(c->localConf.maxChunkCount), 0};
  if (!has_activated_session(s, ch)) limits.max_message = std::min(limits.max_message, cfg->maxUnfinishedWithoutSession);
  size_t others = 0;
  for (const std::unique_ptr<UA_SecureChannel>& o : s->channels)
    if (o.get() != ch) others += o->held();
  limits.room = cfg->maxUnfinishedTotal > others ? cfg->maxUnfinishedTotal - others : 0;
  UA_StatusCode err = UA_STATUSCODE_GOOD;
  const size_t before = ch->held();
  UA_SecureChannel::Add a = ch->add(ck, limits, message, err);
  if (ch->held() < before) s->released += before - ch->held();
  if (a == UA_SecureChannel::kComplete && before > 0) s->released += message.size();  // freed once served
  if (a == UA_SecureChannel::kError) close_with_error(c, err, "chunk");
  return a;
}

bool hello(UA_Server* s, UA_Connection* c, const Chunk& ck) {
  Hello h;
  if (!decode_hello(ck, h, true)) {
    close_with_error(c, UA_STATUSCODE_BADTCPMESSAGETYPEINVALID, "bad hello");
    return false;
  }
  if (h.recv < kMinBuffer || h.send < kMinBuffer) {
    close_with_error(c, UA_STATUSCODE_BADCONNECTIONREJECTED, "buffers too small");
    return false;
  }
  c->remoteConf.protocolVersion = h.version;
  c->remoteConf.recvBufferSize = h.recv;
  c->remoteConf.sendBufferSize = h.send;
  c->remoteConf.maxMessageSize = h.max_message;
  c->remoteConf.maxChunkCount = h.max_chunks;
  Hello ack;
  ack.version = 0;
  ack.recv = std::min(c->localConf.recvBufferSize ? c->localConf.recvBufferSize : 65535u, h.send);
  ack.send = std::min(c->localConf.sendBufferSize ? c->localConf.sendBufferSize : 65535u, h.recv);
  ack.max_message = max_message(std::min(c->localConf.maxMessageSize ? c->localConf.maxMessageSize : kMaxMessage,
                                         s->config->maxMessageSize));
  ack.max_chunks = max_chunks(c->localConf.maxChunkCount ? c->localConf.maxChunkCount : s->config->maxChunkCount);
  c->localConf.recvBufferSize = ack.recv;
  c->localConf.sendBufferSize = ack.send;
  c->localConf.maxMessageSize = ack.max_message;
  c->localConf.maxChunkCount = ack.max_chunks;
  if (send_frame(c, encode_ack(ack)) != UA_STATUSCODE_GOOD) return false;
  c->state = UA_CONNECTION_ESTABLISHED;
  return true;
}

void drop_channel(UA_Server* s, UA_SecureChannel* ch);

// A channel id or token from the system's random source: not 0 and not avoid; false when the
// source gives none.
bool random_id(uint32_t& out, uint32_t avoid = 0) {
  for (int i = 0; i < 16; ++i) {
    if (!sys_random_bytes(&out, sizeof out)) return false;
    if (out != 0 && out != avoid) return true;
  }
  return false;
}

bool channel_id_taken(UA_Server* s, uint32_t id) {
  for (const std::unique_ptr<UA_SecureChannel>& ch : s->channels)
    if (ch->id == id) return true;
  return false;
}

// The table is full and a newcomer is always served: the channel without an activated session
// that has been idle the longest goes, else the channel of the session whose last request is
// the oldest (a client that keeps requests coming, publish requests of a subscription
// included, is the last to go). Its connection is closed; the log says which (one line a
// second at most, with the count of those not shown).
void make_room(UA_Server* s) {
  const int64_t now = mono_ms();
  UA_SecureChannel* idle = nullptr;
  UA_SecureChannel* oldest = nullptr;
  const Session* oldest_session = nullptr;
  for (const std::unique_ptr<UA_SecureChannel>& ch : s->channels) {
    const Session* newest = nullptr;  // the channel's activated session with the latest request
    for (const auto& [k, se] : s->sessions)
      if (se->channel == ch.get() && se->activated && (!newest || se->last > newest->last)) newest = se.get();
    if (!newest) {
      if (!idle || ch->last_activity < idle->last_activity) idle = ch.get();
    } else if (!oldest_session || newest->last < oldest_session->last) {
      oldest = ch.get();
      oldest_session = newest;
    }
  }
  UA_SecureChannel* victim = idle ? idle : oldest;
  if (!victim) return;
  log_made_room(s, idle ? "channel table full, closed channel " + std::to_string(victim->id) +
                              " without a session, idle " + std::to_string(now - victim->last_activity) + " ms"
                        : "channel table full, closed channel " + std::to_string(victim->id) + " of session \"" +
                              shown(oldest_session->name) + "\", last request " +
                              std::to_string(now - oldest_session->last) + " ms ago");
  UA_Connection* vc = victim->connection;
  if (vc) {
    vc->channel = nullptr;
    close_with_error(vc, UA_STATUSCODE_BADTCPNOTENOUGHRESOURCES, "too many channels");
  }
  drop_channel(s, victim);
}

// An OpenSecureChannel. One that issues a channel comes whole in one chunk (it is small) and
// the channel exists only once it has been read; one that renews is a message of the channel.
bool open_channel(UA_Server* s, UA_Connection* c, const Chunk& ck) {
  if (ck.policy != kPolicyNone) {
    close_with_error(c, 0x80550000u /* BadSecurityPolicyRejected */, "policy");
    return false;
  }
  UA_SecureChannel* ch = c->channel;
  const bool issue = ch == nullptr;
  std::string message;
  if (issue) {
    if (ck.kind != 'F') {
      close_with_error(c, UA_STATUSCODE_BADTCPMESSAGETOOLARGE, "open request in more than one chunk");
      return false;
    }
    message.assign(reinterpret_cast<const char*>(ck.body), ck.body_len);
  } else {
    if (ck.channel != ch->id) {
      close_with_error(c, UA_STATUSCODE_BADSECURECHANNELIDINVALID, "channel id");
      return false;
    }
    UA_SecureChannel::Add a = add_chunk(s, c, ch, ck, message);
    if (a != UA_SecureChannel::kComplete) return a != UA_SecureChannel::kError;
  }
  Reader r(message);
  NodeId type;
  r(type);
  OpenRequest q;
  r(q);
  if (!r.ok() || !type.is(id::OpenReq)) {
    close_with_error(c, UA_STATUSCODE_BADDECODINGERROR, "open request");
    return false;
  }
  if (q.mode != 1) {
    close_with_error(c, 0x80540000u /* BadSecurityModeRejected */, "mode");
    return false;
  }
  if ((q.type == 0) != issue) {
    close_with_error(c, UA_STATUSCODE_BADSECURECHANNELIDINVALID, "issue or renew");
    return false;
  }
  uint32_t token = 0;
  if (!random_id(token, issue ? 0 : ch->token)) {
    close_with_error(c, UA_STATUSCODE_BADINTERNALERROR, "no random source");
    return false;
  }
  if (issue) {
    uint32_t id = 0;
    for (int i = 0; i < 8 && (id == 0 || channel_id_taken(s, id)); ++i)
      if (!random_id(id)) break;
    if (id == 0 || channel_id_taken(s, id)) {
      close_with_error(c, UA_STATUSCODE_BADINTERNALERROR, "no random source");
      return false;
    }
    if (s->channels.size() >= s->config->maxSecureChannels) make_room(s);
    if (s->channels.size() >= s->config->maxSecureChannels) {
      close_with_error(c, UA_STATUSCODE_BADTCPNOTENOUGHRESOURCES, "too many channels");
      return false;
    }
    auto fresh = std::make_unique<UA_SecureChannel>();
    fresh->connection = c;
    fresh->id = id;
    fresh->recv_seq = ck.seq;
    fresh->recv_seq_set = true;
    fresh->last_activity = mono_ms();
    ch = fresh.get();
    s->channels.push_back(std::move(fresh));
    c->channel = ch;
  } else {
    ch->prev_token = ch->token;
    ch->renew_pending = true;
  }
  ch->token = token;
  ch->token_created = UA_DateTime_nowMonotonic();
  uint32_t life = q.lifetime;
  if (life == 0 || life > s->config->maxSecurityTokenLifetime) life = s->config->maxSecurityTokenLifetime;
  if (life < 1000) life = 1000;
  ch->lifetime = life;
  OpenResponse resp;
  resp.header = header_for(q.header.handle);
  resp.token = ChannelSecurityToken{ch->id, ch->token, UA_DateTime_now(), life};
  return ch->send(c, "OPN", ck.request, body(id::OpenResp, resp)) == UA_STATUSCODE_GOOD;
}

bool message(UA_Server* s, UA_Connection* c, const Chunk& ck) {
  UA_SecureChannel* ch = c->channel;
  if (!ch || ck.channel != ch->id) {
    close_with_error(c, UA_STATUSCODE_BADSECURECHANNELIDINVALID, "channel id");
    return false;
  }
  if (ck.token == ch->token) {
    ch->renew_pending = false;
  } else if (!(ch->renew_pending && ck.token == ch->prev_token)) {
    close_with_error(c, UA_STATUSCODE_BADSECURECHANNELTOKENUNKNOWN, "token");
    return false;
  }
  std::string msg;
  UA_SecureChannel::Add a = add_chunk(s, c, ch, ck, msg);
  if (a != UA_SecureChannel::kComplete) return a != UA_SecureChannel::kError;
  if (ck.is("CLO")) {
    c->close(c);
    wipe(msg);
    return false;
  }
  serve(s, ch, ck.request, msg);
  wipe(msg);  // may hold an identity token
  return c->state != UA_CONNECTION_CLOSED;
}

bool chunk(UA_Server* s, UA_Connection* c, const uint8_t* p, size_t n) {
  if (c->state == UA_CONNECTION_CLOSED) return false;
  Chunk ck;
  if (!parse_chunk(p, n, ck)) {
    close_with_error(c, UA_STATUSCODE_BADTCPMESSAGETYPEINVALID, "chunk header");
    return false;
  }
  if (c->state == UA_CONNECTION_OPENING) {
    if (!ck.is("HEL")) {
      close_with_error(c, UA_STATUSCODE_BADTCPMESSAGETYPEINVALID, "expected hello");
      return false;
    }
    return hello(s, c, ck);
  }
  if (c->channel) c->channel->last_activity = mono_ms();
  if (ck.is("OPN")) return open_channel(s, c, ck);
  if (ck.is("MSG") || ck.is("CLO")) {
    if (!c->channel) {
      close_with_error(c, UA_STATUSCODE_BADTCPSECURECHANNELUNKNOWN, "no channel");
      return false;
    }
    return message(s, c, ck);
  }
  close_with_error(c, UA_STATUSCODE_BADTCPMESSAGETYPEINVALID, "unexpected message");
  return false;
}

void drop_channel(UA_Server* s, UA_SecureChannel* ch) {
  s->released += ch->held();
  for (auto it = s->sessions.begin(); it != s->sessions.end();) {
    if (it->second->channel == ch) {
      it = s->sessions.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = s->channels.begin(); it != s->channels.end(); ++it) {
    if (it->get() == ch) {
      s->channels.erase(it);
      break;
    }
  }
}

}  // namespace
}  // namespace ua

// ---- public calls -------------------------------------------------------------------------------

UA_ServerConfig* UA_ServerConfig_new_base(void) { return new (std::nothrow) UA_ServerConfig(); }

UA_StatusCode UA_ServerConfig_addEndpointNone(UA_ServerConfig* config, const UA_ByteString* certificate) {
  ua::EndpointDescription e;
  e.mode = 1;
  e.security_policy = ua::kPolicyNone;
  e.transport = ua::kTransportBinary;
  if (certificate) e.certificate = ua::from_c(*certificate);
  ua::UserTokenPolicy anon;
  anon.policy_id = ua::kAnonymousPolicy;
  anon.token_type = 0;
  ua::UserTokenPolicy user;
  user.policy_id = ua::kUserNamePolicy;
  user.token_type = 1;
  user.security_policy = ua::kPolicyNone;
  e.tokens = {anon, user};
  config->endpoints.push_back(std::move(e));
  return UA_STATUSCODE_GOOD;
}

void UA_ServerConfig_delete(UA_ServerConfig* config) {
  if (!config) return;
  for (UA_ServerNetworkLayer& nl : config->networkLayers) {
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

UA_UInt16 UA_Server_run_iterate(UA_Server* server, UA_Boolean waitInternal) {
  (void)waitInternal;  // the network layers never wait
  int64_t now = ua::mono_ms();
  // Sessions that timed out.
  for (auto it = server->sessions.begin(); it != server->sessions.end();) {
    if (now - it->second->last > int64_t(it->second->timeout)) {
      it = server->sessions.erase(it);
    } else {
      ++it;
    }
  }
  // Channels whose token ran out without a renew: close their connection.
  int64_t mono = UA_DateTime_nowMonotonic();
  for (auto& ch : server->channels) {
    int64_t limit = ch->token_created + int64_t(ch->lifetime) * UA_DATETIME_MSEC * 5 / 4;
    if (ch->token && mono > limit && ch->connection && ch->connection->state != UA_CONNECTION_CLOSED)
      ch->connection->close(ch->connection);
  }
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

void UA_Server_processBinaryMessage(UA_Server* server, UA_Connection* connection,
                                    const UA_ByteString* message) {
  if (connection->state == UA_CONNECTION_CLOSED) return;
  UA_StatusCode rc = ua::split_chunks(
      connection, *message, [&](const uint8_t* p, size_t n) { return ua::chunk(server, connection, p, n); },
      ua::kMaxChunkBeforeChannel);
  if (rc != UA_STATUSCODE_GOOD) {
    UA_Connection_clearIncomplete(connection);
    ua::close_with_error(connection, rc, "framing");
  }
}

void UA_Server_removeChannelSessions(UA_Server* server, UA_Connection* connection) {
  if (!connection->channel) return;
  for (auto it = server->sessions.begin(); it != server->sessions.end();) {
    if (it->second->channel == connection->channel) {
      it = server->sessions.erase(it);
    } else {
      ++it;
    }
  }
}

void UA_Server_removeConnection(UA_Server* server, UA_Connection* connection) {
  if (connection->channel) {
    ua::drop_channel(server, connection->channel);
    connection->channel = nullptr;
  }
  UA_Connection_clearIncomplete(connection);
  if (connection->free) connection->free(connection);
}

UA_DataValue UA_Server_read(UA_Server* server, const UA_ReadValueId* item,
                            UA_TimestampsToReturn timestamps) {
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
  if (s->nodes.count(n.id)) return 0x805E0000u;  // BadNodeIdExists
  ua::NodeId p = ua::from_c(parent), rt = ua::from_c(ref_type), td = ua::from_c(type_def);
  if (!s->nodes.count(p)) return 0x805B0000u;  // BadParentNodeIdInvalid
  auto r = s->nodes.find(rt);
  if (r == s->nodes.end() || r->second.cls != UA_NODECLASS_REFERENCETYPE)
    return UA_STATUSCODE_BADREFERENCETYPEIDINVALID;
  if (!td.null() && !s->nodes.count(td)) return 0x804F0000u;  // BadTypeDefinitionInvalid
  ua::NodeId id = n.id;
  s->nodes[id] = std::move(n);
  ua::add_ref(s, p, rt, id);
  if (!td.null()) ua::add_ref(s, id, ua::nid(40), td);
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
  ua::Node n = node_of(requestedNewNodeId, UA_NODECLASS_OBJECT, browseName, attr.displayName, attr.description);
  n.event_notifier = attr.eventNotifier;
  return add_node(server, std::move(n), parentNodeId, referenceTypeId, typeDefinition, outNewNodeId);
}

UA_StatusCode UA_Server_addVariableNode(UA_Server* server, const UA_NodeId requestedNewNodeId,
                                        const UA_NodeId parentNodeId, const UA_NodeId referenceTypeId,
                                        const UA_QualifiedName browseName, const UA_NodeId typeDefinition,
                                        const UA_VariableAttributes attr, void* nodeContext,
                                        UA_NodeId* outNewNodeId) {
  (void)nodeContext;
  ua::Node n = node_of(requestedNewNodeId, UA_NODECLASS_VARIABLE, browseName, attr.displayName, attr.description);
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

size_t UA_Server_sessionCount(UA_Server* server) { return server->sessions.size(); }
size_t UA_Server_channelCount(UA_Server* server) { return server->channels.size(); }
