// The OPC UA binary encoding inside the stack: the built-in types as C++ values, a bounded
// reader and a writer, and the request, response and notification records of the services.
// Every decoder checks each length against the bytes left and caps nesting; a failed decode
// leaves the reader failed (BadDecodingError to the peer), never reads past its bytes.
// Pure functions and values: no locks, no shared state.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "opcua/stack/ua_types.h"

namespace ua {

// Gives the stack one description per message record that serves both decoding and encoding. A
// record lists its members in UA_IO, and Reader and Writer both walk that list, so its order is
// the wire order. Reader remembers the first failure and yields zeros from then on, which lets
// callers decode a whole record and test ok() once. Writer appends to a growing buffer, and body()
// and extension() put the encoding id in front of a record. Values inside variants stay encoded
// until get() or to_c() takes them out.
constexpr int kMaxDepth = 16;           // nesting of variants, data values, diagnostics
constexpr uint32_t kMaxArray = 100000;  // elements of one array (strings: bytes left only)

// Built-in wire ids.
enum Builtin : uint8_t {
  // These codes do three jobs: the type bits of a variant, the ids of the same data types in
  // namespace 0, and the position in UA_TYPES plus one. Inserting or moving an entry would break
  // all three.
  kBoolean = 1,
  kSByte,
  kByte,
  kInt16,
  kUInt16,
  kInt32,
  kUInt32,
  kInt64,
  kUInt64,
  kFloat,
  kDouble,
  kString,
  kDateTime,
  kGuid,
  kByteString,
  kXmlElement,
  kNodeId,
  kExpandedNodeId,
  kStatusCode,
  kQualifiedName,
  kLocalizedText,
  kExtensionObject,
  kDataValue,
  kVariant,
  kDiagnosticInfo
};

struct NodeId {
  uint16_t ns = 0;
  uint8_t kind = 0;  // 0 numeric, 3 string, 4 guid (16 bytes in wire order in str), 5 bytes
  uint32_t num = 0;
  std::string str;

  // Only numeric id 0 in namespace 0 is null; an empty string id is not.
  bool null() const { return ns == 0 && kind == 0 && num == 0; }
  bool operator==(const NodeId& o) const {
    // Only the member that the kind uses is compared.
    return ns == o.ns && kind == o.kind && (kind == 0 ? num == o.num : str == o.str);
  }
  bool operator!=(const NodeId& o) const { return !(*this == o); }
  // Matches namespace 0 only, so number 24 in another namespace is not BaseDataType.
  bool is(uint32_t n) const { return ns == 0 && kind == 0 && num == n; }
};
inline NodeId nid(uint32_t num, uint16_t ns = 0) { return NodeId{ns, 0, num, {}}; }
inline NodeId sid(uint16_t ns, std::string s) { return NodeId{ns, 3, 0, std::move(s)}; }
std::string to_text(const NodeId& n);  // ns=1;s=x form, for diagnostics in tests

struct NodeIdHash {
  size_t operator()(const NodeId& n) const {
    // num and str are mixed in whatever the kind, while == looks at one of them. Equal ids
    // therefore hash alike only while the unused member keeps its default, as nid(), sid() and the
    // reader leave it.
    return std::hash<std::string>()(n.str) ^ (size_t(n.num) * 31 + n.ns * 7 + n.kind);
  }
};

// An empty uri and a server of 0 mean a node of this server; neither is then sent.
struct ExpandedNodeId {
  NodeId id;
  std::string uri;
  uint32_t server = 0;
};

struct QualifiedName {
  uint16_t ns = 0;
  std::string name;
};

struct LocalizedText {
  std::string locale;
  std::string text;
};

// The body holds the record's encoded bytes. They are decoded in a second step, once type has told
// which record to expect.
struct ExtensionObject {
  NodeId type;      // the encoding id
  uint8_t enc = 0;  // 0 no body, 1 binary, 2 XML
  std::string body;
};

// A variant keeps its elements in their encoded form: the decoder checks them element by
// element and keeps the bytes, so values compare, copy and re-encode without conversion.
struct Variant {
  uint8_t type = 0;  // 0 empty, else a Builtin
  bool array = false;
  // Stays -1 for a scalar too, so array must be looked at before this.
  int32_t length = -1;  // element count of an array; -1 a null array
  std::vector<int32_t> dims;
  // The elements back to back, without the array's length. Two Int32 values take 8 bytes.
  std::string raw;

