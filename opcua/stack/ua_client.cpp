// The client: connect over an attached connection, synchronous service calls, channel
// renewal, subscriptions with the Publish loop, and the polite close.
#include "opcua/stack/ua_client.h"

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <map>
#include <set>

#include "opcua/stack/ua_channel.h"
#include "opcua/stack/ua_client_call.h"
#include "platform/random.h"

const UA_ClientConfig UA_ClientConfig_default = {5000,    600000, {0, 65535, 65535, 0, 0},
                                                 1200000, 10,     {nullptr, nullptr}};

namespace {

// The id is the one the server gave and is what callbacks receive. Notifications carry the client
// handle, which is the key in ClientSub::items.
struct ClientItem {
  uint32_t id = 0;
  void* context = nullptr;
  UA_Client_DataChangeNotificationCallback callback = nullptr;
  UA_Client_DeleteMonitoredItemCallback deleted = nullptr;
};

struct ClientSub {
  uint32_t id = 0;
  void* context = nullptr;
  UA_Client_StatusChangeNotificationCallback status = nullptr;
  UA_Client_DeleteSubscriptionCallback deleted = nullptr;
  std::map<uint32_t, ClientItem> items;  // by client handle
};

int64_t now_ms() { return UA_DateTime_nowMonotonic() / UA_DATETIME_MSEC; }

}  // namespace

struct UA_Client {
  UA_ClientConfig config{};
  UA_Connection connection{};
  UA_ClientState state = UA_CLIENTSTATE_DISCONNECTED;
  UA_SecureChannel channel;
  uint32_t request_id = 0, handle = 0;
  ua::NodeId token;
  uint32_t auth = 0;  // 0 anonymous, 1 user name
  std::string user, password;
  ua::UserTokenPolicy policy;
  int64_t renew_at = 0;
  std::map<uint32_t, ClientSub> subs;
  uint32_t next_handle = 1;
  std::vector<ua::SubscriptionAck> acks;
  std::set<uint32_t> publishing;  // request ids of outstanding Publish requests
  uint32_t publish_target = 2;
  bool session_lost = false;
  // The answer a synchronous call waits for.
  uint32_t waiting = 0;
  bool got = false;
  std::string answer;
  bool got_ack = false;
  UA_StatusCode peer_error = UA_STATUSCODE_GOOD;

  ~UA_Client() { ua::wipe(password); }
};

