// Built-in types in memory: the type table and the generic init, copy and clear operations.
#include "opcua/stack/ua_types.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

// Marks an array of zero elements (data must not be NULL then, or it would read as no array).
UA_Byte empty_array_marker;
// Sentinel compared by address and never by content. It points at static storage, so it must not
// reach free; free_bytes, UA_Array_delete and UA_Variant_clear compare against it before releasing
// anything.
void* const kEmptyArray = &empty_array_marker;

// Ticks between 1601-01-01 and 1970-01-01.
constexpr int64_t kUnixEpochTicks = 116444736000000000LL;

// Selects the wire ids whose in-memory form owns no pointer. UA_copy then needs only a memcpy, and
// UA_Array_delete can skip the walk over the elements. An id whose type owns memory must stay out
// of this list, or two values would end up sharing one buffer and freeing it twice.
bool is_plain(UA_Byte builtin) {
  switch (builtin) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
    case 13:
    case 14:
    case 19:
    // DiagnosticInfo is a single unused byte in memory, so it copies like a number.
    case 25: return true;
    default: return false;
  }
}

// Writes through a volatile pointer so that the stores are kept even though the buffer is freed
// right afterwards; a plain memset before free may be optimised away.
void secure_zero(void* p, size_t n) {
  volatile UA_Byte* b = static_cast<volatile UA_Byte*>(p);
  while (n--) *b++ = 0;
}

}  // namespace

// Derives both ids from the index: NodeId has index 16, so its typeIdNumeric and builtinId are
// both 17.
#define UA_TYPE_ENTRY(name, ctype, idx) \
  { name, (idx) + 1, sizeof(ctype), (idx), (idx) + 1 }
// The entry order must match the UA_TYPES_ constants, because callers index the table with them,
// and the builtinId of each entry picks the case in UA_copy and UA_clear.
const UA_DataType UA_TYPES[UA_TYPES_COUNT] = {
    UA_TYPE_ENTRY("Boolean", UA_Boolean, 0),
    UA_TYPE_ENTRY("SByte", UA_SByte, 1),
    UA_TYPE_ENTRY("Byte", UA_Byte, 2),
    UA_TYPE_ENTRY("Int16", UA_Int16, 3),
    UA_TYPE_ENTRY("UInt16", UA_UInt16, 4),
    UA_TYPE_ENTRY("Int32", UA_Int32, 5),
    UA_TYPE_ENTRY("UInt32", UA_UInt32, 6),
    UA_TYPE_ENTRY("Int64", UA_Int64, 7),
    UA_TYPE_ENTRY("UInt64", UA_UInt64, 8),
    UA_TYPE_ENTRY("Float", UA_Float, 9),
    UA_TYPE_ENTRY("Double", UA_Double, 10),
    UA_TYPE_ENTRY("String", UA_String, 11),
    UA_TYPE_ENTRY("DateTime", UA_DateTime, 12),
    UA_TYPE_ENTRY("Guid", UA_Guid, 13),
    UA_TYPE_ENTRY("ByteString", UA_ByteString, 14),
    UA_TYPE_ENTRY("XmlElement", UA_XmlElement, 15),
    UA_TYPE_ENTRY("NodeId", UA_NodeId, 16),
    UA_TYPE_ENTRY("ExpandedNodeId", UA_ExpandedNodeId, 17),
    UA_TYPE_ENTRY("StatusCode", UA_StatusCode, 18),
    UA_TYPE_ENTRY("QualifiedName", UA_QualifiedName, 19),
    UA_TYPE_ENTRY("LocalizedText", UA_LocalizedText, 20),
    UA_TYPE_ENTRY("ExtensionObject", UA_ExtensionObject, 21),
    UA_TYPE_ENTRY("DataValue", UA_DataValue, 22),
    UA_TYPE_ENTRY("Variant", UA_Variant, 23),
    UA_TYPE_ENTRY("DiagnosticInfo", UA_DiagnosticInfo, 24),
};
#undef UA_TYPE_ENTRY