  bool empty() const { return type == 0; }
  bool operator==(const Variant& o) const {
    // The comparison is by encoded bytes. Two NaNs with the same bits are equal, 0.0 and -0.0 are
    // not, and a null string differs from one of length 0.
    return type == o.type && array == o.array && length == o.length && dims == o.dims && raw == o.raw;
  }
};

// The flags decide what is sent: Writer skips a field whose flag is false, whatever it holds. A
// missing status means Good.
struct DataValue {
  bool has_value = false, has_status = false, has_src = false, has_srv = false;
  bool has_src_pico = false, has_srv_pico = false;
  Variant value;
  uint32_t status = 0;
  int64_t src_ts = 0, srv_ts = 0;
  uint16_t src_pico = 0, srv_pico = 0;
};

// Read from the wire and thrown away.
struct DiagnosticInfo {};

// Reads from memory it does not own, which must outlive it. After the first failure each read
// returns 0 or an empty value, so a result counts only once ok() has been checked.
class Reader {
 public:
  Reader(const void* p, size_t n) : p_(static_cast<const uint8_t*>(p)), n_(n) {}
  explicit Reader(const std::string& s) : Reader(s.data(), s.size()) {}
  explicit Reader(std::string&&) = delete;  // would read a string that is gone

  bool ok() const { return ok_; }
  size_t left() const { return n_ - pos_; }
  size_t pos() const { return pos_; }
  const uint8_t* here() const { return p_ + pos_; }
  void fail() {
    ok_ = false;
    // Moving to the end makes left() 0, so loops and length checks that depend on the bytes left
    // stop as well.
    pos_ = n_;
  }
  bool need(size_t k) {
    // Comparing k with the bytes left, not pos_ + k with the size, cannot overflow.
    if (!ok_ || k > left()) {
      fail();
      return false;
    }
    return true;
  }
  void skip(size_t k) {
    if (need(k)) pos_ += k;
  }

  uint8_t u8() { return need(1) ? p_[pos_++] : 0; }
  uint16_t u16() { return uint16_t(le(2)); }
  uint32_t u32() { return uint32_t(le(4)); }
  uint64_t u64() { return le(8); }
  // The same 32 bits read as signed, so FF FF FF FF gives the -1 that marks null lengths.
  int32_t i32() { return int32_t(u32()); }
  // A length prefix: -1 (null) reads as 0; a length past the bytes left fails.
  uint32_t length(size_t min_elem);
  // The length of a string or byte string: only the bytes left bound it.
  uint32_t byte_length();
  std::string str();

  void operator()(bool& v) { v = u8() != 0; }
  void operator()(uint8_t& v) { v = u8(); }
  void operator()(int8_t& v) { v = int8_t(u8()); }
  void operator()(uint16_t& v) { v = u16(); }
  void operator()(int16_t& v) { v = int16_t(u16()); }
  void operator()(uint32_t& v) { v = u32(); }
  void operator()(int32_t& v) { v = i32(); }
  void operator()(uint64_t& v) { v = u64(); }
  void operator()(int64_t& v) { v = int64_t(u64()); }
  void operator()(float& v) {
    uint32_t b = u32();
    // Copies the bits. A cast would convert the number instead and turn the bits 3F800000 into
    // 1065353216.0, not 1.0.
    std::memcpy(&v, &b, 4);
  }
  void operator()(double& v) {
    uint64_t b = u64();
    std::memcpy(&v, &b, 8);
  }
  void operator()(std::string& v) { v = str(); }
  void operator()(NodeId& v);
  void operator()(ExpandedNodeId& v);
  void operator()(QualifiedName& v);
  void operator()(LocalizedText& v);
  void operator()(ExtensionObject& v);
  void operator()(Variant& v);
  void operator()(DataValue& v);
  void operator()(DiagnosticInfo& v);
  template <class T>
  void operator()(std::vector<T>& v) {
    // An element is counted as at least one byte, so the claimed number cannot exceed the bytes
    // left. A null array reads as an empty vector.
    uint32_t n = length(1);
    v.clear();
    // The loop ends at the first failure. The vector may then hold a half-read last element, so
    // the caller has to test ok().
    for (uint32_t i = 0; i < n && ok_; ++i) {
      v.emplace_back();
      (*this)(v.back());
    }
  }
  // Taken for the records that have an io() member; the built-in types use the overloads above. A
  // type with neither does not compile.
  template <class T>
  requires requires(T& t, Reader& r) { t.io(r); }
  void operator()(T& t) { t.io(*this); }

  // Checks one element of a built-in type (used by variants) and moves past it.
  void element(uint8_t type);

 private:
  uint64_t le(int k) {
    if (!need(size_t(k))) return 0;
    uint64_t v = 0;
    // Starts with the highest byte and shifts, so the result does not depend on the host's byte
    // order: 77 02 becomes 0x02, then 0x0277, which is 631.
    for (int i = k - 1; i >= 0; --i) v = (v << 8) | p_[pos_ + size_t(i)];
    pos_ += size_t(k);
    return v;
  }
  // Expects the form without its flag bits; the callers deal with those first.
  void nodeid_body(NodeId& v, uint8_t form);