namespace {

void log(UA_Client* c, UA_LogLevel level, const char* text) {
  if (c->config.logger.log) c->config.logger.log(c->config.logger.context, level, text);
}

// The map is moved out first, so callbacks find the client without these subscriptions and cannot
// disturb the loop by changing c->subs. The callbacks of the items run before that of their
// subscription.
void remove_subscriptions(UA_Client* c) {
  auto subs = std::move(c->subs);
  c->subs.clear();
  for (auto& [id, sub] : subs) {
    for (auto& [h, item] : sub.items)
      if (item.deleted) item.deleted(c, sub.id, sub.context, item.id, item.context);
    if (sub.deleted) sub.deleted(c, sub.id, sub.context);
  }
}

void handle_publish(UA_Client* c, const std::string& message) {
  ua::Reader r(message);
  ua::NodeId type;
  r(type);
  if (type.is(ua::id::ServiceFault)) {
    ua::ServiceFault f;
    r(f);
    UA_StatusCode rc = f.header.result;
    if (rc == UA_STATUSCODE_BADTOOMANYPUBLISHREQUESTS) {
      c->publish_target = std::max<uint32_t>(1, uint32_t(c->publishing.size()));
    } else if (rc == UA_STATUSCODE_BADSESSIONIDINVALID || rc == UA_STATUSCODE_BADSESSIONCLOSED ||
               rc == UA_STATUSCODE_BADSESSIONNOTACTIVATED || rc == UA_STATUSCODE_BADSECURECHANNELIDINVALID) {
      c->session_lost = true;
    }
    return;
  }
  ua::PublishResponse p;
  r(p);
  if (!r.ok() || !type.is(ua::id::PublishResp)) return;
  if (p.header.result != UA_STATUSCODE_GOOD) {
    if (p.header.result == UA_STATUSCODE_BADSESSIONIDINVALID ||
        p.header.result == UA_STATUSCODE_BADSESSIONCLOSED)
      c->session_lost = true;
    return;
  }
  if (!p.message.data.empty()) c->acks.push_back(ua::SubscriptionAck{p.subscription, p.message.sequence});
  auto sit = c->subs.find(p.subscription);
  if (sit == c->subs.end()) return;
  for (const ua::ExtensionObject& e : p.message.data) {
    if (e.type.is(ua::id::DataChangeNotification)) {
      ua::DataChangeNotification dcn;
      if (!ua::decode(e.body, dcn)) continue;
      for (const ua::MonitoredItemNotification& n : dcn.items) {
        sit = c->subs.find(p.subscription);  // a callback may have removed it
        if (sit == c->subs.end()) return;
        auto it = sit->second.items.find(n.handle);
        if (it == sit->second.items.end() || !it->second.callback) continue;
        UA_DataValue dv;
        if (ua::to_c(n.value, dv) != UA_STATUSCODE_GOOD) continue;
        it->second.callback(c, sit->second.id, sit->second.context, it->second.id, it->second.context, &dv);
        UA_DataValue_clear(&dv);
      }
    } else if (e.type.is(ua::id::StatusChangeNotification)) {
      ua::StatusChangeNotification sc;
      if (!ua::decode(e.body, sc)) continue;
      ClientSub sub = sit->second;
      if (sub.status) sub.status(c, sub.id, sub.context, sc.status);
      if (sc.status != UA_STATUSCODE_GOOD) {
        c->subs.erase(sub.id);
        for (auto& [h, item] : sub.items)
          if (item.deleted) item.deleted(c, sub.id, sub.context, item.id, item.context);
        if (sub.deleted) sub.deleted(c, sub.id, sub.context);
        return;
      }
    }
  }
}

// Handles one whole chunk. Each path that returns false sets peer_error first, since split_chunks
// reports a stopped walk as good and receive learns the reason only from that field.
bool on_chunk(UA_Client* c, const uint8_t* p, size_t n) {
  ua::Chunk ck;
  if (!ua::parse_chunk(p, n, ck)) {
    c->peer_error = UA_STATUSCODE_BADTCPMESSAGETYPEINVALID;
    return false;
  }
  if (ck.is("ACK")) {
    ua::Hello h;
    // A peer with a smaller receive buffer is refused, because UA_SecureChannel::send does not cut
    // chunks below kMinBuffer.
    if (!ua::decode_hello(ck, h, false) || h.recv < ua::kMinBuffer) {
      c->peer_error = UA_STATUSCODE_BADCONNECTIONREJECTED;
      return false;
    }
    // The peer's limits are kept here for UA_SecureChannel::send, which sizes its chunks and
    // checks its messages by them.
    UA_ConnectionConfig& rc = c->connection.remoteConf;
    rc.protocolVersion = h.version;
    rc.recvBufferSize = h.recv;
    rc.sendBufferSize = h.send;
    rc.maxMessageSize = h.max_message;
    rc.maxChunkCount = h.max_chunks;
    c->connection.state = UA_CONNECTION_ESTABLISHED;
    c->got_ack = true;
    return true;
  }
  if (ck.is("ERR")) {
    ua::Reader r(ck.body, ck.body_len);
    c->peer_error = r.u32();
    // An error message carrying a good code would otherwise look like success to receive, and the
    // connection would stay open.
    if (c->peer_error == UA_STATUSCODE_GOOD) c->peer_error = UA_STATUSCODE_BADCOMMUNICATIONERROR;
    return false;
  }
  if (!ck.is("OPN") && !ck.is("MSG")) {
    c->peer_error = UA_STATUSCODE_BADTCPMESSAGETYPEINVALID;
    return false;
  }
  std::string message;
  UA_StatusCode err = UA_STATUSCODE_GOOD;
  UA_SecureChannel::Add a = c->channel.add(ck, c->connection.localConf, message, err);
  if (a == UA_SecureChannel::kError) {
    c->peer_error = err;
    return false;
  }
  // Both an unfinished and an aborted message leave the connection up.
  if (a != UA_SecureChannel::kComplete) return true;
  // Zero means nobody is waiting; ids start at 1, so it matches no request. An answer that is
  // neither awaited nor for a Publish request, such as one arriving after its call timed out, is
  // dropped.
  if (c->waiting && ck.request == c->waiting) {
    c->answer.swap(message);
    c->got = true;
  } else if (c->publishing.erase(ck.request)) {
    handle_publish(c, message);
  }
  return true;
}

// Receives what arrives within ms and handles it.
UA_StatusCode receive(UA_Client* c, uint32_t ms) {
  UA_Connection* conn = &c->connection;
  if (conn->state == UA_CONNECTION_CLOSED || !conn->recv) return UA_STATUSCODE_BADCONNECTIONCLOSED;
  UA_ByteString buf{0, nullptr};
  UA_StatusCode rc = conn->recv(conn, &buf, ms);
  if (rc != UA_STATUSCODE_GOOD) return rc;
  // Nothing arrived, which is no error: callers that wait for something check their own deadline
  // and call again.
  if (buf.length == 0) {
    if (buf.data && conn->releaseRecvBuffer) conn->releaseRecvBuffer(conn, &buf);
    return UA_STATUSCODE_GOOD;
  }
  rc = ua::split_chunks(conn, buf, [c](const uint8_t* p, size_t n) { return on_chunk(c, p, n); });
  // Must come after split_chunks, since the chunks it hands out can point straight into this
  // buffer. It goes back to the connection if that takes buffers back, and is freed here
  // otherwise.
  if (conn->releaseRecvBuffer) {
    conn->releaseRecvBuffer(conn, &buf);
  } else {
    UA_ByteString_clear(&buf);
  }
  // A good result from split_chunks may also mean that on_chunk stopped it, so the recorded error
  // decides.
  if (rc == UA_STATUSCODE_GOOD) rc = c->peer_error;
  if (rc != UA_STATUSCODE_GOOD) {
    UA_Connection_clearIncomplete(conn);
    if (conn->state != UA_CONNECTION_CLOSED && conn->close) conn->close(conn);
  }
  return rc;
}

// Sends one message and waits for the answer with the same request id.
UA_StatusCode exchange(UA_Client* c, const char* type, const std::string& body, std::string& answer,
                       uint32_t timeout_ms) {
  uint32_t id = ++c->request_id;
  c->waiting = id;
  // Cleared before sending, so an earlier answer cannot be taken for this one.
  c->got = false;
  c->answer.clear();
  UA_StatusCode rc = c->channel.send(&c->connection, type, id, body);
  if (rc != UA_STATUSCODE_GOOD) {
    c->waiting = 0;
    return rc;
  }
  // One deadline covers the whole wait. With a time-out of 5000 ms and a Publish answer arriving
  // after 1200, the next receive gets at most 3800.
  int64_t deadline = now_ms() + timeout_ms;
  while (!c->got) {
    int64_t left = deadline - now_ms();
    if (left <= 0) {
      rc = UA_STATUSCODE_BADTIMEOUT;
      break;
    }
    rc = receive(c, uint32_t(left));
    if (rc != UA_STATUSCODE_GOOD) break;
  }
  c->waiting = 0;
  // The answer counts even if a later chunk in the same buffer failed and closed the connection;
  // the next call then meets the closed connection.
  if (c->got) {
    answer.swap(c->answer);
    return UA_STATUSCODE_GOOD;
  }
  return rc;
}

// Before a session exists the token is a null node id. The handle is separate from the request id
// that exchange uses for matching answers.
ua::RequestHeader next_header(UA_Client* c) {
  ua::RequestHeader h;
  h.token = c->token;
  h.handle = ++c->handle;
  h.timestamp = UA_DateTime_now();
  h.timeout_hint = c->config.timeout;
  return h;
}

UA_StatusCode open_channel(UA_Client* c, bool renew) {
  ua::OpenRequest q;
  q.header = next_header(c);
  q.type = renew ? UA_SECURITYTOKENREQUESTTYPE_RENEW : UA_SECURITYTOKENREQUESTTYPE_ISSUE;
  q.mode = UA_MESSAGESECURITYMODE_NONE;
  q.lifetime = c->config.secureChannelLifeTime;
  std::string answer;
  UA_StatusCode rc = exchange(c, "OPN", ua::body(ua::id::OpenReq, q), answer, c->config.timeout);
  if (rc != UA_STATUSCODE_GOOD) return rc;
  ua::Reader r(answer);
  ua::NodeId type;
  r(type);
  if (type.is(ua::id::ServiceFault)) {
    ua::ServiceFault f;
    r(f);
    return f.header.result ? f.header.result : UA_STATUSCODE_BADUNKNOWNRESPONSE;
  }
  ua::OpenResponse resp;
  r(resp);
  if (!r.ok() || !type.is(ua::id::OpenResp)) return UA_STATUSCODE_BADDECODINGERROR;
  if (resp.header.result != UA_STATUSCODE_GOOD) return resp.header.result;
  c->channel.id = resp.token.channel;
  c->channel.token = resp.token.token;
  c->channel.lifetime = resp.token.lifetime ? resp.token.lifetime : c->config.secureChannelLifeTime;
  c->renew_at = now_ms() + int64_t(c->channel.lifetime) * 3 / 4;
  return UA_STATUSCODE_GOOD;
}

// Drops all state tied to one connection. Assigning a new channel also clears its connection
// pointer, so that is set again. Subscriptions, credentials and the handle counter are left alone.
void reset_channel(UA_Client* c) {
  c->channel = UA_SecureChannel{};
  c->channel.connection = &c->connection;
  c->request_id = 0;
  c->publishing.clear();
  c->acks.clear();
  c->waiting = 0;
  c->got = false;
  c->got_ack = false;
  c->peer_error = UA_STATUSCODE_GOOD;
  c->session_lost = false;
}

// Returns the original error, since UA_Client_close itself reports good.
UA_StatusCode fail(UA_Client* c, UA_StatusCode rc) {
  UA_Client_close(c);
  return rc;
}

// An endpoint that names no transport is accepted, but the security policy must be None, the only
// one the channel implements.
bool endpoint_usable(const ua::EndpointDescription& e) {
  return (e.transport.empty() || e.transport == ua::kTransportBinary) && e.security_policy == ua::kPolicyNone;
}

}  // namespace