const UA_String UA_STRING_NULL = {0, nullptr};
// Equals an all-zero UA_NodeId in every member that is read, so a node id zeroed by UA_init also
// passes UA_NodeId_isNull.
const UA_NodeId UA_NODEID_NULL = {0, UA_NODEIDTYPE_NUMERIC, {0}};

// Shifts the system clock from the 1970 epoch to the 1601 epoch. One second after 1970 gives
// 10000000 + 116444736000000000 = 116444736010000000 ticks.
UA_DateTime UA_DateTime_now(void) {
  using namespace std::chrono;
  // Dividing nanoseconds by 100 gives ticks; the remainder below one tick is dropped.
  auto ticks = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
  return static_cast<UA_DateTime>(ticks) + kUnixEpochTicks;
}

// Reads the steady clock, which does not jump when the system time is set. Its starting point is
// unspecified and no epoch offset is added, so only differences between two readings have a
// meaning.
UA_DateTime UA_DateTime_nowMonotonic(void) {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() / 100;
}

void UA_init(void* p, const UA_DataType* type) { std::memset(p, 0, type->memSize); }

void* UA_new(const UA_DataType* type) { return std::calloc(1, type->memSize); }

// Clears the members first, since they are reachable only through p, then frees the block itself.
// The block must come from the malloc family, as UA_new provides.
void UA_delete(void* p, const UA_DataType* type) {
  if (!p) return;
  UA_clear(p, type);
  std::free(p);
}

// Deep copy behind all string-like members. It resets dst before allocating, so a failure leaves
// dst null and not half filled, and any pointer dst held before is dropped without being freed.
static UA_StatusCode copy_bytes(const UA_String* src, UA_String* dst) {
  dst->length = 0;
  dst->data = nullptr;
  if (src->length == 0) {
    // An empty but present string stays present.
    if (src->data) dst->data = static_cast<UA_Byte*>(kEmptyArray);
    return UA_STATUSCODE_GOOD;
  }
  dst->data = static_cast<UA_Byte*>(std::malloc(src->length));
  if (!dst->data) return UA_STATUSCODE_BADOUTOFMEMORY;
  std::memcpy(dst->data, src->data, src->length);
  dst->length = src->length;
  return UA_STATUSCODE_GOOD;
}

// Releases a buffer unless it is the sentinel, then nulls the string, so a second call on the same
// string does nothing.
static void free_bytes(UA_String* s) {
  if (s->data && s->data != kEmptyArray) std::free(s->data);
  s->data = nullptr;
  s->length = 0;
}