  const uint8_t* p_;
  size_t n_;
  // Never passes n_, which left() relies on because its subtraction is unsigned.
  size_t pos_ = 0;
  // Goes from true to false once and is not set back, so a Reader cannot be reused after a
  // failure.
  bool ok_ = true;
  // Shared by variants, data values and diagnostics, so a mix of them counts towards the same
  // limit.
  int depth_ = 0;
};

// Has no error state: whatever it is given is appended. Limits on the size of a message must be
// applied by the code that uses buf.
class Writer {
 public:
  std::string buf;

  void u8(uint8_t v) { buf.push_back(char(v)); }
  void u16(uint16_t v) { le(v, 2); }
  void u32(uint32_t v) { le(v, 4); }
  void u64(uint64_t v) { le(v, 8); }
  void i32(int32_t v) { u32(uint32_t(v)); }
  void str(const std::string& s) {  // empty strings go out as null (-1)
    // Reader::str returns an empty string for both -1 and 0, so the stack reads back what it
    // wrote.
    if (s.empty()) {
      i32(-1);
    } else {
      u32(uint32_t(s.size()));
      buf += s;
    }
  }
  // Fills in a number that is known only after later bytes were written, such as a size. The four
  // bytes at that offset must already exist, as the buffer is not extended.
  void put_u32_at(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) buf[at + size_t(i)] = char((v >> (8 * i)) & 0xFF);
  }

  void operator()(const bool& v) { u8(v ? 1 : 0); }
  void operator()(const uint8_t& v) { u8(v); }
  void operator()(const int8_t& v) { u8(uint8_t(v)); }
  void operator()(const uint16_t& v) { u16(v); }
  void operator()(const int16_t& v) { u16(uint16_t(v)); }
  void operator()(const uint32_t& v) { u32(v); }
  void operator()(const int32_t& v) { i32(v); }
  void operator()(const uint64_t& v) { u64(v); }
  void operator()(const int64_t& v) { u64(uint64_t(v)); }
  void operator()(const float& v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    u32(b);
  }
  void operator()(const double& v) {
    uint64_t b;
    std::memcpy(&b, &v, 8);
    u64(b);
  }
  void operator()(const std::string& v) { str(v); }
  void operator()(const NodeId& v);
  void operator()(const ExpandedNodeId& v);
  void operator()(const QualifiedName& v);
  void operator()(const LocalizedText& v);
  void operator()(const ExtensionObject& v);
  void operator()(const Variant& v);
  void operator()(const DataValue& v);
  void operator()(const DiagnosticInfo&) { u8(0); }
  template <class T>
  void operator()(const std::vector<T>& v) {
    // An empty vector is sent as length 0, unlike an empty string, which is sent as null.
    u32(uint32_t(v.size()));
    for (const T& e : v) (*this)(e);
  }
  template <class T>
  requires requires(T& t, Writer& w) { t.io(w); }
  // One non-const io() serves both directions. Writer's overloads take their arguments by const
  // reference, so the record is not changed despite the cast.
  void operator()(const T& t) { const_cast<T&>(t).io(*this); }

 private:
  void le(uint64_t v, int k) {
    // Lowest byte first, the mirror of Reader::le: 631 in two bytes goes out as 77 02.
    for (int i = 0; i < k; ++i) buf.push_back(char((v >> (8 * i)) & 0xFF));
  }
};

template <class T>
std::string encode(const T& v) {
  Writer w;
  w(v);
  return w.buf;
}

// Decodes the whole of bytes into v; false when the bytes do not hold exactly one value.
template <class T>
bool decode(const std::string& bytes, T& v) {
  Reader r(bytes);
  r(v);
  // Bytes left over count as an error too. When this is false, v may already be partly
  // overwritten.
  return r.ok() && r.left() == 0;
}

// Variants of one element or an array; get() reads back a scalar of the expected type.
template <class T>
Variant scalar(uint8_t type, const T& v) {
  Variant out;
  out.type = type;
  // Nothing checks that T matches type, and T alone sets the width. An int passed with kDouble
  // would store 4 bytes where a reader expects 8, so callers pass the exact type or cast to it.
  out.raw = encode(v);
  return out;
}
template <class T>
Variant array(uint8_t type, const std::vector<T>& v) {
  Variant out;
  out.type = type;
  out.array = true;
  // An empty vector gives an array of length 0, not a null array.
  out.length = int32_t(v.size());
  Writer w;
  // The elements are written one by one because passing the vector itself would put a count in
  // front, which raw must not contain.
  for (const T& e : v) w(e);
  out.raw = std::move(w.buf);
  return out;
}
template <class T>
bool get(const Variant& v, uint8_t type, T& out) {
  // On a wrong type or an array, out is left untouched. There is no conversion: an Int32 variant
  // does not give an Int64.
  if (v.type != type || v.array) return false;
  return decode(v.raw, out);
}