namespace ua {

UA_StatusCode client_call(UA_Client* client, uint32_t request_type, RequestHeader& header,
                          const std::function<void(Writer&)>& encode_all, uint32_t response_type,
                          std::string& response) {
  // Relies on the order of the state values. Connecting sets SECURECHANNEL before its own first
  // service call, so that call passes.
  if (client->state < UA_CLIENTSTATE_SECURECHANNEL) return UA_STATUSCODE_BADSERVERNOTCONNECTED;
  // Filled in before encode_all runs, so the encoded request can carry the session token and
  // handle.
  header = next_header(client);
  Writer w;
  w(nid(request_type));
  encode_all(w);
  std::string answer;
  UA_StatusCode rc = exchange(client, "MSG", w.buf, answer, client->config.timeout);
  wipe(w.buf);  // may hold an identity token
  if (rc != UA_STATUSCODE_GOOD) return rc;
  Reader r(answer);
  NodeId type;
  r(type);
  if (!r.ok()) return UA_STATUSCODE_BADDECODINGERROR;
  if (type.is(id::ServiceFault)) {
    ServiceFault f;
    r(f);
    return f.header.result ? f.header.result : UA_STATUSCODE_BADUNKNOWNRESPONSE;
  }
  if (!type.is(response_type)) return UA_STATUSCODE_BADUNKNOWNRESPONSE;
  // Only the bytes after the type id are returned; decoding the response is left to the caller.
  response.assign(reinterpret_cast<const char*>(r.here()), r.left());
  return UA_STATUSCODE_GOOD;
}

}  // namespace ua