// Copies by wire id: plain types in one memcpy, the others member by member with new buffers. dst
// is treated as raw memory, so a value already in it must be cleared beforehand, and src and dst
// must be different objects.
UA_StatusCode UA_copy(const void* src, void* dst, const UA_DataType* type) {
  UA_Byte b = type->builtinId;
  if (is_plain(b)) {
    std::memcpy(dst, src, type->memSize);
    return UA_STATUSCODE_GOOD;
  }
  // Zeroing first lets the UA_clear on the failure path see only null members or finished copies.
  UA_init(dst, type);
  UA_StatusCode rc = UA_STATUSCODE_GOOD;
  switch (b) {
    case 12:
    case 15:
    case 16: rc = copy_bytes(static_cast<const UA_String*>(src), static_cast<UA_String*>(dst)); break;
    case 17: {
      auto* s = static_cast<const UA_NodeId*>(src);
      auto* d = static_cast<UA_NodeId*>(dst);
      *d = *s;
      // The assignment above also brought over the source's pointer. copy_bytes nulls it in d
      // before allocating, so even a failed copy does not leave d pointing at the source's buffer.
      if (s->identifierType == UA_NODEIDTYPE_STRING || s->identifierType == UA_NODEIDTYPE_BYTESTRING)
        rc = copy_bytes(&s->identifier.string, &d->identifier.string);
      break;
    }
    case 18: {
      auto* s = static_cast<const UA_ExpandedNodeId*>(src);
      auto* d = static_cast<UA_ExpandedNodeId*>(dst);
      d->serverIndex = s->serverIndex;
      rc = UA_NodeId_copy(&s->nodeId, &d->nodeId);
      // Runs only after the node id succeeded, so rc keeps the first error; the members copied up
      // to then are released at the end of the function.
      if (rc == UA_STATUSCODE_GOOD) rc = copy_bytes(&s->namespaceUri, &d->namespaceUri);
      break;
    }
    case 20: {
      auto* s = static_cast<const UA_QualifiedName*>(src);
      auto* d = static_cast<UA_QualifiedName*>(dst);
      d->namespaceIndex = s->namespaceIndex;
      rc = copy_bytes(&s->name, &d->name);
      break;
    }
    case 21: {
      auto* s = static_cast<const UA_LocalizedText*>(src);
      auto* d = static_cast<UA_LocalizedText*>(dst);
      rc = copy_bytes(&s->locale, &d->locale);
      if (rc == UA_STATUSCODE_GOOD) rc = copy_bytes(&s->text, &d->text);
      break;
    }
    case 22: {
      auto* s = static_cast<const UA_ExtensionObject*>(src);
      auto* d = static_cast<UA_ExtensionObject*>(dst);
      d->encoding = s->encoding;
      rc = UA_NodeId_copy(&s->typeId, &d->typeId);
      if (rc == UA_STATUSCODE_GOOD) rc = copy_bytes(&s->body, &d->body);
      break;
    }
    case 23:
      rc = UA_DataValue_copy(static_cast<const UA_DataValue*>(src), static_cast<UA_DataValue*>(dst));
      break;
    case 24: rc = UA_Variant_copy(static_cast<const UA_Variant*>(src), static_cast<UA_Variant*>(dst)); break;
    default: break;
  }
  // Undoes a partial copy. If the locale of a LocalizedText was copied and its text failed, the
  // locale buffer is freed here and dst is left zeroed.
  if (rc != UA_STATUSCODE_GOOD) UA_clear(dst, type);
  return rc;
}

// Frees what the value owns but not the block at p. Variants and data values go through their own
// clear functions, which can come back here for nested elements, so the recursion is as deep as
// the nesting.
void UA_clear(void* p, const UA_DataType* type) {
  UA_Byte b = type->builtinId;
  switch (b) {
    case 12:
    case 15:
    case 16: free_bytes(static_cast<UA_String*>(p)); break;
    case 17: UA_NodeId_clear(static_cast<UA_NodeId*>(p)); break;
    case 18: {
      auto* e = static_cast<UA_ExpandedNodeId*>(p);
      UA_NodeId_clear(&e->nodeId);
      free_bytes(&e->namespaceUri);
      break;
    }
    case 20: free_bytes(&static_cast<UA_QualifiedName*>(p)->name); break;
    case 21: {
      auto* t = static_cast<UA_LocalizedText*>(p);
      free_bytes(&t->locale);
      free_bytes(&t->text);
      break;
    }
    case 22: {
      auto* e = static_cast<UA_ExtensionObject*>(p);
      UA_NodeId_clear(&e->typeId);
      free_bytes(&e->body);
      break;
    }
    case 23: UA_DataValue_clear(static_cast<UA_DataValue*>(p)); break;
    case 24: UA_Variant_clear(static_cast<UA_Variant*>(p)); break;
    default: break;
  }
  // Plain types reach this too, so after UA_clear the value is all zero whatever its type, and
  // clearing it again frees nothing.
  UA_init(p, type);
}