// Conversions between the stack's values and the public C records.
UA_NodeId to_c(const NodeId& n);
NodeId from_c(const UA_NodeId& n);
std::string from_c(const UA_String& s);
UA_String to_c(const std::string& s);
// A C variant of every built-in type but DataValue, Variant and DiagnosticInfo elements.
UA_StatusCode to_c(const Variant& v, UA_Variant& out);
UA_StatusCode from_c(const UA_Variant& v, Variant& out);
UA_StatusCode to_c(const DataValue& v, UA_DataValue& out);
UA_StatusCode from_c(const UA_DataValue& v, DataValue& out);

// Overwrites the characters of a string that held a secret.
void wipe(std::string& s);

// ---- records of the services ----------------------------------------------------------------

namespace id {  // DefaultBinary encoding ids
// body() puts one of these in front of a message as a node id. ReadReq, 631, becomes 01 00 77 02,
// since it does not fit the one-byte form.
constexpr uint32_t ServiceFault = 397, FindServersReq = 422, FindServersResp = 425, GetEndpointsReq = 428,
                   GetEndpointsResp = 431, OpenReq = 446, OpenResp = 449, CloseChannelReq = 452,
                   CreateSessionReq = 461, CreateSessionResp = 464, ActivateReq = 467, ActivateResp = 470,
                   CloseSessionReq = 473, CloseSessionResp = 476, BrowseReq = 527, BrowseResp = 530,
                   BrowseNextReq = 533, BrowseNextResp = 536, TranslateReq = 554, TranslateResp = 557,
                   RegisterReq = 560, RegisterResp = 563, UnregisterReq = 566, UnregisterResp = 569,
                   ReadReq = 631, ReadResp = 634, WriteReq = 673, WriteResp = 676, CreateMonReq = 751,
                   CreateMonResp = 754, ModifyMonReq = 763, ModifyMonResp = 766, SetMonModeReq = 769,
                   SetMonModeResp = 772, DeleteMonReq = 781, DeleteMonResp = 784, CreateSubReq = 787,
                   CreateSubResp = 790, ModifySubReq = 793, ModifySubResp = 796, SetPubModeReq = 799,
                   SetPubModeResp = 802, PublishReq = 826, PublishResp = 829, RepublishReq = 832,
                   RepublishResp = 835, TransferReq = 841, TransferResp = 844, DeleteSubReq = 847,
                   DeleteSubResp = 850;
// These name records carried inside an extension object, not whole messages.
constexpr uint32_t AnonymousToken = 321, UserNameToken = 324, X509Token = 327, IssuedToken = 940,
                   DataChangeFilter = 724, EventFilter = 727, AggregateFilter = 730,
                   DataChangeNotification = 811, StatusChangeNotification = 820, EventNotificationList = 916,
                   ServerStatus = 864, BuildInfo = 340;
}  // namespace id

namespace ns0 {  // nodes of namespace 0 that the stack's code names (its tables define them all)
// Meant for NodeId::is() and nid(), which assume namespace 0. Structure (22) and BaseDataType (24)
// have the same numbers as kExtensionObject and kVariant.
constexpr uint32_t Structure = 22, BaseDataType = 24, Number = 26, Integer = 27, UInteger = 28,
                   Enumeration = 29, References = 31, Organizes = 35, HasTypeDefinition = 40, HasSubtype = 45,
                   HasProperty = 46, BaseObjectType = 58, FolderType = 61, BaseVariableType = 62,
                   BaseDataVariableType = 63, PropertyType = 68, ModellingRuleMandatory = 78,
                   ModellingRuleOptional = 80, RootFolder = 84, ObjectTypesFolder = 88,
                   VariableTypesFolder = 89, DataTypesFolder = 90, ReferenceTypesFolder = 91,
                   ModellingRules = 2996;
}  // namespace ns0

// Gives a record its io() member. The order of the arguments is the wire order, whatever the order
// of declaration, so a member that is moved, added or left out here changes the encoding in both
// directions.
#define UA_IO(...)             \
  template <class IO>          \
  void io(IO& x) {             \
    UA_IO_EACH(x, __VA_ARGS__) \
  }
#define UA_IO_EACH(x, ...) ua::io_each(x, __VA_ARGS__);
// The fold over the comma operator visits the fields strictly from left to right, which a stream
// of bytes requires. Function arguments would carry no such guarantee.
template <class IO, class... F>
void io_each(IO& x, F&... f) {
  (x(f), ...);
}

