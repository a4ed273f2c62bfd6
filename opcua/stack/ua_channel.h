// Inside the stack: UA TCP framing (Hello, Acknowledge, Error), chunk headers, and the
// secure channel with SecurityPolicy None that both the server and the client run: sequence
// numbers rising by one per chunk, messages cut into chunks and assembled from them within
// the message and chunk caps. Used by one thread at a time (the caller's lock).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "opcua/stack/ua_binary.h"
#include "opcua/stack/ua_connection.h"

namespace ua {

constexpr uint32_t kMaxMessage = 16u << 20;  // when the configuration says 0 (no limit)
constexpr uint32_t kMaxChunks = 5000;
constexpr uint32_t kMinBuffer = 8192;
// The largest chunk a server takes before the connection has a secure channel: a Hello or an
// OpenSecureChannel, which come whole in one small chunk.
constexpr uint32_t kMaxChunkBeforeChannel = 16384;
extern const char* const kPolicyNone;
extern const char* const kTransportBinary;

struct Chunk {
  char type[4] = {0, 0, 0, 0};  // "HEL", "ACK", "ERR", "OPN", "MSG", "CLO"
  char kind = 'F';              // 'F' final, 'C' more follows, 'A' abort
  uint32_t channel = 0, token = 0, seq = 0, request = 0;
  std::string policy;
  const uint8_t* body = nullptr;
  size_t body_len = 0;
  bool is(const char* t) const { return type[0] == t[0] && type[1] == t[1] && type[2] == t[2]; }
};

// Appends data to the connection's incomplete bytes and hands each complete chunk to fn;
// what remains stays in the connection. A chunk that announces more than the local receive
// buffer (or, while the connection has no secure channel, more than before_channel when that
// is not 0), or less than a header, gives BadTcpMessageTooLarge / BadTcpMessageTypeInvalid.
// fn returns false to stop (the connection was closed).
UA_StatusCode split_chunks(UA_Connection* c, const UA_ByteString& data,
                           const std::function<bool(const uint8_t*, size_t)>& fn,
                           uint32_t before_channel = 0);

// Reads the header of one complete chunk; false when it is malformed.
bool parse_chunk(const uint8_t* p, size_t n, Chunk& out);

struct Hello {
  uint32_t version = 0, recv = 0, send = 0, max_message = 0, max_chunks = 0;
  std::string url;
};
std::string encode_hello(const Hello& h);
std::string encode_ack(const Hello& h);  // url unused
std::string encode_error(UA_StatusCode code, const std::string& reason);
bool decode_hello(const Chunk& c, Hello& h, bool with_url);

// Sends bytes already framed (Hello, Acknowledge, Error) through the connection.
UA_StatusCode send_frame(UA_Connection* c, const std::string& bytes);

// The effective caps for one direction (0 in a configuration means our own cap).
uint32_t max_message(uint32_t configured);
uint32_t max_chunks(uint32_t configured);

}  // namespace ua

// One secure channel (either side).
struct UA_SecureChannel {
  enum Add { kNeedMore, kComplete, kAborted, kError };

  uint32_t id = 0;
  uint32_t token = 0;         // current token (what we send with)
  uint32_t prev_token = 0;    // server: the token before a renew, accepted until the new is used
  int64_t token_created = 0;  // monotonic, 100 ns
  uint32_t lifetime = 0;      // ms, revised
  uint32_t send_seq = 0;
  uint32_t recv_seq = 0;
  bool recv_seq_set = false;
  bool renew_pending = false;        // server: prev_token still valid
  std::vector<std::string> partial;  // the bodies of the chunks of the message being assembled
  size_t partial_size = 0;           // their bytes
  size_t partial_held = 0;           // the memory they hold
  uint32_t partial_request = 0;
  uint32_t partial_chunks = 0;
  bool assembling = false;
  int64_t last_activity = 0;  // server: monotonic ms of the last chunk received
  UA_Connection* connection = nullptr;

  // What one message may take: its size and chunk count, and the memory its unfinished chunks
  // may hold meanwhile (their bodies, each kept as it came, and their list).
  struct Limits {
    uint32_t max_message;
    uint32_t max_chunks;
    size_t room;
  };
  // Takes one OPN/MSG/CLO chunk: checks the sequence number and assembles the body. On
  // kComplete, message holds the whole body; on kError, err says why (a message beyond the
  // limits gives BadTcpMessageTooLarge and is dropped).
  Add add(const ua::Chunk& c, const Limits& limits, std::string& message, UA_StatusCode& err);
  // The limits of the local configuration, with no bound on the room.
  Add add(const ua::Chunk& c, const UA_ConnectionConfig& local, std::string& message, UA_StatusCode& err);
  // The memory the unfinished message holds.
  size_t held() const { return partial_held; }
  // Drops the unfinished message (wiped: it may hold an identity token) and frees its memory.
  void release_partial();
  // Sends one message as as many chunks as the peer's buffer needs. BadResponseTooLarge
  // (nothing sent) when it exceeds the peer's message size or chunk count.
  UA_StatusCode send(UA_Connection* c, const char* type, uint32_t request, const std::string& body);
};
