// The OPC UA binary encoding of the built-in types and the conversions to the C records.
#include "opcua/stack/ua_binary.h"

#include <cstdio>
#include <cstdlib>

namespace ua {

namespace {

// The smallest encoding of one element of a built-in type, to bound array lengths.
size_t min_size(uint8_t type) {
  // The Variant reader divides the bytes left by this size before it walks the elements: with 40
  // bytes left, an Int64 array may claim at most 5. Types of variable size that fall to the
  // default count as 1, which is low but still a valid lower bound, as each element is checked
  // again when it is read.
  switch (type) {
    case kInt16:
    case kUInt16: return 2;
    case kInt32:
    case kUInt32:
    case kFloat:
    case kString:
    case kByteString:
    case kXmlElement:
    case kStatusCode: return 4;
    case kInt64:
    case kUInt64:
    case kDouble:
    case kDateTime: return 8;
    case kGuid: return 16;
    default: return 1;
  }
}

// Counts one nesting level for as long as it lives. The destructor lowers the count even when ok
// is false, so each early return of a decoder leaves the depth balanced.
struct DepthGuard {
  int& d;
  bool ok;
  // The count is raised before the comparison, so level 16 is still accepted and level 17 is not.
  explicit DepthGuard(int& depth) : d(depth), ok(++depth <= kMaxDepth) {}
  ~DepthGuard() { --d; }
};

}  // namespace

// Guids and byte strings show only their size, so two different ids of these kinds can give the
// same text. Namespace 0 is left out.
std::string to_text(const NodeId& n) {
  std::string s = n.ns ? "ns=" + std::to_string(n.ns) + ";" : "";
  switch (n.kind) {
    case 0: return s + "i=" + std::to_string(n.num);
    case 3: return s + "s=" + n.str;
    case 4: return s + "g=" + std::to_string(n.str.size());
    default: return s + "b=" + std::to_string(n.str.size());
  }
}

uint32_t Reader::length(size_t min_elem) {
  int32_t n = i32();
  // Zero is returned for a null array, an empty one and a failure alike; only ok() tells the
  // failure apart.
  if (!ok_) return 0;
  if (n < 0) {
    if (n != -1) fail();
    return 0;
  }
  // Dividing the bytes left avoids a product that could overflow. With 10 bytes left and min_elem
  // 4, a count of 2 passes and 3 fails. A min_elem of 0 is taken as 1, so there is no division by
  // zero.
  if (uint32_t(n) > kMaxArray || size_t(n) > left() / (min_elem ? min_elem : 1)) {
    fail();
    return 0;
  }
  return uint32_t(n);
}

uint32_t Reader::byte_length() {
  int32_t n = i32();
  if (!ok_) return 0;
  if (n < 0) {
    if (n != -1) fail();
    return 0;
  }
  // No kMaxArray limit applies here, so a string may be longer than 100000 bytes as long as the
  // bytes are present.
  if (size_t(n) > left()) {
    fail();
    return 0;
  }
  return uint32_t(n);
}

std::string Reader::str() {
  uint32_t n = byte_length();
  // A null string and an empty one both come back empty. Past this line byte_length has already
  // proved that n bytes are there, so the copy needs no check of its own.
  if (!ok_ || n == 0) return {};
  std::string s(reinterpret_cast<const char*>(p_ + pos_), n);
  pos_ += n;
  return s;
}

void Reader::nodeid_body(NodeId& v, uint8_t form) {
  // The target may be reused, and each form fills only some fields. Without the reset an old str
  // or ns would survive.
  v = NodeId{};
  switch (form) {
    case 0: v.num = u8(); break;
    case 1:
      v.ns = u8();
      v.num = u16();
      break;
    case 2:
      v.ns = u16();
      v.num = u32();
      break;
    case 3:
    case 5:
      v.kind = form;
      v.ns = u16();
      v.str = str();
      break;
    case 4:
      v.kind = 4;
      v.ns = u16();
      // A guid has no length prefix, so the 16 bytes are checked here and kept in wire order. If
      // they are missing, str stays empty and the reader is failed.
      if (need(16)) {
        v.str.assign(reinterpret_cast<const char*>(p_ + pos_), 16);
        pos_ += 16;
      }
      break;
    default: fail();
  }
}

void Reader::operator()(NodeId& v) {
  uint8_t form = u8();
  // The two top bits announce a URI and a server index, which a plain node id has no place for.
  // Ignoring them would leave those fields unread and shift whatever follows.
  if (form & 0xC0) {
    fail();  // expanded flags in a plain node id
    return;
  }
  nodeid_body(v, form);
}

void Reader::operator()(ExpandedNodeId& v) {
  uint8_t form = u8();
  // The flags are stripped so that the shared body decoder sees just the form. The URI and then
  // the server index follow the id, in that order.
  nodeid_body(v.id, form & 0x3F);
  v.uri = (form & 0x80) ? str() : std::string();
  v.server = (form & 0x40) ? u32() : 0;
}

void Reader::operator()(QualifiedName& v) {
  v.ns = u16();
  v.name = str();
}

void Reader::operator()(LocalizedText& v) {
  uint8_t mask = u8();
  // A part whose bit is clear has no bytes at all, not even a length, so it must not be read.
  v.locale = (mask & 1) ? str() : std::string();
  v.text = (mask & 2) ? str() : std::string();
}

void Reader::operator()(ExtensionObject& v) {
  (*this)(v.type);
  v.enc = u8();
  v.body.clear();
  // Both body kinds are length-prefixed, so the body is kept as bytes without being understood.
  // Whoever needs the record decodes it from there.
  if (v.enc == 1 || v.enc == 2) {
    v.body = str();
  } else if (v.enc != 0) {
    fail();
  }
}

void Reader::element(uint8_t type) {
  switch (type) {
    case kBoolean:
    case kSByte:
    case kByte: skip(1); break;
    case kInt16:
    case kUInt16: skip(2); break;
    case kInt32:
    case kUInt32:
    case kFloat:
    case kStatusCode: skip(4); break;
    case kInt64:
    case kUInt64:
    case kDouble:
    case kDateTime: skip(8); break;
    case kGuid: skip(16); break;
    case kString:
    case kByteString:
    // A null or failed length gives 0. Skipping 0 bytes on a failed reader changes nothing, so no
    // test is needed in between.
    case kXmlElement: skip(byte_length()); break;
    case kNodeId: {
      // The length of a composite element is known only by decoding it, so it is read into a
      // temporary that is thrown away.
      NodeId n;
      (*this)(n);
      break;
    }
    case kExpandedNodeId: {
      ExpandedNodeId n;
      (*this)(n);
      break;
    }
    case kQualifiedName: {
      QualifiedName n;
      (*this)(n);
      break;
    }
    case kLocalizedText: {
      LocalizedText n;
      (*this)(n);
      break;
    }
    case kExtensionObject: {
      ExtensionObject n;
      (*this)(n);
      break;
    }
    case kDataValue: {
      DataValue n;
      (*this)(n);
      break;
    }
    case kVariant: {
      Variant n;
      (*this)(n);
      break;
    }
    case kDiagnosticInfo: {
      DiagnosticInfo n;
      (*this)(n);
      break;
    }
    default: fail();
  }
}

void Reader::operator()(Variant& v) {
  // Resetting first means an empty variant on the wire clears whatever v held before.
  v = Variant{};
  DepthGuard g(depth_);
  if (!g.ok) {
    fail();
    return;
  }
  uint8_t mask = u8();
  // The low six bits are the type, 0x80 marks an array and 0x40 array dimensions. For example 0x86
  // is an array of Int32 (6), and 0xC6 the same with dimensions after the elements.
  uint8_t type = mask & 0x3F;
  if (!ok_) return;
  if (type == 0) {
    if (mask != 0) fail();  // an empty variant has no array flags
    return;
  }
  if (type > kDiagnosticInfo) {
    fail();
    return;
  }
  v.type = type;
  size_t start;
  if (mask & 0x80) {
    v.array = true;
    int32_t n = i32();
    // A length of -1 is a null array and passes; the loop below then does not run and raw stays
    // empty.
    if (n < -1 || (n > 0 && (uint32_t(n) > kMaxArray || size_t(n) > left() / min_size(type)))) {
      fail();
      return;
    }
    v.length = n;
    // Taken after the length was read, so raw holds the elements alone and Writer has to send the
    // length itself.
    start = pos_;
    for (int32_t i = 0; i < n && ok_; ++i) element(type);
  } else {
    if (mask & 0x40) {
      fail();  // dimensions without an array
      return;
    }
    start = pos_;
    element(type);
  }
  // A failure moves the position to the end of the input, so without this return raw would take in
  // bytes that were never checked.
  if (!ok_) return;
  v.raw.assign(reinterpret_cast<const char*>(p_ + start), pos_ - start);
  // The dimensions come after the elements on the wire, so they can only be read once the loop has
  // passed them all.
  if (mask & 0x40) {
    uint32_t n = length(4);
    for (uint32_t i = 0; i < n && ok_; ++i) v.dims.push_back(i32());
  }
}

void Reader::operator()(DataValue& v) {
  v = DataValue{};
  DepthGuard g(depth_);
  if (!g.ok) {
    fail();
    return;
  }
  uint8_t mask = u8();
  v.has_value = mask & 0x01;
  v.has_status = mask & 0x02;
  v.has_src = mask & 0x04;
  v.has_srv = mask & 0x08;
  v.has_src_pico = mask & 0x10;
  v.has_srv_pico = mask & 0x20;
  if (v.has_value) (*this)(v.value);
  if (v.has_status) v.status = u32();
  // The fields do not follow the order of their mask bits: the source picoseconds (0x10) come
  // before the server timestamp (0x08). Reading in bit order would take one field for another.
  if (v.has_src) v.src_ts = int64_t(u64());
  if (v.has_src_pico) v.src_pico = u16();
  if (v.has_srv) v.srv_ts = int64_t(u64());
  if (v.has_srv_pico) v.srv_pico = u16();
}

void Reader::operator()(DiagnosticInfo&) {
  // A level can be as short as one byte (0x40, then the inner one), so the number of bytes does
  // not keep the recursion shallow; the guard does.
  DepthGuard g(depth_);
  if (!g.ok) {
    fail();
    return;
  }
  uint8_t mask = u8();
  // The low four bits each announce a 32-bit field. Nothing is stored, but the fields must be
  // stepped over to reach what follows.
  for (int bit = 0; bit < 4; ++bit)
    if (mask & (1 << bit)) skip(4);
  if (mask & 0x10) skip(byte_length());
  if (mask & 0x20) skip(4);
  if (mask & 0x40) {
    DiagnosticInfo inner;
    (*this)(inner);
  }
}

void Writer::operator()(const NodeId& v) {
  switch (v.kind) {
    case 0:
      // The shortest form that holds the id is chosen. Id 84 in namespace 0 takes 2 bytes (00 54),
      // id 631 takes 4 (01 00 77 02), and anything larger takes 7.
      if (v.ns == 0 && v.num <= 0xFF) {
        u8(0);
        u8(uint8_t(v.num));
      } else if (v.ns <= 0xFF && v.num <= 0xFFFF) {
        u8(1);
        u8(uint8_t(v.ns));
        u16(uint16_t(v.num));
      } else {
        u8(2);
        u16(v.ns);
        u32(v.num);
      }
      break;
    case 4:
      u8(4);
      u16(v.ns);
      // The reader expects exactly 16 bytes for a guid, so a longer str is cut and a shorter one
      // filled with zeros.
      buf += v.str.substr(0, 16);
      if (v.str.size() < 16) buf.append(16 - v.str.size(), '\0');
      break;
    default:
      u8(v.kind);
      u16(v.ns);
      str(v.str);
  }
}

void Writer::operator()(const ExpandedNodeId& v) {
  // The form byte is remembered by its offset, because appending may move the buffer. Its flags
  // are added once the id has picked the form.
  size_t at = buf.size();
  (*this)(v.id);
  if (!v.uri.empty()) buf[at] = char(uint8_t(buf[at]) | 0x80);
  if (v.server) buf[at] = char(uint8_t(buf[at]) | 0x40);
  if (!v.uri.empty()) str(v.uri);
  if (v.server) u32(v.server);
}

void Writer::operator()(const QualifiedName& v) {
  u16(v.ns);
  str(v.name);
}

void Writer::operator()(const LocalizedText& v) {
  // An empty part is left out completely, so a text without a locale costs the mask byte and one
  // string.
  uint8_t mask = (v.locale.empty() ? 0 : 1) | (v.text.empty() ? 0 : 2);
  u8(mask);
  if (mask & 1) str(v.locale);
  if (mask & 2) str(v.text);
}

void Writer::operator()(const ExtensionObject& v) {
  (*this)(v.type);
  if (v.enc == 0) {
    u8(0);
    return;
  }
  u8(v.enc);
  // The length is written directly, not through str(), so an empty body goes out with length 0 and
  // not as null.
  u32(uint32_t(v.body.size()));
  buf += v.body;
}

void Writer::operator()(const Variant& v) {
  if (v.type == 0) {
    u8(0);
    return;
  }
  uint8_t mask = v.type;
  if (v.array) mask |= 0x80;
  // Dimensions are sent only for an array that has some, which matches the reader's refusal of
  // dimensions without an array.
  if (v.array && !v.dims.empty()) mask |= 0x40;
  u8(mask);
  if (v.array) i32(v.length);
  // The elements are already in wire form and go out unchanged, whatever their type.
  buf += v.raw;
  if (mask & 0x40) {
    u32(uint32_t(v.dims.size()));
    for (int32_t d : v.dims) i32(d);
  }
}

void Writer::operator()(const DataValue& v) {
  // The mask goes first and the fields follow in the order the reader takes them, picoseconds
  // right after their own timestamp. A change to one side has to be made on the other.
  uint8_t mask = (v.has_value ? 0x01 : 0) | (v.has_status ? 0x02 : 0) | (v.has_src ? 0x04 : 0) |
                 (v.has_srv ? 0x08 : 0) | (v.has_src_pico ? 0x10 : 0) | (v.has_srv_pico ? 0x20 : 0);
  u8(mask);
  if (v.has_value) (*this)(v.value);
  if (v.has_status) u32(v.status);
  if (v.has_src) u64(uint64_t(v.src_ts));
  if (v.has_src_pico) u16(v.src_pico);
  if (v.has_srv) u64(uint64_t(v.srv_ts));
  if (v.has_srv_pico) u16(v.srv_pico);
}

void wipe(std::string& s) {
  // The writes go through a volatile pointer, since the compiler may drop plain stores to memory
  // that is not read again. Only this string's current characters are covered, not copies made
  // earlier.
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// ---- conversions to and from the C records ---------------------------------------------------

UA_String to_c(const std::string& s) {
  // This record only borrows the characters of s, and the cast is there for its non-const field.
  // The result is the copy made from it.
  UA_String in{s.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(s.data()))};
  UA_String out{0, nullptr};
  if (UA_String_copy(&in, &out) != UA_STATUSCODE_GOOD) return UA_STRING_NULL;
  return out;
}

std::string from_c(const UA_String& s) {
  // Null and empty C strings both become an empty std::string.
  if (!s.data || s.length == 0) return {};
  return std::string(reinterpret_cast<const char*>(s.data), s.length);
}

UA_NodeId to_c(const NodeId& n) {
  UA_NodeId out{};
  out.namespaceIndex = n.ns;
  switch (n.kind) {
    case 0:
      out.identifierType = UA_NODEIDTYPE_NUMERIC;
      out.identifier.numeric = n.num;
      break;
    case 4: {
      out.identifierType = UA_NODEIDTYPE_GUID;
      // The 16 stored bytes are in wire order, so the reader turns them into native integers. If
      // there are fewer, the fields that cannot be read become 0.
      Reader r(n.str);
      out.identifier.guid.data1 = r.u32();
      out.identifier.guid.data2 = r.u16();
      out.identifier.guid.data3 = r.u16();
      for (int i = 0; i < 8; ++i) out.identifier.guid.data4[i] = r.u8();
      break;
    }
    default:
      out.identifierType = n.kind == 3 ? UA_NODEIDTYPE_STRING : UA_NODEIDTYPE_BYTESTRING;
      out.identifier.string = to_c(n.str);
  }
  return out;
}

NodeId from_c(const UA_NodeId& n) {
  NodeId out;
  out.ns = n.namespaceIndex;
  switch (n.identifierType) {
    case UA_NODEIDTYPE_NUMERIC: out.num = n.identifier.numeric; break;
    case UA_NODEIDTYPE_GUID: {
      out.kind = 4;
      // The reverse of to_c: the fields are written little-endian, so the same guid gives the same
      // str as one read from the wire and the two compare equal.
      Writer w;
      w.u32(n.identifier.guid.data1);
      w.u16(n.identifier.guid.data2);
      w.u16(n.identifier.guid.data3);
      for (int i = 0; i < 8; ++i) w.u8(n.identifier.guid.data4[i]);
      out.str = w.buf;
      break;
    }
    default:
      out.kind = n.identifierType == UA_NODEIDTYPE_STRING ? 3 : 5;
      out.str = from_c(n.identifier.string);
  }
  return out;
}

namespace {

// Decodes one element of `type` from r into the C record at p (UA_init'ed by the caller).
bool element_to_c(Reader& r, uint8_t type, void* p) {
  switch (type) {
    case kBoolean: *static_cast<UA_Boolean*>(p) = r.u8() != 0; break;
    case kSByte:
    case kByte: *static_cast<UA_Byte*>(p) = r.u8(); break;
    case kInt16:
    case kUInt16: *static_cast<UA_UInt16*>(p) = r.u16(); break;
    case kInt32:
    case kUInt32:
    case kStatusCode:
    case kFloat: {
      uint32_t b = r.u32();
      // The bits are copied as they are, so one branch serves integers, status codes and floats.
      std::memcpy(p, &b, 4);
      break;
    }
    case kInt64:
    case kUInt64:
    case kDouble:
    case kDateTime: {
      uint64_t b = r.u64();
      std::memcpy(p, &b, 8);
      break;
    }
    case kGuid: {
      auto* g = static_cast<UA_Guid*>(p);
      g->data1 = r.u32();
      g->data2 = r.u16();
      g->data3 = r.u16();
      for (int i = 0; i < 8; ++i) g->data4[i] = r.u8();
      break;
    }
    case kString:
    case kByteString:
    case kXmlElement: *static_cast<UA_String*>(p) = to_c(r.str()); break;
    case kNodeId: {
      NodeId n;
      r(n);
      *static_cast<UA_NodeId*>(p) = to_c(n);
      break;
    }
    case kExpandedNodeId: {
      ExpandedNodeId n;
      r(n);
      auto* e = static_cast<UA_ExpandedNodeId*>(p);
      e->nodeId = to_c(n.id);
      e->namespaceUri = to_c(n.uri);
      e->serverIndex = n.server;
      break;
    }
    case kQualifiedName: {
      QualifiedName q;
      r(q);
      auto* c = static_cast<UA_QualifiedName*>(p);
      c->namespaceIndex = q.ns;
      c->name = to_c(q.name);
      break;
    }
    case kLocalizedText: {
      LocalizedText t;
      r(t);
      auto* c = static_cast<UA_LocalizedText*>(p);
      c->locale = to_c(t.locale);
      c->text = to_c(t.text);
      break;
    }
    case kExtensionObject: {
      ExtensionObject e;
      r(e);
      auto* c = static_cast<UA_ExtensionObject*>(p);
      c->encoding = UA_ExtensionObjectEncoding(e.enc);
      c->typeId = to_c(e.type);
      c->body = to_c(e.body);
      break;
    }
    case kDataValue: {
      DataValue d;
      r(d);
      // Values nested in a value come back through the public conversions, which start a new
      // Reader on the nested raw bytes.
      to_c(d, *static_cast<UA_DataValue*>(p));
      break;
    }
    case kVariant: {
      Variant v;
      r(v);
      to_c(v, *static_cast<UA_Variant*>(p));
      break;
    }
    default: {
      // A diagnostic info is read so that the next element is found; the record at p keeps its
      // initial state.
      DiagnosticInfo d;
      r(d);
    }
  }
  // A failed read yields zeros and empty strings, so the record may be partly filled. The caller
  // must discard it when this is false.
  return r.ok();
}

void element_from_c(Writer& w, uint8_t type, const void* p) {
  switch (type) {
    case kBoolean: w.u8(*static_cast<const UA_Boolean*>(p) ? 1 : 0); break;
    case kSByte:
    case kByte: w.u8(*static_cast<const UA_Byte*>(p)); break;
    case kInt16:
    case kUInt16: w.u16(*static_cast<const UA_UInt16*>(p)); break;
    case kInt32:
    case kUInt32:
    case kStatusCode:
    case kFloat: {
      uint32_t b;
      std::memcpy(&b, p, 4);
      w.u32(b);
      break;
    }
    case kInt64:
    case kUInt64:
    case kDouble:
    case kDateTime: {
      uint64_t b;
      std::memcpy(&b, p, 8);
      w.u64(b);
      break;
    }
    case kGuid: {
      auto* g = static_cast<const UA_Guid*>(p);
      w.u32(g->data1);
      w.u16(g->data2);
      w.u16(g->data3);
      for (int i = 0; i < 8; ++i) w.u8(g->data4[i]);
      break;
    }
    case kString:
    case kByteString:
    case kXmlElement: {
      auto* s = static_cast<const UA_String*>(p);
      // Here null (-1) and empty (0) stay apart, which Writer::str would not do.
      if (!s->data) {
        w.i32(-1);
      } else {
        w.u32(uint32_t(s->length));
        w.buf.append(reinterpret_cast<const char*>(s->data), s->length);
      }
      break;
    }
    case kNodeId: w(from_c(*static_cast<const UA_NodeId*>(p))); break;
    case kExpandedNodeId: {
      auto* e = static_cast<const UA_ExpandedNodeId*>(p);
      w(ExpandedNodeId{from_c(e->nodeId), from_c(e->namespaceUri), e->serverIndex});
      break;
    }
    case kQualifiedName: {
      auto* q = static_cast<const UA_QualifiedName*>(p);
      w(QualifiedName{q->namespaceIndex, from_c(q->name)});
      break;
    }
    case kLocalizedText: {
      auto* t = static_cast<const UA_LocalizedText*>(p);
      w(LocalizedText{from_c(t->locale), from_c(t->text)});
      break;
    }
    case kExtensionObject: {
      auto* e = static_cast<const UA_ExtensionObject*>(p);
      w(ExtensionObject{from_c(e->typeId), uint8_t(e->encoding), from_c(e->body)});
      break;
    }
    case kDataValue: {
      DataValue d;
      from_c(*static_cast<const UA_DataValue*>(p), d);
      w(d);
      break;
    }
    case kVariant: {
      Variant v;
      from_c(*static_cast<const UA_Variant*>(p), v);
      w(v);
      break;
    }
    // Diagnostic info carries no data in this stack, so a zero mask stands for it.
    default: w.u8(0);
  }
}

}  // namespace

UA_StatusCode to_c(const Variant& v, UA_Variant& out) {
  // Done before anything can fail, so each error below leaves out as an empty variant.
  UA_Variant_init(&out);
  if (v.type == 0) return UA_STATUSCODE_GOOD;
  // UA_TYPES must run in the order of the Builtin codes, shifted by one: kBoolean (1) is entry 0
  // and kDouble (11) is entry 10.
  const UA_DataType* t = &UA_TYPES[v.type - 1];
  Reader r(v.raw);
  if (!v.array) {
    void* p = UA_new(t);
    if (!p) return UA_STATUSCODE_BADOUTOFMEMORY;
    if (!element_to_c(r, v.type, p)) {
      // Until setScalar hands p to the variant, this function owns it and has to free it on
      // failure.
      UA_delete(p, t);
      return UA_STATUSCODE_BADDECODINGERROR;
    }
    UA_Variant_setScalar(&out, p, t);
    return UA_STATUSCODE_GOOD;
  }
  // A null array (-1) is converted as an array without elements.
  size_t n = v.length < 0 ? 0 : size_t(v.length);
  void* arr = UA_Array_new(n, t);
  if (!arr) return UA_STATUSCODE_BADOUTOFMEMORY;
  for (size_t i = 0; i < n; ++i) {
    if (!element_to_c(r, v.type, static_cast<UA_Byte*>(arr) + i * t->memSize)) {
      // All n elements are released, the ones not decoded yet included, which works because they
      // start out initialised. out is filled only after the loop, so it does not point at the
      // freed array.
      UA_Array_delete(arr, n, t);
      return UA_STATUSCODE_BADDECODINGERROR;
    }
  }
  out.type = t;
  out.data = arr;
  out.arrayLength = n;
  if (!v.dims.empty()) {
    out.arrayDimensions = static_cast<UA_UInt32*>(std::malloc(v.dims.size() * sizeof(UA_UInt32)));
    if (out.arrayDimensions) {
      for (size_t i = 0; i < v.dims.size(); ++i) out.arrayDimensions[i] = uint32_t(v.dims[i]);
      out.arrayDimensionsSize = v.dims.size();
    }
  }
  return UA_STATUSCODE_GOOD;
}

UA_StatusCode from_c(const UA_Variant& v, Variant& out) {
  out = Variant{};
  if (!v.type) return UA_STATUSCODE_GOOD;
  // Only types inside the built-in table can be turned into a wire code; a pointer from elsewhere
  // is refused and out stays empty.
  if (v.type < &UA_TYPES[0] || v.type >= &UA_TYPES[UA_TYPES_COUNT]) return UA_STATUSCODE_BADTYPEMISMATCH;
  out.type = v.type->builtinId;
  Writer w;
  if (UA_Variant_isScalar(&v)) {
    element_from_c(w, out.type, v.data);
  } else {
    out.array = true;
    // A missing data pointer marks a null array, so that it is sent as -1 and not as length 0.
    out.length = v.data ? int32_t(v.arrayLength) : -1;
    for (size_t i = 0; i < v.arrayLength; ++i)
      element_from_c(w, out.type, static_cast<const UA_Byte*>(v.data) + i * v.type->memSize);
    for (size_t i = 0; i < v.arrayDimensionsSize; ++i) out.dims.push_back(int32_t(v.arrayDimensions[i]));
  }
  out.raw = std::move(w.buf);
  return UA_STATUSCODE_GOOD;
}

UA_StatusCode to_c(const DataValue& v, UA_DataValue& out) {
  UA_DataValue_init(&out);
  out.hasValue = v.has_value;
  out.hasStatus = v.has_status;
  out.hasSourceTimestamp = v.has_src;
  out.hasServerTimestamp = v.has_srv;
  out.hasSourcePicoseconds = v.has_src_pico;
  out.hasServerPicoseconds = v.has_srv_pico;
  out.status = v.status;
  out.sourceTimestamp = v.src_ts;
  out.serverTimestamp = v.srv_ts;
  out.sourcePicoseconds = v.src_pico;
  out.serverPicoseconds = v.srv_pico;
  if (!v.has_value) return UA_STATUSCODE_GOOD;
  UA_StatusCode rc = to_c(v.value, out.value);
  // When the value cannot be converted the flag is cleared, so readers of out do not take the
  // empty variant for a value. Status and timestamps remain set.
  if (rc != UA_STATUSCODE_GOOD) out.hasValue = false;
  return rc;
}

UA_StatusCode from_c(const UA_DataValue& v, DataValue& out) {
  out = DataValue{};
  out.has_value = v.hasValue;
  out.has_status = v.hasStatus;
  out.has_src = v.hasSourceTimestamp;
  out.has_srv = v.hasServerTimestamp;
  out.has_src_pico = v.hasSourcePicoseconds;
  out.has_srv_pico = v.hasServerPicoseconds;
  out.status = v.status;
  out.src_ts = v.sourceTimestamp;
  out.srv_ts = v.serverTimestamp;
  out.src_pico = v.sourcePicoseconds;
  out.srv_pico = v.serverPicoseconds;
  // The returned status speaks for the value conversion alone; flags, status and timestamps have
  // been copied by then.
  return v.hasValue ? from_c(v.value, out.value) : UA_STATUSCODE_GOOD;
}

}  // namespace ua