// Comes first in each request, ahead of the fields of the service. handle is chosen by the client,
// and the services pass it on to their response or fault.
struct RequestHeader {
  NodeId token;
  int64_t timestamp = 0;
  uint32_t handle = 0, diagnostics = 0;
  std::string audit;
  uint32_t timeout_hint = 0;
  ExtensionObject additional;
  UA_IO(token, timestamp, handle, diagnostics, audit, timeout_hint, additional)
};

struct ResponseHeader {
  int64_t timestamp = 0;
  // result covers the service call as a whole; the outcome of single operations is in the results
  // list of the response.
  uint32_t handle = 0, result = 0;
  DiagnosticInfo diagnostics;
  std::vector<std::string> strings;
  ExtensionObject additional;
  UA_IO(timestamp, handle, result, diagnostics, strings, additional)
};

// The shape of every response that answers a list of operations: a result each, in their
// order, and their diagnostics.
template <class R>
struct ResultsResponse {
  ResponseHeader header;
  std::vector<R> results;
  // The elements have no members, so the vector records only how many there were. Left empty, it
  // is sent as length 0.
  std::vector<DiagnosticInfo> diagnostics;
  UA_IO(header, results, diagnostics)
};

// Takes the place of the expected response when a whole request fails; the reason is in the
// header's result.
struct ServiceFault {
  ResponseHeader header;
  UA_IO(header)
};

struct ChannelSecurityToken {
  uint32_t channel = 0, token = 0;
  int64_t created = 0;
  uint32_t lifetime = 0;
  UA_IO(channel, token, created, lifetime)
};

struct OpenRequest {
  RequestHeader header;
  // Enumerations are kept as uint32_t, which has the same four bytes on the wire. Undefined values
  // come through the decoder, so each service has to check them, as read_service does with
  // timestamps.
  uint32_t version = 0, type = 0, mode = 1;  // type 0 issue, 1 renew; mode 1 None
  std::string nonce;
  uint32_t lifetime = 0;
  UA_IO(header, version, type, mode, nonce, lifetime)
};
struct OpenResponse {
  ResponseHeader header;
  uint32_t version = 0;
  ChannelSecurityToken token;
  // Byte strings share std::string with text. They may contain zero bytes, so their length must
  // come from size().
  std::string nonce;
  UA_IO(header, version, token, nonce)
};
struct CloseChannelRequest {
  RequestHeader header;
  UA_IO(header)
};

struct ApplicationDescription {
  std::string uri, product;
  LocalizedText name;
  uint32_t type = 0;
  std::string gateway, discovery_profile;
  std::vector<std::string> discovery_urls;
  UA_IO(uri, product, name, type, gateway, discovery_profile, discovery_urls)
};
struct UserTokenPolicy {
  // The client repeats this id in its identity token to say which of the offered policies it uses.
  std::string policy_id;
  uint32_t token_type = 0;  // 0 anonymous, 1 user name, 2 certificate, 3 issued
  std::string issued_type, issuer_url, security_policy;
  UA_IO(policy_id, token_type, issued_type, issuer_url, security_policy)
};
struct EndpointDescription {
  std::string url;
  ApplicationDescription server;
  std::string certificate;
  // The default 1 is the mode None, as in OpenRequest.
  uint32_t mode = 1;
  std::string security_policy;
  std::vector<UserTokenPolicy> tokens;
  std::string transport;
  uint8_t level = 0;
  UA_IO(url, server, certificate, mode, security_policy, tokens, transport, level)
};
struct GetEndpointsRequest {
  RequestHeader header;
  std::string url;
  std::vector<std::string> locales, profiles;
  UA_IO(header, url, locales, profiles)
};
struct GetEndpointsResponse {
  ResponseHeader header;
  std::vector<EndpointDescription> endpoints;
  UA_IO(header, endpoints)
};
struct FindServersRequest {
  RequestHeader header;
  std::string url;
  std::vector<std::string> locales, servers;
  UA_IO(header, url, locales, servers)
};
struct FindServersResponse {
  ResponseHeader header;
  std::vector<ApplicationDescription> servers;
  UA_IO(header, servers)
};