// The new client has no transport yet. The caller sets up the connection obtained from
// UA_Client_getConnection before connecting.
UA_Client* UA_Client_new(UA_ClientConfig config) {
  auto* c = new (std::nothrow) UA_Client();
  if (!c) return nullptr;
  c->config = config;
  c->connection.localConf = config.localConnectionConfig;
  c->channel.connection = &c->connection;
  return c;
}

void UA_Client_delete(UA_Client* client) {
  if (!client) return;
  // Closing first lets the delete callbacks run while the client still exists. The destructor then
  // wipes the password.
  if (client->state != UA_CLIENTSTATE_DISCONNECTED) UA_Client_close(client);
  UA_Connection_clearIncomplete(&client->connection);
  delete client;
}

UA_ClientState UA_Client_getState(UA_Client* client) { return client->state; }
UA_Connection* UA_Client_getConnection(UA_Client* client) { return &client->connection; }

namespace {

// Sends the Hello (with an empty endpoint URL) and waits for the Acknowledge within the
// client's time-out.
UA_StatusCode say_hello(UA_Client* c) {
  UA_Connection* conn = &c->connection;
  ua::Hello h;
  h.version = conn->localConf.protocolVersion;
  h.recv = conn->localConf.recvBufferSize;
  h.send = conn->localConf.sendBufferSize;
  h.max_message = conn->localConf.maxMessageSize;
  h.max_chunks = conn->localConf.maxChunkCount;
  UA_StatusCode rc = ua::send_frame(conn, ua::encode_hello(h));
  if (rc != UA_STATUSCODE_GOOD) return rc;
  int64_t deadline = now_ms() + c->config.timeout;
  while (!c->got_ack) {
    int64_t left = deadline - now_ms();
    if (left <= 0) break;
    rc = receive(c, uint32_t(left));
    if (rc != UA_STATUSCODE_GOOD) return rc;
  }
  return UA_STATUSCODE_GOOD;
}

// Asks for the endpoints and takes the identity token policy of the client's login from a
// usable one.
UA_StatusCode choose_token_policy(UA_Client* c) {
  ua::GetEndpointsRequest q;
  ua::GetEndpointsResponse resp;
  UA_StatusCode rc = ua::call(c, ua::id::GetEndpointsReq, q, ua::id::GetEndpointsResp, resp);
  if (rc != UA_STATUSCODE_GOOD) return rc;
  for (const ua::EndpointDescription& e : resp.endpoints) {
    if (!endpoint_usable(e)) continue;
    for (const ua::UserTokenPolicy& t : e.tokens) {
      if ((t.security_policy.empty() || t.security_policy == ua::kPolicyNone) && t.token_type == c->auth) {
        c->policy = t;
        return UA_STATUSCODE_GOOD;
      }
    }
  }
  return UA_STATUSCODE_BADINTERNALERROR;
}

UA_StatusCode create_session(UA_Client* c) {
  ua::CreateSessionRequest q;
  q.client.uri = "urn:morvanecore:client";
  q.client.name = ua::LocalizedText{"en", "morvanecore OPC UA client"};
  q.client.type = 1;  // a client application
  q.name = "morvanecore";
  std::string nonce(32, '\0');
  if (!sys_random_bytes(nonce.data(), uint32_t(nonce.size()))) return UA_STATUSCODE_BADINTERNALERROR;
  q.nonce = nonce;
  q.timeout = c->config.requestedSessionTimeout;
  q.max_response = 0x7FFFFFFF;
  ua::CreateSessionResponse resp;
  UA_StatusCode rc = ua::call(c, ua::id::CreateSessionReq, q, ua::id::CreateSessionResp, resp);
  if (rc != UA_STATUSCODE_GOOD) return rc;
  c->token = resp.token;
  remove_subscriptions(c);
  return UA_STATUSCODE_GOOD;
}

// Activates the session with the client's identity; the password is wiped afterwards.
UA_StatusCode activate_session(UA_Client* c) {
  ua::ActivateSessionRequest a;
  a.locales = {"en"};
  if (c->auth == 1) {
    ua::UserNameIdentityToken t{c->policy.policy_id, c->user, c->password, {}};
    a.identity = ua::extension(ua::id::UserNameToken, t);
    ua::wipe(t.password);
  } else {
    a.identity = ua::extension(ua::id::AnonymousToken, ua::AnonymousIdentityToken{c->policy.policy_id});
  }
  ua::ActivateSessionResponse ar;
  UA_StatusCode rc = ua::call(c, ua::id::ActivateReq, a, ua::id::ActivateResp, ar);
  ua::wipe(a.identity.body);
  return rc;
}

}  // namespace