void* UA_Array_new(size_t size, const UA_DataType* type) {
  if (size == 0) return kEmptyArray;
  // Rejects a size whose byte count would wrap. For a 16-byte Guid and a 64-bit size_t, the
  // largest count let through is 2^60 - 1. calloc then zeroes the elements, which is their
  // initialised state.
  if (size > SIZE_MAX / type->memSize) return nullptr;
  return std::calloc(size, type->memSize);
}

// Copies element by element into a new block and publishes it in *dst only when every element
// succeeded; until then *dst is NULL. With size 0, a non-NULL src gives the empty-array sentinel
// and a NULL src gives NULL.
UA_StatusCode UA_Array_copy(const void* src, size_t size, void** dst, const UA_DataType* type) {
  *dst = nullptr;
  if (size == 0) {
    *dst = src ? kEmptyArray : nullptr;
    return UA_STATUSCODE_GOOD;
  }
  void* out = UA_Array_new(size, type);
  if (!out) return UA_STATUSCODE_BADOUTOFMEMORY;
  for (size_t i = 0; i < size; ++i) {
    UA_StatusCode rc = UA_copy(static_cast<const UA_Byte*>(src) + i * type->memSize,
                               static_cast<UA_Byte*>(out) + i * type->memSize, type);
    if (rc != UA_STATUSCODE_GOOD) {
      // UA_copy has already cleared the failed element i, so only the i elements before it need
      // clearing. A failure at index 2 of 5 clears elements 0 and 1 and frees the block.
      UA_Array_delete(out, i, type);
      return rc;
    }
  }
  *dst = out;
  return UA_STATUSCODE_GOOD;
}

// size must be the count the array was filled with, because it decides how many elements have
// their members released.
void UA_Array_delete(void* p, size_t size, const UA_DataType* type) {
  if (!p || p == kEmptyArray) return;
  if (!is_plain(type->builtinId))
    for (size_t i = 0; i < size; ++i) UA_clear(static_cast<UA_Byte*>(p) + i * type->memSize, type);
  std::free(p);
}

// Borrows the caller's characters, so the result is valid only as long as they are. NULL gives a
// null string, while "" gives length 0 with a non-NULL pointer.
UA_String UA_STRING(char* chars) {
  UA_String s{0, nullptr};
  if (chars) {
    s.length = std::strlen(chars);
    s.data = reinterpret_cast<UA_Byte*>(chars);
  }
  return s;
}

// Wraps the characters without copying, then duplicates them; the const_cast only fits the
// signature, as nothing is written through it. A null result means either NULL input or a failed
// allocation.
UA_String UA_String_fromChars(const char* chars) {
  UA_String src = UA_STRING(const_cast<char*>(chars));
  UA_String out{0, nullptr};
  if (copy_bytes(&src, &out) != UA_STATUSCODE_GOOD) return UA_STRING_NULL;
  return out;
}

// Compares bytes, so case matters. A null string equals an empty one, since both have length 0 and
// memcmp is then skipped.
UA_Boolean UA_String_equal(const UA_String* a, const UA_String* b) {
  if (a->length != b->length) return false;
  return a->length == 0 || std::memcmp(a->data, b->data, a->length) == 0;
}

UA_StatusCode UA_String_copy(const UA_String* src, UA_String* dst) { return copy_bytes(src, dst); }

void UA_String_clear(UA_String* s) { free_bytes(s); }

void UA_String_clearSecret(UA_String* s) {
  // Must run before free_bytes, which resets pointer and length. The sentinel is skipped because
  // it is shared and holds no content.
  if (s->data && s->data != kEmptyArray) secure_zero(s->data, s->length);
  free_bytes(s);
}

// Leaves the bytes uninitialised for the caller to fill. A length of 0 gives a null byte string,
// not the empty-array sentinel.
UA_StatusCode UA_ByteString_allocBuffer(UA_ByteString* bs, size_t length) {
  bs->length = 0;
  bs->data = nullptr;
  if (length == 0) return UA_STATUSCODE_GOOD;
  bs->data = static_cast<UA_Byte*>(std::malloc(length));
  if (!bs->data) return UA_STATUSCODE_BADOUTOFMEMORY;
  bs->length = length;
  return UA_STATUSCODE_GOOD;
}