struct SignatureData {
  std::string algorithm, signature;
  UA_IO(algorithm, signature)
};
struct SignedSoftwareCertificate {
  std::string data, signature;
  UA_IO(data, signature)
};
struct CreateSessionRequest {
  RequestHeader header;
  ApplicationDescription client;
  std::string server_uri, url, name, nonce, certificate;
  // The reader accepts any bit pattern of a double, so NaN and infinity can arrive here. A range
  // test has to be written so that NaN does not slip through.
  double timeout = 0;
  uint32_t max_response = 0;
  UA_IO(header, client, server_uri, url, name, nonce, certificate, timeout, max_response)
};
struct CreateSessionResponse {
  ResponseHeader header;
  // session names the session openly, while token is what the client puts in the header of its
  // later requests. They must not be mixed up.
  NodeId session, token;
  double timeout = 0;
  std::string nonce, certificate;
  std::vector<EndpointDescription> endpoints;
  std::vector<SignedSoftwareCertificate> software;
  SignatureData signature;
  uint32_t max_request = 0;
  UA_IO(header, session, token, timeout, nonce, certificate, endpoints, software, signature, max_request)
};
struct ActivateSessionRequest {
  RequestHeader header;
  SignatureData client_signature;
  std::vector<SignedSoftwareCertificate> software;
  std::vector<std::string> locales;
  // Holds an encoded identity token, such as AnonymousIdentityToken or UserNameIdentityToken. The
  // type id in it tells which one to decode.
  ExtensionObject identity;
  SignatureData token_signature;
  UA_IO(header, client_signature, software, locales, identity, token_signature)
};
struct ActivateSessionResponse {
  ResponseHeader header;
  std::string nonce;
  std::vector<uint32_t> results;
  std::vector<DiagnosticInfo> diagnostics;
  UA_IO(header, nonce, results, diagnostics)
};
struct CloseSessionRequest {
  RequestHeader header;
  bool delete_subscriptions = true;
  UA_IO(header, delete_subscriptions)
};
struct CloseSessionResponse {
  ResponseHeader header;
  UA_IO(header)
};
struct AnonymousIdentityToken {
  std::string policy_id;
  UA_IO(policy_id)
};
struct UserNameIdentityToken {
  // Decoding copies the password out of the extension object's body, so the characters then exist
  // in both places and wiping one leaves the other.
  std::string policy_id, user, password, algorithm;
  UA_IO(policy_id, user, password, algorithm)
};

struct ReadValueId {
  NodeId node;
  // 13 is the Value attribute, the usual one to read.
  uint32_t attribute = 13;
  std::string range;
  QualifiedName encoding;
  UA_IO(node, attribute, range, encoding)
};
struct ReadRequest {
  RequestHeader header;
  double max_age = 0;
  uint32_t timestamps = 0;  // 0 source, 1 server, 2 both, 3 neither
  std::vector<ReadValueId> nodes;
  UA_IO(header, max_age, timestamps, nodes)
};
using ReadResponse = ResultsResponse<DataValue>;
struct WriteValue {
  NodeId node;
  uint32_t attribute = 13;
  std::string range;
  DataValue value;
  UA_IO(node, attribute, range, value)
};
struct WriteRequest {
  RequestHeader header;
  std::vector<WriteValue> nodes;
  UA_IO(header, nodes)
};
using StatusResponse = ResultsResponse<uint32_t>;  // a result code per operation

struct ViewDescription {
  NodeId view;
  int64_t timestamp = 0;
  uint32_t version = 0;
  UA_IO(view, timestamp, version)
};
struct BrowseDescription {
  NodeId node;
  uint32_t direction = 0;  // 0 forward, 1 inverse, 2 both
  NodeId reference_type;
  bool subtypes = true;
  // A class mask of 0 means no filter by node class. 0x3F sets six bits, one for each field of
  // ReferenceDescription apart from the node itself.
  uint32_t class_mask = 0, result_mask = 0x3F;
  UA_IO(node, direction, reference_type, subtypes, class_mask, result_mask)
};
struct ReferenceDescription {
  NodeId reference_type;
  bool forward = true;
  ExpandedNodeId node;
  QualifiedName browse_name;
  LocalizedText display_name;
  uint32_t node_class = 0;
  ExpandedNodeId type_definition;
  UA_IO(reference_type, forward, node, browse_name, display_name, node_class, type_definition)
};
struct BrowseResult {
  uint32_t status = 0;
  // Empty when all references were delivered; otherwise the client returns it in a
  // BrowseNextRequest to get the rest.
  std::string continuation;
  std::vector<ReferenceDescription> references;
  UA_IO(status, continuation, references)
};
struct BrowseRequest {
  RequestHeader header;
  ViewDescription view;
  uint32_t max_refs = 0;
  std::vector<BrowseDescription> nodes;
  UA_IO(header, view, max_refs, nodes)
};
using BrowseResponse = ResultsResponse<BrowseResult>;
struct BrowseNextRequest {
  RequestHeader header;
  // True gives the continuation points up without fetching more references.
  bool release = false;
  std::vector<std::string> points;
  UA_IO(header, release, points)
};

