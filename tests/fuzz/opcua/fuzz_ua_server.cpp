// Feeds arbitrary bytes to the server's message handling through a connection that keeps what
// the server sends. The first byte picks how far the harness gets the peer first:
//   0: raw bytes right after the connection opened (framing, Hello);
//   1: one message body in a MSG chunk on an open channel, no session;
//   2: a request on an activated session: u16 request type, then the request after its header.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "opcua/stack/ua_channel.h"
#include "opcua/stack/ua_server.h"
#include "tests/fuzz/opcua/fuzz_chunks.h"

namespace {

// Plays the client end of a connection in memory: feed() hands bytes to the server, the send
// callback gathers the replies in Peer::sent, and answer() decodes the newest one for the ids and
// tokens the next message must carry. Each non-empty input gets its own server and Peer, while the
// configuration is built once and shared. The handshake order is fixed, because channel and token
// come from the OPN reply and the session token from the create-session reply; if either fails to
// decode, the later steps are skipped and control goes to the teardown.
struct Peer {
  // Must stay the first member: send() casts the UA_Connection pointer it is given back to Peer.
  UA_Connection c{};
  std::string sent;
};

UA_StatusCode get_buf(UA_Connection*, size_t n, UA_ByteString* b) { return UA_ByteString_allocBuffer(b, n); }
void release(UA_Connection*, UA_ByteString* b) { UA_ByteString_clear(b); }
// Takes over the buffer and frees it on both outcomes, so the caller must not release it again;
// the bytes are recorded even when the connection is already closed.
UA_StatusCode send(UA_Connection* c, UA_ByteString* b) {
  reinterpret_cast<Peer*>(c)->sent.append(reinterpret_cast<char*>(b->data), b->length);
  UA_ByteString_clear(b);
  return c->state == UA_CONNECTION_CLOSED ? UA_STATUSCODE_BADCONNECTIONCLOSED : UA_STATUSCODE_GOOD;
}
void close(UA_Connection* c) { c->state = UA_CONNECTION_CLOSED; }

void feed(UA_Server* s, Peer& p, const std::string& bytes) {
  UA_ByteString bs{bytes.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(bytes.data()))};
  UA_Server_processBinaryMessage(s, &p.c, &bs);
}

std::string chunk(const char* type, uint32_t channel, uint32_t token, uint32_t seq, uint32_t req,
                  const std::string& body) {
  return uafuzz::chunk(type, channel, token, seq, req, body);
}

// The body of the last complete MSG or OPN chunk the server sent.
std::string last_body(const std::string& sent) {
  std::string body;
  size_t pos = 0;
  while (pos + 8 <= sent.size()) {
    ua::Chunk ck;
    uint32_t size = uint32_t(uint8_t(sent[pos + 4])) | uint32_t(uint8_t(sent[pos + 5])) << 8 |
                    uint32_t(uint8_t(sent[pos + 6])) << 16 | uint32_t(uint8_t(sent[pos + 7])) << 24;
    // A size below 8 cannot cover the header, and 0 would keep pos in place forever; a cut-off
    // last chunk also ends the walk, keeping the body found so far.
    if (size < 8 || pos + size > sent.size()) break;
    if (ua::parse_chunk(reinterpret_cast<const uint8_t*>(sent.data()) + pos, size, ck) &&
        (ck.is("MSG") || ck.is("OPN")))
      body.assign(reinterpret_cast<const char*>(ck.body), ck.body_len);
    pos += size;
  }
  return body;
}

// The type is compared after out has been read, so out may hold data from another message when
// this returns false.
template <class T>
bool answer(const std::string& sent, uint32_t type, T& out) {
  std::string b = last_body(sent);
  ua::Reader r(b);
  ua::NodeId id;
  r(id);
  r(out);
  return r.ok() && id.is(type);
}

UA_ServerConfig* config() {
  static UA_ServerConfig* c = [] {
    UA_ServerConfig* k = UA_ServerConfig_new_base();
    UA_ServerConfig_addEndpointNone(k, nullptr);
    return k;
  }();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  UA_Server* s = UA_Server_new(config());
  Peer p;
  p.c.state = UA_CONNECTION_OPENING;
  p.c.localConf = UA_ConnectionConfig_default;
  p.c.remoteConf = UA_ConnectionConfig_default;
  p.c.getSendBuffer = get_buf;
  p.c.releaseSendBuffer = release;
  p.c.releaseRecvBuffer = release;
  p.c.send = send;
  p.c.close = close;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  int mode = data[0] % 3;
  uint32_t seq = 1;
  if (mode == 0) {
    feed(s, p, in);
  } else {
    feed(s, p, ua::encode_hello(ua::Hello{0, 65535, 65535, 0, 0, "opc.tcp://x"}));
    ua::OpenRequest open;
    open.lifetime = 60000;
    feed(s, p, chunk("OPN", 0, 0, seq++, 1, ua::body(ua::id::OpenReq, open)));
    ua::OpenResponse opened;
    if (answer(p.sent, ua::id::OpenResp, opened)) {
      uint32_t ch = opened.token.channel, tok = opened.token.token;
      if (mode == 1) {
        feed(s, p, chunk("MSG", ch, tok, seq++, 2, in));
      } else {
        ua::CreateSessionRequest cs;
        cs.timeout = 60000;
        feed(s, p, chunk("MSG", ch, tok, seq++, 2, ua::body(ua::id::CreateSessionReq, cs)));
        ua::CreateSessionResponse created;
        if (answer(p.sent, ua::id::CreateSessionResp, created)) {
          ua::ActivateSessionRequest act;
          act.header.token = created.token;
          feed(s, p, chunk("MSG", ch, tok, seq++, 3, ua::body(ua::id::ActivateReq, act)));
          if (in.size() >= 2) {
            // Low byte first: input bytes 0x34 0x12 give type 0x1234.
            uint16_t type = uint16_t(uint8_t(in[0]) | uint8_t(in[1]) << 8);
            ua::RequestHeader h;
            h.token = created.token;
            std::string body = ua::encode(ua::nid(type)) + ua::encode(h) + in.substr(2);
            feed(s, p, chunk("MSG", ch, tok, seq++, 4, body));
            UA_Server_run_iterate(s, false);
          }
        }
      }
    }
  }
  // The connection lives on this stack frame, so the server has to let go of it before it is
  // deleted and Peer goes out of scope.
  UA_Server_removeConnection(s, &p.c);
  UA_Server_delete(s);
  return 0;
}
