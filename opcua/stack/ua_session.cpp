// The discovery and session services: GetEndpoints, FindServers, CreateSession (with room
// made in a full table), ActivateSession with the identity check, CloseSession.
#include <algorithm>

#include "opcua/stack/ua_server_internal.h"

namespace ua {
namespace {

// A URL sent by the client is echoed back unchanged. Without one, the first network layer that has
// a discovery URL supplies it, and if none has one the result is an empty string.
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
  std::vector<EndpointDescription> out;
  for (const UA_EndpointDescription& c : s->config->endpoints) {
    EndpointDescription e;
    e.url = endpoint_url(s, url);
    e.server = app_description(s);
    e.certificate = c.serverCertificate;
    e.mode = c.securityMode;
    e.security_policy = c.securityPolicyUri;
    for (const UA_UserTokenPolicy& t : c.userIdentityTokens) {
      UserTokenPolicy p;
      p.policy_id = t.policyId;
      p.token_type = t.tokenType;
      p.security_policy = t.securityPolicyUri;
      e.tokens.push_back(std::move(p));
    }
    e.transport = c.transportProfileUri;
    out.push_back(std::move(e));
  }
  return out;
}

// An unknown key is ignored. k may refer to the key inside the map entry itself, as when
// close_session passes it->first, so it must not be read after the erase.
void remove_session(UA_Server* s, const std::string& k) {
  auto it = s->sessions.find(k);
  if (it == s->sessions.end()) return;
  log(s, UA_LOGLEVEL_INFO, "session closed");
  s->sessions.erase(it);
}

}  // namespace

void get_endpoints(UA_Server* s, UA_SecureChannel* ch, uint32_t request, Reader& r) {
  GetEndpointsRequest q;
  if (!take_request(s, ch, request, r, q)) return;
  GetEndpointsResponse resp;
  resp.header = header_for(q.header.handle);
  // An empty profile list means no filter. A list that does not name the binary transport still
  // gets a normal response, only without endpoints.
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
  // A copy of the key, because the entry that holds the original is erased in remove_session.
  std::string victim_key;
  for (const auto& [k, se] : s->sessions) {
    // Sessions not activated lose first, then the smaller last decides. With A activated at 100, B
    // not activated at 900 and C not activated at 500, C goes although A has been idle longest.
    // For a session never activated, last is still its creation time, since session_for refuses
    // its requests before touching last.
    const bool better = !victim || (!se->activated && victim->activated) ||
                        (se->activated == victim->activated && se->last < victim->last);
    if (better) {
      victim = se.get();
      victim_key = k;
    }
  }
  if (!victim) return;
  // The age and the log text are made before remove_session destroys the object victim points to.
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
  // Still full after making room when maxSessions is 0: the table is empty, there is no victim,
  // and the request is refused.
  if (s->sessions.size() >= s->config->maxSessions)
    return fault(s, ch, request, q.header.handle, UA_STATUSCODE_BADTOOMANYSESSIONS);
  auto se = std::make_unique<Session>();
  se->id = random_guid(1);
  se->token = random_guid(1);
  se->name = q.name;
  se->channel = ch;
  double t = q.timeout;
  // Written as !(t > 0) so that NaN is caught along with zero and negative values; all of them get
  // the maximum. The floor of 1000 comes last and wins: a request for 500 becomes 1000, even if
  // the configured maximum is lower.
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
  // An empty value means the random source failed. The new session is not in the table yet, so
  // there is nothing to take back.
  if (se->id.str.empty() || se->token.str.empty() || resp.nonce.empty())
    return fault(s, ch, request, q.header.handle, UA_STATUSCODE_BADINTERNALERROR);
  resp.endpoints = endpoints(s, q.url);
  resp.max_request = s->config->maxMessageSize;
  // se is empty after the move, so the response has to be filled from it before this. The table is
  // keyed by the token, which later requests carry in their header, not by the session id.
  s->sessions[key(se->token)] = std::move(se);
  log(s, UA_LOGLEVEL_INFO, "session created");
  respond(s, ch, request, id::CreateSessionResp, resp);
}

// Checks an identity token against the access control. The password is wiped afterwards.
UA_StatusCode check_identity(UA_Server* s, const ExtensionObject& token, std::string& user) {
  const UA_ServerConfig* c = s->config;
  // A request without any identity token counts as anonymous.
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
    // The result is kept instead of returning at once, so that a token that fails to decode also
    // passes the wipe below.
    bool ok = decode(token.body, t);
    UA_StatusCode rc;
    // The password is compared as it arrived, so a token that names an encryption algorithm is
    // refused.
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
  // The encoded token still holds its own copy of the password, so it is wiped too, before the
  // error return below.
  wipe(q.identity.body);
  // The nonce is drawn before the session is touched, so a failure here leaves channel, user and
  // activation as they were.
  std::string nonce = rc == UA_STATUSCODE_GOOD ? random_bytes(32) : std::string();
  if (rc == UA_STATUSCODE_GOOD && nonce.empty()) rc = UA_STATUSCODE_BADINTERNALERROR;
  if (rc != UA_STATUSCODE_GOOD) return fault(s, ch, request, q.header.handle, rc);
  Session& se = *it->second;
  if (se.channel != ch) se.publish.clear();  // their answers would go to the old channel
  // From here on session_for accepts this session's requests from ch and refuses them from the
  // channel it had before.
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
  // A session of another channel gets the same answer as an unknown one. Activation is not
  // required, so a session that was only created can be closed.
  auto it = s->sessions.find(key(q.header.token));
  if (it == s->sessions.end() || it->second->channel != ch)
    return fault(s, ch, request, q.header.handle, UA_STATUSCODE_BADSESSIONIDINVALID);
  remove_session(s, it->first);
  respond(s, ch, request, id::CloseSessionResp, CloseSessionResponse{header_for(q.header.handle)});
}

}  // namespace ua