UA_StatusCode UA_Client_connectAttached(UA_Client* c, UA_Boolean getEndpoints, UA_Boolean createSession) {
  if (c->state != UA_CLIENTSTATE_DISCONNECTED) return UA_STATUSCODE_GOOD;
  reset_channel(c);
  c->connection.localConf = c->config.localConnectionConfig;
  UA_Connection* conn = &c->connection;
  if (!conn->send || !conn->recv || conn->state == UA_CONNECTION_CLOSED)
    return fail(c, UA_STATUSCODE_BADCONNECTIONCLOSED);

  UA_StatusCode rc = say_hello(c);
  if (rc != UA_STATUSCODE_GOOD) return fail(c, rc);
  c->state = UA_CLIENTSTATE_CONNECTED;
  if (conn->state != UA_CONNECTION_ESTABLISHED) return fail(c, UA_STATUSCODE_BADSERVERNOTCONNECTED);

  rc = open_channel(c, false);
  if (rc != UA_STATUSCODE_GOOD) return fail(c, rc);
  c->state = UA_CLIENTSTATE_SECURECHANNEL;
  c->publishing.clear();
  c->token = ua::NodeId{};

  if (getEndpoints && (rc = choose_token_policy(c)) != UA_STATUSCODE_GOOD) return fail(c, rc);
  if (createSession) {
    if ((rc = create_session(c)) != UA_STATUSCODE_GOOD) return fail(c, rc);
    if ((rc = activate_session(c)) != UA_STATUSCODE_GOOD) return fail(c, rc);
    c->state = UA_CLIENTSTATE_SESSION;
    log(c, UA_LOGLEVEL_INFO, "session activated");
  }
  return UA_STATUSCODE_GOOD;
}

// The URL is not used: the peer is whatever the attached connection leads to.
UA_StatusCode UA_Client_connect(UA_Client* client, const char* endpointUrl) {
  (void)endpointUrl;
  return UA_Client_connectAttached(client, true, true);
}

UA_StatusCode UA_Client_connect_username(UA_Client* client, const char* endpointUrl, const char* username,
                                         const char* password) {
  client->auth = 1;
  client->user = username ? username : "";
  ua::wipe(client->password);
  client->password = password ? password : "";
  return UA_Client_connect(client, endpointUrl);
}