void UA_ByteString_clear(UA_ByteString* bs) { free_bytes(bs); }

UA_NodeId UA_NODEID_NUMERIC(UA_UInt16 ns, UA_UInt32 id) {
  UA_NodeId n{};
  n.namespaceIndex = ns;
  n.identifierType = UA_NODEIDTYPE_NUMERIC;
  n.identifier.numeric = id;
  return n;
}

// The identifier borrows chars, so UA_NodeId_clear, which would free them, is not for such a node
// id unless chars came from malloc.
UA_NodeId UA_NODEID_STRING(UA_UInt16 ns, char* chars) {
  UA_NodeId n{};
  n.namespaceIndex = ns;
  n.identifierType = UA_NODEIDTYPE_STRING;
  n.identifier.string = UA_STRING(chars);
  return n;
}

UA_NodeId UA_NODEID_STRING_ALLOC(UA_UInt16 ns, const char* chars) {
  UA_NodeId n{};
  n.namespaceIndex = ns;
  n.identifierType = UA_NODEIDTYPE_STRING;
  n.identifier.string = UA_String_fromChars(chars);
  return n;
}

// Namespace and identifier type must match before the union is read, because the type says which
// member is valid. String and byte string identifiers share the default branch.
UA_Boolean UA_NodeId_equal(const UA_NodeId* a, const UA_NodeId* b) {
  if (a->namespaceIndex != b->namespaceIndex || a->identifierType != b->identifierType) return false;
  switch (a->identifierType) {
    case UA_NODEIDTYPE_NUMERIC: return a->identifier.numeric == b->identifier.numeric;
    case UA_NODEIDTYPE_GUID:
      // UA_Guid has no padding between or after its members, so comparing raw memory compares
      // exactly its values.
      return std::memcmp(&a->identifier.guid, &b->identifier.guid, sizeof(UA_Guid)) == 0;
    default: return UA_String_equal(&a->identifier.string, &b->identifier.string);
  }
}

// Only numeric id 0 in namespace 0 counts as null; id 0 in namespace 1 does not, nor does a string
// identifier that is empty.
UA_Boolean UA_NodeId_isNull(const UA_NodeId* n) {
  return n->namespaceIndex == 0 && n->identifierType == UA_NODEIDTYPE_NUMERIC && n->identifier.numeric == 0;
}

UA_StatusCode UA_NodeId_copy(const UA_NodeId* src, UA_NodeId* dst) {
  return UA_copy(src, dst, &UA_TYPES[UA_TYPES_NODEID]);
}

// The type is checked first because for a numeric or GUID identifier the union bytes are not a
// pointer and must not be freed.
void UA_NodeId_clear(UA_NodeId* n) {
  if (n->identifierType == UA_NODEIDTYPE_STRING || n->identifierType == UA_NODEIDTYPE_BYTESTRING)
    free_bytes(&n->identifier.string);
  *n = UA_NODEID_NULL;
}

UA_QualifiedName UA_QUALIFIEDNAME(UA_UInt16 ns, char* chars) {
  UA_QualifiedName q{ns, UA_STRING(chars)};
  return q;
}

UA_LocalizedText UA_LOCALIZEDTEXT(char* locale, char* text) {
  UA_LocalizedText t{UA_STRING(locale), UA_STRING(text)};
  return t;
}

void UA_Variant_init(UA_Variant* v) { std::memset(v, 0, sizeof *v); }

UA_Variant* UA_Variant_new(void) { return static_cast<UA_Variant*>(std::calloc(1, sizeof(UA_Variant))); }

void UA_Variant_delete(UA_Variant* v) {
  if (!v) return;
  UA_Variant_clear(v);
  std::free(v);
}

