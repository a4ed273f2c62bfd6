// The server side of the OPC UA network layer (opcua/net.cpp) with the stack behind it, fed
// the way the socket layer feeds it: the bytes of one connection arrive as blocks of 1 to 1024
// bytes in its receive queue, several blocks may be queued before a pass of the layer's listen
// (merged deliveries) and one chunk may be spread over blocks and passes (split deliveries).
// The socket layer is replaced here by the three calls the layer makes (receive from the queue,
// send, disconnect); the queue is the platform's own.
// Input: byte 0 picks the scenario, bytes 1-4 seed the delivery pattern, the rest is the payload:
//   0: the payload right after the connection opened (framing, Hello);
//   1: a Hello, an OpenSecureChannel and a CreateSession sent as several chunks, then the raw
//      payload;
//   2: as 1, then the payload as the body of a message in several chunks of the channel.
// In scenarios 1 and 2 the answers to the well-formed start (Acknowledge, OpenSecureChannel,
// CreateSession) must come whatever the delivery pattern: a fault of the reassembly traps.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "opcua/net.h"
#include "opcua/stack/ua_channel.h"
#include "platform/queue.h"
#include "platform/sock.h"
#include "tests/fuzz/opcua/fuzz_chunks.h"

namespace {

struct fake_socket {
  sock_connection conn;
  bool up = true;
  std::string sent;
};
fake_socket peer;

uint32_t rng_state = 1;
uint32_t rng() {
  rng_state ^= rng_state << 13;
  rng_state ^= rng_state >> 17;
  rng_state ^= rng_state << 5;
  return rng_state;
}

}  // namespace

// The socket layer's calls that the network layer makes, on the one fake connection.
int32_t sock_write(sock_connection* c, const void* data, uint32_t len) {
  if (c != &peer.conn || !peer.up) return -1;
  if (len) peer.sent.append(static_cast<const char*>(data), len);
  return static_cast<int32_t>(len);
}
int32_t sock_read_stream(sock_connection* c, uint8_t* buf, uint32_t n, uint32_t) {
  if (!c || !c->rx) return -1;
  return static_cast<int32_t>(queue_read_stream(c->rx, buf, n, 0, nullptr));
}
void sock_disconnect(sock_connection* c) {
  if (c == &peer.conn) peer.up = false;
}

namespace {

struct server_under_test {
  UA_ServerConfig* config = uanet_server_config_new(4840, nullptr, nullptr);
  UA_Server* server = UA_Server_new(config);
  server_under_test() {
    UA_Server_run_startup(server);
    peer.conn.descriptor.kind = SOCK_KIND_ACCEPTED;
    peer.conn.rx = queue_create(32, 0);  // as the socket layer's receive queues
  }
};

server_under_test& sut() {
  static server_under_test s;
  return s;
}

bool connected() { return uanet_layer_connection_count(sut().server) > 0; }

// Queues bytes as blocks of the pattern, a few blocks per pass of listen (fewer when the queue
// is full, as the socket layer reads no more then).
void deliver(const std::string& bytes) {
  size_t pos = 0;
  while (pos < bytes.size() && connected()) {
    const uint32_t blocks = 1 + rng() % 8;
    for (uint32_t b = 0; b < blocks && pos < bytes.size() && !queue_is_full(peer.conn.rx); ++b) {
      const size_t most = (rng() & 1) ? 16 : 1024;
      const size_t n = std::min<size_t>(bytes.size() - pos, 1 + rng() % most);
      queue_put(peer.conn.rx, bytes.data() + pos, static_cast<uint32_t>(n), nullptr, 0, nullptr);
      pos += n;
    }
    uanet_layer_listen(&sut().config->networkLayers[0], sut().server, 0);
  }
  // What is still queued is taken by the next passes.
  for (int i = 0; i < 4 && connected() && queue_count(peer.conn.rx) > 0; ++i)
    uanet_layer_listen(&sut().config->networkLayers[0], sut().server, 0);
}

// A message of the channel cut into chunks of at most `most` body bytes.
std::string chunks(const char* type, uint32_t channel, uint32_t token, uint32_t& seq, uint32_t request,
                   const std::string& body, size_t most) {
  std::string out;
  size_t off = 0;
  do {
    const size_t n = std::min(body.size() - off, most);
    out += uafuzz::chunk(type, channel, token, seq, request, body.substr(off, n), off + n == body.size());
    off += n;
  } while (off < body.size());
  return out;
}

// Whether the server sent a chunk of this type ("ACK", "OPN", "MSG") since from.
bool answered(const char* type, size_t from) { return peer.sent.find(type, from) != std::string::npos; }

// The channel and token of the server's OpenSecureChannel answer.
bool opened(uint32_t& channel, uint32_t& token) {
  const size_t at = peer.sent.find("OPNF");
  if (at == std::string::npos || peer.sent.size() - at < 12) return false;
  ua::Chunk ck;
  const auto* p = reinterpret_cast<const uint8_t*>(peer.sent.data()) + at;
  const uint32_t size = uint32_t(p[4]) | uint32_t(p[5]) << 8 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 24;
  if (size > peer.sent.size() - at || !ua::parse_chunk(p, size, ck)) return false;
  ua::Reader r(ck.body, ck.body_len);
  ua::NodeId type;
  ua::OpenResponse resp;
  r(type);
  r(resp);
  channel = resp.token.channel;
  token = resp.token.token;
  return r.ok();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5 || size > 70000) return 0;
  server_under_test& s = sut();
  const int mode = data[0] % 3;
  rng_state =
      (uint32_t(data[1]) | uint32_t(data[2]) << 8 | uint32_t(data[3]) << 16 | uint32_t(data[4]) << 24) | 1;
  const std::string payload(reinterpret_cast<const char*>(data) + 5, size - 5);
  queue_flush(peer.conn.rx);
  peer.up = true;
  peer.sent.clear();
  peer.conn.connected = 1;
  uanet_layer_add_connection(s.server, 7, &peer.conn);

  if (mode == 0) {
    deliver(payload);
  } else {
    uint32_t seq = 1;
    ua::OpenRequest open;
    open.lifetime = 60000;
    deliver(ua::encode_hello(ua::Hello{0, 65535, 65535, 0, 0, "opc.tcp://fuzz"}) +
            chunks("OPN", 0, 0, seq, 1, ua::body(ua::id::OpenReq, open), 1 << 20));
    uint32_t channel = 0, token = 0;
    if (!answered("ACKF", 0) || !opened(channel, token)) __builtin_trap();
    ua::CreateSessionRequest cs;
    cs.timeout = 60000;
    cs.name = std::string(200, 's');  // long enough for several chunks
    const size_t mark = peer.sent.size();
    std::string rest =
        chunks("MSG", channel, token, seq, 2, ua::body(ua::id::CreateSessionReq, cs), 1 + rng() % 100);
    if (mode == 1) {
      rest += payload;
    } else {
      ua::RequestHeader h;
      rest += chunks("MSG", channel, token, seq, 3, ua::encode(ua::nid(631)) + ua::encode(h) + payload,
                     1 + rng() % 4000);
    }
    deliver(rest);
    if (!answered("MSGF", mark)) __builtin_trap();
  }
  // The socket goes away: the next pass reaps the connection and its channel.
  uanet_server_drop_socket(s.server, &peer.conn);
  uanet_layer_listen(&s.config->networkLayers[0], s.server, 0);
  if (connected()) __builtin_trap();
  return 0;
}