struct RelativePathElement {
  NodeId reference_type;
  bool inverse = false, subtypes = true;
  QualifiedName target;
  UA_IO(reference_type, inverse, subtypes, target)
};
struct BrowsePath {
  NodeId start;
  std::vector<RelativePathElement> elements;
  UA_IO(start, elements)
};
struct BrowsePathTarget {
  ExpandedNodeId target;
  // The highest value means the whole path was followed. Anything else is the index of the first
  // path element not yet processed.
  uint32_t remaining = 0xFFFFFFFFu;
  UA_IO(target, remaining)
};
struct BrowsePathResult {
  uint32_t status = 0;
  std::vector<BrowsePathTarget> targets;
  UA_IO(status, targets)
};
struct TranslateRequest {
  RequestHeader header;
  std::vector<BrowsePath> paths;
  UA_IO(header, paths)
};
using TranslateResponse = ResultsResponse<BrowsePathResult>;
struct NodesRequest {  // RegisterNodes and UnregisterNodes
  RequestHeader header;
  std::vector<NodeId> nodes;
  UA_IO(header, nodes)
};
struct RegisterResponse {
  ResponseHeader header;
  std::vector<NodeId> nodes;
  UA_IO(header, nodes)
};
struct HeaderOnlyResponse {
  ResponseHeader header;
  UA_IO(header)
};