// Releases the data only if the variant owns it, then zeroes everything, including storageType.
// The variant must have been initialised before, since its members are read to decide what to
// free.
void UA_Variant_clear(UA_Variant* v) {
  if (v->storageType == UA_VARIANT_DATA && v->type && v->data) {
    // Length 0 with a real pointer is a scalar, freed as a single value. Otherwise it is an array,
    // and UA_Array_delete returns at once for the sentinel.
    if (v->arrayLength == 0 && v->data != kEmptyArray) {
      UA_delete(v->data, v->type);
    } else {
      UA_Array_delete(v->data, v->arrayLength, v->type);
    }
  }
  // Not tied to storageType: the dimensions are freed even when the data belongs to someone else,
  // so they must have their own malloc block.
  if (v->arrayDimensions) std::free(v->arrayDimensions);
  UA_Variant_init(v);
}

// Initialising dst sets storageType to UA_VARIANT_DATA, so the copy owns its data even when the
// source only borrowed it. An empty source gives an empty copy and counts as success.
UA_StatusCode UA_Variant_copy(const UA_Variant* src, UA_Variant* dst) {
  UA_Variant_init(dst);
  if (!src->type) return UA_STATUSCODE_GOOD;
  dst->type = src->type;
  UA_StatusCode rc;
  if (UA_Variant_isScalar(src)) {
    dst->data = UA_new(src->type);
    if (!dst->data) return UA_STATUSCODE_BADOUTOFMEMORY;
    rc = UA_copy(src->data, dst->data, src->type);
  } else {
    rc = UA_Array_copy(src->data, src->arrayLength, &dst->data, src->type);
    // The length is set only once data holds that many elements, which keeps the two in agreement
    // for UA_Variant_clear.
    if (rc == UA_STATUSCODE_GOOD) dst->arrayLength = src->arrayLength;
  }
  if (rc == UA_STATUSCODE_GOOD && src->arrayDimensionsSize > 0) {
    dst->arrayDimensions = static_cast<UA_UInt32*>(std::malloc(src->arrayDimensionsSize * sizeof(UA_UInt32)));
    if (!dst->arrayDimensions) {
      rc = UA_STATUSCODE_BADOUTOFMEMORY;
    } else {
      std::memcpy(dst->arrayDimensions, src->arrayDimensions, src->arrayDimensionsSize * sizeof(UA_UInt32));
      dst->arrayDimensionsSize = src->arrayDimensionsSize;
    }
  }
  // A failure while copying the dimensions comes after the data was copied, so the data is
  // released here as well.
  if (rc != UA_STATUSCODE_GOOD) UA_Variant_clear(dst);
  return rc;
}

UA_Boolean UA_Variant_isEmpty(const UA_Variant* v) { return v->type == nullptr; }

// Length 0 alone does not decide it: an empty array also has length 0 but carries the sentinel,
// and a typed variant with NULL data is neither.
UA_Boolean UA_Variant_isScalar(const UA_Variant* v) {
  return v->type && v->arrayLength == 0 && v->data && v->data != kEmptyArray;
}

// Takes over p, which UA_Variant_clear later passes to UA_delete, so p must be a heap block such
// as one from UA_new. Earlier contents of v are overwritten without being freed.
void UA_Variant_setScalar(UA_Variant* v, void* p, const UA_DataType* type) {
  UA_Variant_init(v);
  v->type = type;
  v->data = p;
}

UA_StatusCode UA_Variant_setScalarCopy(UA_Variant* v, const void* p, const UA_DataType* type) {
  UA_Variant_init(v);
  void* d = UA_new(type);
  if (!d) return UA_STATUSCODE_BADOUTOFMEMORY;
  UA_StatusCode rc = UA_copy(p, d, type);
  if (rc != UA_STATUSCODE_GOOD) {
    // A failed UA_copy has already cleared the members, so only the block is left to free. v stays
    // empty, because type and data are set only on success.
    std::free(d);
    return rc;
  }
  v->type = type;
  v->data = d;
  return UA_STATUSCODE_GOOD;
}

