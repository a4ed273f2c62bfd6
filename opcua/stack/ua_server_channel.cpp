// UA TCP and the secure channel on the server side: Hello and Acknowledge, OpenSecureChannel
// (issue and renew, with random ids and tokens and room made in a full channel table), the
// chunks of a channel's messages within the memory budgets, CloseSecureChannel, and the public
// calls through which the network layer hands over a connection's bytes and drops it. The
// framing and the channel record itself live in ua_channel.cpp.
#include <algorithm>

#include "opcua/stack/ua_server_internal.h"
#include "platform/random.h"

namespace ua {
namespace {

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
  UA_SecureChannel::Limits limits{max_message(c->localConf.maxMessageSize),
                                  max_chunks(c->localConf.maxChunkCount), 0};
  if (!has_activated_session(s, ch))
    limits.max_message = std::min(limits.max_message, cfg->maxUnfinishedWithoutSession);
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
  ack.max_message = max_message(std::min(
      c->localConf.maxMessageSize ? c->localConf.maxMessageSize : kMaxMessage, s->config->maxMessageSize));
  ack.max_chunks =
      max_chunks(c->localConf.maxChunkCount ? c->localConf.maxChunkCount : s->config->maxChunkCount);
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
  log_made_room(s, idle
                       ? "channel table full, closed channel " + std::to_string(victim->id) +
                             " without a session, idle " + std::to_string(now - victim->last_activity) + " ms"
                       : "channel table full, closed channel " + std::to_string(victim->id) +
                             " of session \"" + shown(oldest_session->name) + "\", last request " +
                             std::to_string(now - oldest_session->last) + " ms ago");
  UA_Connection* vc = victim->connection;
  if (vc) {
    vc->channel = nullptr;
    close_with_error(vc, UA_STATUSCODE_BADTCPNOTENOUGHRESOURCES, "too many channels");
  }
  drop_channel(s, victim);
}

// Reads and checks the OpenSecureChannel request in message; one that is refused closes the
// connection (false).
bool take_open_request(UA_Connection* c, const std::string& message, bool issue, OpenRequest& q) {
  Reader r(message);
  NodeId type;
  r(type);
  r(q);
  if (!r.ok() || !type.is(id::OpenReq)) {
    close_with_error(c, UA_STATUSCODE_BADDECODINGERROR, "open request");
    return false;
  }
  if (q.mode != UA_MESSAGESECURITYMODE_NONE) {
    close_with_error(c, UA_STATUSCODE_BADSECURITYMODEREJECTED, "mode");
    return false;
  }
  if ((q.type == UA_SECURITYTOKENREQUESTTYPE_ISSUE) != issue) {
    close_with_error(c, UA_STATUSCODE_BADSECURECHANNELIDINVALID, "issue or renew");
    return false;
  }
  return true;
}

// A new channel of connection c with a random id not in use, room made in a full table; null
// (and the connection closed) when none can be had.
UA_SecureChannel* issue_channel(UA_Server* s, UA_Connection* c, const Chunk& ck) {
  uint32_t id = 0;
  for (int i = 0; i < 8 && (id == 0 || channel_id_taken(s, id)); ++i)
    if (!random_id(id)) break;
  if (id == 0 || channel_id_taken(s, id)) {
    close_with_error(c, UA_STATUSCODE_BADINTERNALERROR, "no random source");
    return nullptr;
  }
  if (s->channels.size() >= s->config->maxSecureChannels) make_room(s);
  if (s->channels.size() >= s->config->maxSecureChannels) {
    close_with_error(c, UA_STATUSCODE_BADTCPNOTENOUGHRESOURCES, "too many channels");
    return nullptr;
  }
  auto fresh = std::make_unique<UA_SecureChannel>();
  fresh->connection = c;
  fresh->id = id;
  fresh->recv_seq = ck.seq;
  fresh->recv_seq_set = true;
  fresh->last_activity = mono_ms();
  UA_SecureChannel* ch = fresh.get();
  s->channels.push_back(std::move(fresh));
  c->channel = ch;
  return ch;
}

// An OpenSecureChannel. One that issues a channel comes whole in one chunk (it is small) and
// the channel exists only once it has been read; one that renews is a message of the channel.
bool open_channel(UA_Server* s, UA_Connection* c, const Chunk& ck) {
  if (ck.policy != kPolicyNone) {
    close_with_error(c, UA_STATUSCODE_BADSECURITYPOLICYREJECTED, "policy");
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
  OpenRequest q;
  if (!take_open_request(c, message, issue, q)) return false;
  uint32_t token = 0;
  if (!random_id(token, issue ? 0 : ch->token)) {
    close_with_error(c, UA_STATUSCODE_BADINTERNALERROR, "no random source");
    return false;
  }
  if (issue) {
    ch = issue_channel(s, c, ck);
    if (!ch) return false;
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