// Works from the inside out: session, channel, local subscriptions, then the connection. Each
// farewell message is sent only if the client got that far and the connection is still open, so it
// also serves to clean up after a connect that failed halfway.
UA_StatusCode UA_Client_close(UA_Client* c) {
  UA_Connection* conn = &c->connection;
  bool up = conn->state != UA_CONNECTION_CLOSED && conn->send;
  if (up && c->state == UA_CLIENTSTATE_SESSION) {
    // End the session on the peer so that it does not keep it for its whole time-out.
    ua::CloseSessionRequest q;
    q.delete_subscriptions = true;
    ua::CloseSessionResponse resp;
    uint32_t saved = c->config.timeout;
    // Bounds the wait on a peer that no longer answers: 5000 ms becomes 2000, while 1000 stays.
    // The caller's setting is restored afterwards.
    c->config.timeout = std::min<uint32_t>(saved, 2000);
    ua::call(c, ua::id::CloseSessionReq, q, ua::id::CloseSessionResp, resp);
    c->config.timeout = saved;
  }
  // Tested again because the CloseSession call may itself have failed and closed the connection.
  up = conn->state != UA_CONNECTION_CLOSED && conn->send;
  if (up && c->state >= UA_CLIENTSTATE_SECURECHANNEL) {
    ua::CloseChannelRequest q;
    q.header = next_header(c);
    // No answer is awaited, and a failed send changes nothing since the connection is closed next.
    c->channel.send(conn, "CLO", ++c->request_id, ua::body(ua::id::CloseChannelReq, q));
  }
  remove_subscriptions(c);
  if (conn->state != UA_CONNECTION_CLOSED && conn->close) conn->close(conn);
  // Set here as well, so the connection counts as closed even if it has no close function.
  conn->state = UA_CONNECTION_CLOSED;
  UA_Connection_clearIncomplete(conn);
  reset_channel(c);
  c->token = ua::NodeId{};
  c->state = UA_CLIENTSTATE_DISCONNECTED;
  return UA_STATUSCODE_GOOD;
}

UA_StatusCode UA_Client_runAsync(UA_Client* c, UA_UInt16 timeout) {
  if (c->state < UA_CLIENTSTATE_SECURECHANNEL) return UA_STATUSCODE_BADSERVERNOTCONNECTED;
  // Renewal comes before publishing, so the requests below already carry the new token.
  if (now_ms() >= c->renew_at) {
    UA_StatusCode rc = open_channel(c, true);
    if (rc != UA_STATUSCODE_GOOD) {
      UA_Client_close(c);
      return rc;
    }
  }
  if (c->state == UA_CLIENTSTATE_SESSION && !c->subs.empty()) {
    // At least one request per subscription, within the configured maximum. With a target of 2,
    // five subscriptions and a maximum of 10, five are kept outstanding; a maximum of 0 still
    // gives one.
    uint32_t target = std::min<uint32_t>(std::max<uint32_t>(c->publish_target, uint32_t(c->subs.size())),
                                         c->config.maxPublishRequests);
    if (target == 0) target = 1;
    while (c->publishing.size() < target) {
      ua::PublishRequest q;
      q.header = next_header(c);
      // The server holds a Publish request until it has something to report, so no time limit is
      // given.
      q.header.timeout_hint = 0;
      // The first request takes all queued acknowledgements and any others in this loop go
      // without. The explicit clear is needed because a moved-from vector has no guaranteed
      // content.
      q.acks = std::move(c->acks);
      c->acks.clear();
      uint32_t id = ++c->request_id;
      UA_StatusCode rc = c->channel.send(&c->connection, "MSG", id, ua::body(ua::id::PublishReq, q));
      if (rc != UA_STATUSCODE_GOOD) {
        UA_Client_close(c);
        return rc;
      }
      // Nothing is received between the send and this line, so the answer cannot be handled before
      // its id is known.
      c->publishing.insert(id);
    }
  }
  UA_StatusCode rc = receive(c, timeout);
  // The transport may be fine while the session is gone, so the flag is turned into an error that
  // closes the client below.
  if (rc == UA_STATUSCODE_GOOD && c->session_lost) rc = UA_STATUSCODE_BADSESSIONIDINVALID;
  if (rc != UA_STATUSCODE_GOOD) UA_Client_close(c);
  return rc;
}

// The counts are in publishing intervals: at 500 ms, a keep-alive is due after 10 × 500 ms = 5 s
// without data, and the lifetime is 10000 × 500 ms, about 83 minutes.
UA_CreateSubscriptionRequest UA_CreateSubscriptionRequest_default(void) {
  UA_CreateSubscriptionRequest r{};
  r.requestedPublishingInterval = 500.0;
  r.requestedLifetimeCount = 10000;
  r.requestedMaxKeepAliveCount = 10;
  r.maxNotificationsPerPublish = 0;
  r.publishingEnabled = true;
  r.priority = 0;
  return r;
}