struct CreateSubscriptionRequest {
  RequestHeader header;
  double interval = 500;
  // lifetime and keepalive count publishing intervals, not time. With 500 ms, a keepalive of 10 is
  // 5 seconds and a lifetime of 10000 is 5000 seconds. A max_notifications of 0 sets no limit.
  uint32_t lifetime = 10000, keepalive = 10, max_notifications = 0;
  bool enabled = true;
  uint8_t priority = 0;
  UA_IO(header, interval, lifetime, keepalive, max_notifications, enabled, priority)
};
struct CreateSubscriptionResponse {
  ResponseHeader header;
  uint32_t id = 0;
  // The values the server settled on, which may differ from the requested ones; the client has to
  // go by these.
  double interval = 0;
  uint32_t lifetime = 0, keepalive = 0;
  UA_IO(header, id, interval, lifetime, keepalive)
};
struct ModifySubscriptionRequest {
  RequestHeader header;
  uint32_t id = 0;
  double interval = 0;
  uint32_t lifetime = 0, keepalive = 0, max_notifications = 0;
  uint8_t priority = 0;
  UA_IO(header, id, interval, lifetime, keepalive, max_notifications, priority)
};
struct ModifySubscriptionResponse {
  ResponseHeader header;
  double interval = 0;
  uint32_t lifetime = 0, keepalive = 0;
  UA_IO(header, interval, lifetime, keepalive)
};
struct SetPublishingModeRequest {
  RequestHeader header;
  bool enabled = true;
  std::vector<uint32_t> ids;
  UA_IO(header, enabled, ids)
};
struct IdsRequest {  // DeleteSubscriptions
  RequestHeader header;
  std::vector<uint32_t> ids;
  UA_IO(header, ids)
};
struct TransferRequest {
  RequestHeader header;
  std::vector<uint32_t> ids;
  bool initial = false;
  UA_IO(header, ids, initial)
};
struct TransferResult {
  uint32_t status = 0;
  std::vector<uint32_t> available;
  UA_IO(status, available)
};
using TransferResponse = ResultsResponse<TransferResult>;
// Confirms one received notification message, named by its subscription and sequence number.
struct SubscriptionAck {
  uint32_t subscription = 0, sequence = 0;
  UA_IO(subscription, sequence)
};
struct PublishRequest {
  RequestHeader header;
  std::vector<SubscriptionAck> acks;
  UA_IO(header, acks)
};
struct NotificationMessage {
  uint32_t sequence = 0;
  int64_t publish_time = 0;
  // The notifications are stored in encoded form, so a message that is kept can be sent again
  // without touching the values.
  std::vector<ExtensionObject> data;
  UA_IO(sequence, publish_time, data)
};
struct PublishResponse {
  ResponseHeader header;
  uint32_t subscription = 0;
  // Sequence numbers of messages that can still be requested again.
  std::vector<uint32_t> available;
  bool more = false;
  NotificationMessage message;
  // Answers the acks of the PublishRequest, one code for each, and says nothing about the
  // notifications in message.
  std::vector<uint32_t> results;
  std::vector<DiagnosticInfo> diagnostics;
  UA_IO(header, subscription, available, more, message, results, diagnostics)
};
struct RepublishRequest {
  RequestHeader header;
  uint32_t subscription = 0, sequence = 0;
  UA_IO(header, subscription, sequence)
};
struct RepublishResponse {
  ResponseHeader header;
  NotificationMessage message;
  UA_IO(header, message)
};
struct MonitoredItemNotification {
  // The number the client chose in MonitoringParameters, not the id given by the server.
  uint32_t handle = 0;
  DataValue value;
  UA_IO(handle, value)
};
struct DataChangeNotification {
  std::vector<MonitoredItemNotification> items;
  std::vector<DiagnosticInfo> diagnostics;
  UA_IO(items, diagnostics)
};
struct StatusChangeNotification {
  uint32_t status = 0;
  DiagnosticInfo diagnostic;
  UA_IO(status, diagnostic)
};
struct MonitoringParameters {
  uint32_t handle = 0;
  // Sampling is in milliseconds. With a queue of 1 only one value is held between two publishes;
  // discard_oldest says which value goes when the queue is full.
  double sampling = 250;
  ExtensionObject filter;
  uint32_t queue = 1;
  bool discard_oldest = true;
  UA_IO(handle, sampling, filter, queue, discard_oldest)
};
struct MonitoredItemCreateRequest {
  ReadValueId item;
  uint32_t mode = 2;  // 0 disabled, 1 sampling, 2 reporting
  MonitoringParameters params;
  UA_IO(item, mode, params)
};
struct MonitoredItemCreateResult {
  uint32_t status = 0, id = 0;
  // Sampling and queue come back as the server set them, which may not be what was asked for.
  double sampling = 0;
  uint32_t queue = 0;
  ExtensionObject filter;
  UA_IO(status, id, sampling, queue, filter)
};
// CreateMonitoredItems and ModifyMonitoredItems: items of one subscription.
template <class I>
struct MonitoredItemsRequest {
  RequestHeader header;
  // One timestamps choice covers all items of the request; the default 2 asks for both.
  uint32_t subscription = 0, timestamps = 2;
  std::vector<I> items;
  UA_IO(header, subscription, timestamps, items)
};
using CreateMonitoredItemsRequest = MonitoredItemsRequest<MonitoredItemCreateRequest>;
using CreateMonitoredItemsResponse = ResultsResponse<MonitoredItemCreateResult>;
struct MonitoredItemModifyRequest {
  // The id the server returned on creation. The handle inside params is the client's own and may
  // be changed by this request.
  uint32_t id = 0;
  MonitoringParameters params;
  UA_IO(id, params)
};
struct MonitoredItemModifyResult {
  uint32_t status = 0;
  double sampling = 0;
  uint32_t queue = 0;
  ExtensionObject filter;
  UA_IO(status, sampling, queue, filter)
};
using ModifyMonitoredItemsRequest = MonitoredItemsRequest<MonitoredItemModifyRequest>;
using ModifyMonitoredItemsResponse = ResultsResponse<MonitoredItemModifyResult>;
struct SetMonitoringModeRequest {
  RequestHeader header;
  uint32_t subscription = 0, mode = 0;
  std::vector<uint32_t> ids;
  UA_IO(header, subscription, mode, ids)
};
struct DeleteMonitoredItemsRequest {
  RequestHeader header;
  uint32_t subscription = 0;
  std::vector<uint32_t> ids;
  UA_IO(header, subscription, ids)
};
struct DataChangeFilter {
  // With trigger 1 a change of status or value is reported, but not a change of timestamp alone.
  // deadband has a meaning only when deadband_type is not 0.
  uint32_t trigger = 1, deadband_type = 0;  // trigger 1 StatusValue; deadband 0 none, 1 absolute
  double deadband = 0;
  UA_IO(trigger, deadband_type, deadband)
};

struct BuildInfo {
  std::string product_uri, manufacturer, product, version, build;
  int64_t date = 0;
  UA_IO(product_uri, manufacturer, product, version, build, date)
};
struct ServerStatus {
  int64_t start = 0, now = 0;
  uint32_t state = 0;
  BuildInfo build;
  uint32_t shutdown_seconds = 0;
  LocalizedText reason;
  UA_IO(start, now, state, build, shutdown_seconds, reason)
};

// A message body: the encoding id of its record, then the record.
template <class T>
std::string body(uint32_t type_id, const T& msg) {
  Writer w;
  // The id must come first, because the receiver needs it to choose the record for the remaining
  // bytes.
  w(nid(type_id));
  w(msg);
  // The move is spelled out because returning a member of a local object would copy the string.
  return std::move(w.buf);
}

// An extension object holding a record in its binary encoding.
template <class T>
ExtensionObject extension(uint32_t type_id, const T& v) {
  ExtensionObject e;
  e.type = nid(type_id);
  // Needed for the body to be sent: with the default 0, Writer emits the type and a zero byte and
  // drops the body.
  e.enc = 1;
  e.body = encode(v);
  return e;
}

}  // namespace ua
