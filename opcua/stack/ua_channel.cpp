// UA TCP framing and the SecurityPolicy None secure channel.
#include "opcua/stack/ua_channel.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Cuts the incoming byte stream into UA TCP chunks and builds the outgoing ones, with sequence
// checks and size caps in both directions. Received bytes go through split_chunks, which hands
// over whole chunks; parse_chunk reads their headers, and UA_SecureChannel::add joins the bodies
// into a message. Outgoing messages go through UA_SecureChannel::send, which cuts them to the
// peer's limits and passes each frame to send_frame. Between calls, the connection holds the bytes
// of an unfinished chunk, while the channel holds the unfinished message and the sequence numbers.
const UA_ConnectionConfig UA_ConnectionConfig_default = {0, 65535, 65535, 0, 0};

// Pending bytes may hold part of an identity token: wiped before they are freed.
void UA_Connection_clearIncomplete(UA_Connection* c) { UA_String_clearSecret(&c->incompleteMessage); }

namespace ua {

const char* const kPolicyNone = "http://opcfoundation.org/UA/SecurityPolicy#None";
const char* const kTransportBinary = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";

// The configuration can lower the built-in cap but not lift it: 0 and 32 MiB both give 16 MiB,
// while 1000000 stays 1000000.
uint32_t max_message(uint32_t configured) {
  return configured == 0 || configured > kMaxMessage ? kMaxMessage : configured;
}
uint32_t max_chunks(uint32_t configured) {
  return configured == 0 || configured > kMaxChunks ? kMaxChunks : configured;
}

namespace {

// Reads little-endian whatever the host order: bytes 1C 00 00 00 give 28. Each byte is widened
// before its shift, so a high p[3] cannot overflow a signed int.
uint32_t rd32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Compares exactly three bytes, so p needs no terminator. RHE passes here, but parse_chunk then
// refuses it.
bool known_type(const uint8_t* p) {
  static const char* types[] = {"HEL", "ACK", "ERR", "OPN", "MSG", "CLO", "RHE"};
  for (const char* t : types)
    if (std::memcmp(p, t, 3) == 0) return true;
  return false;
}

}  // namespace

UA_StatusCode split_chunks(UA_Connection* c, const UA_ByteString& data,
                           const std::function<bool(const uint8_t*, size_t)>& fn, uint32_t before_channel) {
  uint32_t limit = c->localConf.recvBufferSize ? c->localConf.recvBufferSize : 65535;
  if (limit < kMinBuffer) limit = kMinBuffer;
  // Work on the incomplete bytes plus the new ones without copying when nothing is pending.
  std::string joined;
  struct Wipe {
    std::string& s;
    ~Wipe() { wipe(s); }
  } wipe_joined{joined};
  const uint8_t* p = data.data;
  size_t n = data.data ? data.length : 0;
  if (c->incompleteMessage.length > 0) {
    joined.assign(reinterpret_cast<const char*>(c->incompleteMessage.data), c->incompleteMessage.length);
    if (n) joined.append(reinterpret_cast<const char*>(p), n);
    UA_String_clearSecret(&c->incompleteMessage);
    p = reinterpret_cast<const uint8_t*>(joined.data());
    n = joined.size();
  }
  size_t pos = 0;
  while (n - pos >= 8) {
    const uint8_t* h = p + pos;
    if (!known_type(h) || (h[3] != 'F' && h[3] != 'C' && h[3] != 'A'))
      return UA_STATUSCODE_BADTCPMESSAGETYPEINVALID;
    uint32_t size = rd32(h + 4);
    if (size < 8) return UA_STATUSCODE_BADTCPMESSAGETYPEINVALID;
    if (size > limit || (before_channel && !c->channel && size > before_channel))
      return UA_STATUSCODE_BADTCPMESSAGETOOLARGE;
    if (n - pos < size) break;
    if (!fn(h, size)) return UA_STATUSCODE_GOOD;  // the connection went away: drop the rest
    pos += size;
  }
  if (pos < n) {
    UA_String_clearSecret(&c->incompleteMessage);
    if (UA_ByteString_allocBuffer(&c->incompleteMessage, n - pos) != UA_STATUSCODE_GOOD)
      return UA_STATUSCODE_BADOUTOFMEMORY;
    std::memcpy(c->incompleteMessage.data, p + pos, n - pos);
  }
  return UA_STATUSCODE_GOOD;
}

// out.body points into p and owns nothing, so it is valid only as long as the caller's buffer.
// Under split_chunks that means during the callback.
bool parse_chunk(const uint8_t* p, size_t n, Chunk& out) {
  if (n < 8) return false;
  std::memcpy(out.type, p, 3);
  out.kind = char(p[3]);
  Reader r(p + 8, n - 8);
  if (out.is("HEL") || out.is("ACK") || out.is("ERR")) {
    out.body = p + 8;
    out.body_len = n - 8;
    // Connection messages have no channel or sequence header and cannot be split, so only the
    // final kind is accepted.
    return out.kind == 'F';
  }
  out.channel = r.u32();
  if (out.is("OPN")) {
    out.policy = r.str();
    r.skip(r.byte_length());  // sender certificate
    r.skip(r.byte_length());  // receiver thumbprint
  } else if (out.is("MSG") || out.is("CLO")) {
    out.token = r.u32();
  } else {
    return false;
  }
  out.seq = r.u32();
  out.request = r.u32();
  if (!r.ok()) return false;
  out.body = r.here();
  out.body_len = r.left();
  return true;
}

namespace {

// A hello and its acknowledgement carry the same limits; only the hello names the endpoint.
std::string hello_frame(const char* type, const Hello& h, bool with_url) {
  Writer w;
  w.buf = type;
  // Placeholder for the size at offset 4, filled in once the frame is complete. An acknowledgement
  // comes to 28 bytes: 4 of type, 4 of size and five 4-byte numbers.
  w.u32(0);
  w.u32(h.version);
  w.u32(h.recv);
  w.u32(h.send);
  w.u32(h.max_message);
  w.u32(h.max_chunks);
  if (with_url) w.str(h.url);
  w.put_u32_at(4, uint32_t(w.buf.size()));
  return w.buf;
}

}  // namespace

std::string encode_hello(const Hello& h) { return hello_frame("HELF", h, true); }

std::string encode_ack(const Hello& h) { return hello_frame("ACKF", h, false); }

std::string encode_error(UA_StatusCode code, const std::string& reason) {
  Writer w;
  w.buf = "ERRF";
  w.u32(0);
  w.u32(code);
  w.str(reason);
  w.put_u32_at(4, uint32_t(w.buf.size()));
  return w.buf;
}

bool decode_hello(const Chunk& c, Hello& h, bool with_url) {
  Reader r(c.body, c.body_len);
  h.version = r.u32();
  h.recv = r.u32();
  h.send = r.u32();
  h.max_message = r.u32();
  h.max_chunks = r.u32();
  if (with_url) {
    uint32_t n = r.byte_length();
    if (n > 4096) return false;
    r.skip(0);
    h.url = std::string(reinterpret_cast<const char*>(r.here()), r.ok() ? n : 0);
    r.skip(n);
  }
  return r.ok();
}

UA_StatusCode send_frame(UA_Connection* c, const std::string& bytes) {
  UA_ByteString buf{0, nullptr};
  UA_StatusCode rc = c->getSendBuffer(c, bytes.size(), &buf);
  if (rc != UA_STATUSCODE_GOOD) return rc;
  std::memcpy(buf.data, bytes.data(), bytes.size());
  buf.length = bytes.size();
  return c->send(c, &buf);
}

}  // namespace ua