UA_CreateSubscriptionResponse UA_Client_Subscriptions_create(
    UA_Client* client, const UA_CreateSubscriptionRequest request, void* subscriptionContext,
    UA_Client_StatusChangeNotificationCallback statusChangeCallback,
    UA_Client_DeleteSubscriptionCallback deleteCallback) {
  UA_CreateSubscriptionResponse out{};
  ua::CreateSubscriptionRequest q;
  q.interval = request.requestedPublishingInterval;
  q.lifetime = request.requestedLifetimeCount;
  q.keepalive = request.requestedMaxKeepAliveCount;
  q.max_notifications = request.maxNotificationsPerPublish;
  q.enabled = request.publishingEnabled;
  q.priority = request.priority;
  ua::CreateSubscriptionResponse resp;
  UA_StatusCode rc = ua::call(client, ua::id::CreateSubReq, q, ua::id::CreateSubResp, resp);
  // After a failed call this status is the field to check, and no subscription is recorded.
  out.responseHeader.serviceResult = rc;
  out.responseHeader.timestamp = resp.header.timestamp;
  out.responseHeader.requestHandle = resp.header.handle;
  out.subscriptionId = resp.id;
  out.revisedPublishingInterval = resp.interval;
  out.revisedLifetimeCount = resp.lifetime;
  out.revisedMaxKeepAliveCount = resp.keepalive;
  if (rc == UA_STATUSCODE_GOOD) {
    ClientSub sub;
    sub.id = resp.id;
    sub.context = subscriptionContext;
    sub.status = statusChangeCallback;
    sub.deleted = deleteCallback;
    // Stored under the server's id, which Publish answers carry. From now on runAsync keeps
    // Publish requests outstanding.
    client->subs[resp.id] = sub;
  }
  return out;
}

UA_StatusCode UA_Client_Subscriptions_deleteSingle(UA_Client* client, UA_UInt32 subscriptionId) {
  ua::IdsRequest q;
  q.ids = {subscriptionId};
  ua::StatusResponse resp;
  UA_StatusCode rc = ua::call(client, ua::id::DeleteSubReq, q, ua::id::DeleteSubResp, resp);
  // Looked up after the call, since callbacks run during it may change the map. The local entry
  // goes even when the server reports an error.
  auto it = client->subs.find(subscriptionId);
  if (it != client->subs.end()) {
    ClientSub sub = it->second;
    // Erased before the callbacks run, so they no longer find the subscription; they work from the
    // copy.
    client->subs.erase(it);
    for (auto& [h, item] : sub.items)
      if (item.deleted) item.deleted(client, sub.id, sub.context, item.id, item.context);
    if (sub.deleted) sub.deleted(client, sub.id, sub.context);
  }
  // The call can succeed while the server refuses this one id, so its own result is returned.
  if (rc == UA_STATUSCODE_GOOD && resp.results.size() == 1) rc = resp.results[0];
  return rc;
}

// Reports the value attribute, sampled every 250 ms. With a queue of one that discards the oldest,
// only the latest value waits for the next publish.
UA_MonitoredItemCreateRequest UA_MonitoredItemCreateRequest_default(UA_NodeId nodeId) {
  UA_MonitoredItemCreateRequest r{};
  r.itemToMonitor.nodeId = nodeId;
  r.itemToMonitor.attributeId = UA_ATTRIBUTEID_VALUE;
  r.monitoringMode = UA_MONITORINGMODE_REPORTING;
  r.requestedParameters.samplingInterval = 250.0;
  r.requestedParameters.queueSize = 1;
  r.requestedParameters.discardOldest = true;
  return r;
}