UA_StatusCode UA_Variant_setArrayCopy(UA_Variant* v, const void* array, size_t size,
                                      const UA_DataType* type) {
  UA_Variant_init(v);
  // Substituting the sentinel lets NULL with size 0 become an empty array of the given type
  // instead of NULL data.
  UA_StatusCode rc = UA_Array_copy(array ? array : kEmptyArray, size, &v->data, type);
  if (rc != UA_STATUSCODE_GOOD) return rc;
  v->type = type;
  v->arrayLength = size;
  return UA_STATUSCODE_GOOD;
}

void UA_DataValue_init(UA_DataValue* dv) { std::memset(dv, 0, sizeof *dv); }

void UA_DataValue_clear(UA_DataValue* dv) {
  UA_Variant_clear(&dv->value);
  UA_DataValue_init(dv);
}

// The assignment carries over status, timestamps and flags. The variant, whose pointers still
// belong to src, is then reset and copied deeply.
UA_StatusCode UA_DataValue_copy(const UA_DataValue* src, UA_DataValue* dst) {
  *dst = *src;
  UA_Variant_init(&dst->value);
  UA_StatusCode rc = UA_Variant_copy(&src->value, &dst->value);
  // UA_Variant_copy leaves nothing allocated when it fails, so zeroing is enough here and does not
  // leak.
  if (rc != UA_STATUSCODE_GOOD) UA_DataValue_init(dst);
  return rc;
}

// Looks the code up by exact value in a short list; codes without an entry, such as
// UA_STATUSCODE_BADNOTFOUND, give "Unknown". The result is a string literal and must not be freed.
const char* UA_StatusCode_name(UA_StatusCode code) {
  struct Name {
    UA_StatusCode code;
    const char* name;
  };
  static const Name names[] = {
      {UA_STATUSCODE_GOOD, "Good"},
      {UA_STATUSCODE_BADUNEXPECTEDERROR, "BadUnexpectedError"},
      {UA_STATUSCODE_BADINTERNALERROR, "BadInternalError"},
      {UA_STATUSCODE_BADOUTOFMEMORY, "BadOutOfMemory"},
      {UA_STATUSCODE_BADCOMMUNICATIONERROR, "BadCommunicationError"},
      {UA_STATUSCODE_BADDECODINGERROR, "BadDecodingError"},
      {UA_STATUSCODE_BADTIMEOUT, "BadTimeout"},
      {UA_STATUSCODE_BADSERVICEUNSUPPORTED, "BadServiceUnsupported"},
      {UA_STATUSCODE_BADSHUTDOWN, "BadShutdown"},
      {UA_STATUSCODE_BADSERVERNOTCONNECTED, "BadServerNotConnected"},
      {UA_STATUSCODE_BADUSERACCESSDENIED, "BadUserAccessDenied"},
      {UA_STATUSCODE_BADIDENTITYTOKENINVALID, "BadIdentityTokenInvalid"},
      {UA_STATUSCODE_BADSESSIONIDINVALID, "BadSessionIdInvalid"},
      {UA_STATUSCODE_BADSESSIONNOTACTIVATED, "BadSessionNotActivated"},
      {UA_STATUSCODE_BADNODEIDUNKNOWN, "BadNodeIdUnknown"},
      {UA_STATUSCODE_BADNOTWRITABLE, "BadNotWritable"},
      {UA_STATUSCODE_BADTYPEMISMATCH, "BadTypeMismatch"},
      {UA_STATUSCODE_BADCONNECTIONCLOSED, "BadConnectionClosed"},
      {UA_STATUSCODE_BADNOTCONNECTED, "BadNotConnected"},
  };
  for (const Name& n : names)
    if (n.code == code) return n.name;
  return "Unknown";
}