void UA_SecureChannel::release_partial() {
  for (std::string& p : partial) ua::wipe(p);
  std::vector<std::string>().swap(partial);
  partial_size = 0;
  partial_held = 0;
}

UA_SecureChannel::Add UA_SecureChannel::add(const ua::Chunk& c, const UA_ConnectionConfig& local,
                                            std::string& message, UA_StatusCode& err) {
  return add(c, Limits{ua::max_message(local.maxMessageSize), ua::max_chunks(local.maxChunkCount), SIZE_MAX},
             message, err);
}

UA_SecureChannel::Add UA_SecureChannel::add(const ua::Chunk& c, const Limits& limits, std::string& message,
                                            UA_StatusCode& err) {
  if (recv_seq_set) {
    bool wrapped = recv_seq > 4294966271u && c.seq < 1024;
    if (c.seq != recv_seq + 1 && !wrapped) {
      err = UA_STATUSCODE_BADSEQUENCENUMBERINVALID;
      return kError;
    }
  }
  recv_seq = c.seq;
  recv_seq_set = true;
  if (c.kind == 'A') {
    release_partial();
    assembling = false;
    return kAborted;
  }
  if (assembling && c.request != partial_request) {
    err = UA_STATUSCODE_BADTCPMESSAGETYPEINVALID;  // chunks of two messages interleaved
    return kError;
  }
  if (!assembling) {
    release_partial();
    partial_chunks = 0;
    partial_request = c.request;
    assembling = true;
  }
  const char* body = reinterpret_cast<const char*>(c.body);
  const size_t need = partial_size + c.body_len;
  bool fits = ++partial_chunks <= limits.max_chunks && need <= limits.max_message;
  if (fits && c.kind == 'C') {
    // A body as it came (its allocation and the allocator's header) and, when the list grows,
    // the list's new room.
    constexpr size_t piece_overhead = sizeof(std::string) + 16;
    size_t list = partial.capacity() * sizeof(std::string);
    if (partial.size() == partial.capacity())
      list = std::max<size_t>(4, partial.capacity() * 2) * sizeof(std::string);
    const size_t pieces = partial_held - partial.capacity() * sizeof(std::string);
    const size_t after = pieces + c.body_len + piece_overhead + list;
    fits = after <= limits.room;
    if (fits) {
      partial.emplace_back(body, c.body_len);
      partial_size = need;
      partial_held =
          pieces + partial.back().capacity() + piece_overhead + partial.capacity() * sizeof(std::string);
      return kNeedMore;
    }
  }
  if (!fits) {
    release_partial();
    assembling = false;
    err = UA_STATUSCODE_BADTCPMESSAGETOOLARGE;
    return kError;
  }
  // The last chunk: the message whole, in one allocation of its size.
  message.clear();
  message.reserve(need);
  for (const std::string& p : partial) message.append(p);
  message.append(body, c.body_len);
  release_partial();
  assembling = false;
  return kComplete;
}