UA_MonitoredItemCreateResult UA_Client_MonitoredItems_createDataChange(
    UA_Client* client, const UA_UInt32 subscriptionId, const UA_TimestampsToReturn timestampsToReturn,
    const UA_MonitoredItemCreateRequest item, void* context,
    UA_Client_DataChangeNotificationCallback callback, UA_Client_DeleteMonitoredItemCallback deleteCallback) {
  UA_MonitoredItemCreateResult out{};
  auto sit = client->subs.find(subscriptionId);
  if (sit == client->subs.end()) {
    out.statusCode = UA_STATUSCODE_BADSUBSCRIPTIONIDINVALID;
    return out;
  }
  uint32_t handle = client->next_handle++;
  ua::CreateMonitoredItemsRequest q;
  q.subscription = subscriptionId;
  q.timestamps = timestampsToReturn;
  ua::MonitoredItemCreateRequest m;
  m.item.node = ua::from_c(item.itemToMonitor.nodeId);
  m.item.attribute = item.itemToMonitor.attributeId;
  m.item.range = ua::from_c(item.itemToMonitor.indexRange);
  m.mode = item.monitoringMode;
  m.params.handle = handle;
  m.params.sampling = item.requestedParameters.samplingInterval;
  m.params.queue = item.requestedParameters.queueSize;
  m.params.discard_oldest = item.requestedParameters.discardOldest;
  q.items.push_back(m);
  ua::CreateMonitoredItemsResponse resp;
  UA_StatusCode rc = ua::call(client, ua::id::CreateMonReq, q, ua::id::CreateMonResp, resp);
  if (rc == UA_STATUSCODE_GOOD && resp.results.size() != 1) rc = UA_STATUSCODE_BADUNEXPECTEDERROR;
  if (rc != UA_STATUSCODE_GOOD) {
    out.statusCode = rc;
    return out;
  }
  const ua::MonitoredItemCreateResult& r = resp.results[0];
  out.statusCode = r.status;
  out.monitoredItemId = r.id;
  out.revisedSamplingInterval = r.sampling;
  out.revisedQueueSize = r.queue;
  sit = client->subs.find(subscriptionId);
  if (r.status == UA_STATUSCODE_GOOD && sit != client->subs.end())
    sit->second.items[handle] = ClientItem{r.id, context, callback, deleteCallback};
  return out;
}

UA_WriteResponse UA_Client_Service_write(UA_Client* client, const UA_WriteRequest request) {
  UA_WriteResponse out{};
  ua::WriteRequest q;
  for (size_t i = 0; i < request.nodesToWriteSize; ++i) {
    const UA_WriteValue& wv = request.nodesToWrite[i];
    ua::WriteValue v;
    v.node = ua::from_c(wv.nodeId);
    v.attribute = wv.attributeId;
    v.range = ua::from_c(wv.indexRange);
    UA_StatusCode rc = ua::from_c(wv.value, v.value);
    // One value that cannot be converted stops the whole request before anything is sent.
    if (rc != UA_STATUSCODE_GOOD) {
      out.responseHeader.serviceResult = rc;
      return out;
    }
    q.nodes.push_back(std::move(v));
  }
  if (request.requestHeader.timeoutHint) q.header.timeout_hint = request.requestHeader.timeoutHint;
  ua::StatusResponse resp;
  UA_StatusCode rc = ua::call(client, ua::id::WriteReq, q, ua::id::WriteResp, resp);
  out.responseHeader.serviceResult = rc;
  out.responseHeader.timestamp = resp.header.timestamp;
  out.responseHeader.requestHandle = resp.header.handle;
  if (rc == UA_STATUSCODE_GOOD && !resp.results.empty()) {
    // Allocated with malloc to match the free in UA_WriteResponse_clear, which the caller uses to
    // release it.
    out.results = static_cast<UA_StatusCode*>(std::malloc(resp.results.size() * sizeof(UA_StatusCode)));
    if (out.results) {
      std::copy(resp.results.begin(), resp.results.end(), out.results);
      out.resultsSize = resp.results.size();
    } else {
      // The server has already handled the write at this point; only its per-node results are
      // lost.
      out.responseHeader.serviceResult = UA_STATUSCODE_BADOUTOFMEMORY;
    }
  }
  return out;
}

// Resetting the struct leaves a null pointer, so clearing the same response twice does no harm.
void UA_WriteResponse_clear(UA_WriteResponse* response) {
  std::free(response->results);
  *response = UA_WriteResponse{};
}

UA_StatusCode UA_Client_readValueAttribute(UA_Client* client, const UA_NodeId nodeId, UA_Variant* out) {
  ua::ReadRequest q;
  q.timestamps = UA_TIMESTAMPSTORETURN_NEITHER;
  q.nodes.push_back(ua::ReadValueId{ua::from_c(nodeId), 13, {}, {}});
  ua::ReadResponse resp;
  UA_StatusCode rc = ua::call(client, ua::id::ReadReq, q, ua::id::ReadResp, resp);
  if (rc != UA_STATUSCODE_GOOD) return rc;
  if (resp.results.size() != 1) return UA_STATUSCODE_BADUNEXPECTEDERROR;
  const ua::DataValue& dv = resp.results[0];
  if (dv.has_status && UA_StatusCode_isBad(dv.status)) return dv.status;
  if (!dv.has_value) return UA_STATUSCODE_BADUNEXPECTEDERROR;
  return ua::to_c(dv.value, *out);
}

UA_StatusCode UA_Client_writeValueStatus(UA_Client* client, const UA_NodeId* node, const UA_Variant* value,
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
  if (rc == UA_STATUSCODE_GOOD)
    rc = resp.resultsSize == 1 ? resp.results[0] : UA_STATUSCODE_BADUNEXPECTEDERROR;
  UA_WriteResponse_clear(&resp);
  return rc;
}