UA_StatusCode UA_SecureChannel::send(UA_Connection* c, const char* type, uint32_t request,
                                     const std::string& body) {
  bool open = std::memcmp(type, "OPN", 3) == 0;
  size_t header = open ? 8 + 4 + 4 + std::strlen(ua::kPolicyNone) + 4 + 4 : 16;
  header += 8;  // sequence number, request id
  uint32_t chunk = c->remoteConf.recvBufferSize ? c->remoteConf.recvBufferSize : 65535;
  if (c->localConf.sendBufferSize && c->localConf.sendBufferSize < chunk) chunk = c->localConf.sendBufferSize;
  if (chunk < ua::kMinBuffer) chunk = ua::kMinBuffer;
  size_t per = chunk - header;
  size_t count = body.empty() ? 1 : (body.size() + per - 1) / per;
  if (body.size() > ua::max_message(c->remoteConf.maxMessageSize) ||
      count > ua::max_chunks(c->remoteConf.maxChunkCount))
    return UA_STATUSCODE_BADRESPONSETOOLARGE;
  size_t off = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t len = std::min(per, body.size() - off);
    ua::Writer w;
    w.buf.reserve(header + len);
    w.buf.append(type, 3);
    w.u8(i + 1 == count ? 'F' : 'C');
    w.u32(uint32_t(header + len));
    w.u32(id);
    if (open) {
      w.str(ua::kPolicyNone);
      w.i32(-1);
      w.i32(-1);
    } else {
      w.u32(token);
    }
    send_seq = send_seq >= 4294966271u ? 1 : send_seq + 1;
    w.u32(send_seq);
    w.u32(request);
    w.buf.append(body, off, len);
    off += len;
    UA_StatusCode rc = ua::send_frame(c, w.buf);
    ua::wipe(w.buf);
    if (rc != UA_STATUSCODE_GOOD) return rc;
  }
  return UA_STATUSCODE_GOOD;
}
