// OPC UA built-in types in memory: the records, status codes and type table that the OPC UA
// glue and the stack's public calls exchange (strings, node ids, variants, data values).
// Plain data with explicit init/copy/clear; no locks: a value is used by one thread at a time.
// Memory of a value that carries a password is wiped before it is freed (UA_String_clearSecret).
#pragma once

#include <cstddef>
#include <cstdint>

typedef bool UA_Boolean;
typedef int8_t UA_SByte;
typedef uint8_t UA_Byte;
typedef int16_t UA_Int16;
typedef uint16_t UA_UInt16;
typedef int32_t UA_Int32;
typedef uint32_t UA_UInt32;
typedef int64_t UA_Int64;
typedef uint64_t UA_UInt64;
typedef float UA_Float;
typedef double UA_Double;
// The same C++ type as UA_UInt32, so the compiler cannot tell them apart; in generic calls only
// the UA_TYPES entry passed along does.
typedef uint32_t UA_StatusCode;
typedef int64_t UA_DateTime;  // 100 ns ticks since 1601-01-01 UTC

// Counted bytes with no terminating zero, so data must not be handed to C string functions. NULL
// data means no string, while length 0 with non-NULL data means a present but empty one. The
// struct does not record whether it owns data; the function that made it decides that.
struct UA_String {
  size_t length;
  UA_Byte* data;
};
// Byte strings and XML elements are the same C++ type as UA_String, so the string functions work
// on them too, but each has its own entry in UA_TYPES.
typedef UA_String UA_ByteString;
typedef UA_String UA_XmlElement;

// The members add up to 4 + 2 + 2 + 8 = 16 bytes without gaps. UA_NodeId_equal compares the raw
// memory and relies on that.
struct UA_Guid {
  UA_UInt32 data1;
  UA_UInt16 data2;
  UA_UInt16 data3;
  UA_Byte data4[8];
};

enum UA_NodeIdType : UA_Byte {
  // Must stay 0, so that a zeroed node id reads as a numeric one with nothing to free.
  UA_NODEIDTYPE_NUMERIC = 0,
  UA_NODEIDTYPE_STRING = 3,
  UA_NODEIDTYPE_GUID = 4,
  UA_NODEIDTYPE_BYTESTRING = 5,
};

// A tagged union: identifierType says which member is valid. Changing the type of a string node id
// without clearing it first loses its buffer.
struct UA_NodeId {
  UA_UInt16 namespaceIndex;
  UA_NodeIdType identifierType;
  union {
    UA_UInt32 numeric;
    UA_String string;
    UA_Guid guid;
    UA_ByteString byteString;
  } identifier;
};

// Owns two things, the identifier inside nodeId and namespaceUri; serverIndex is a plain number.
struct UA_ExpandedNodeId {
  UA_NodeId nodeId;
  UA_String namespaceUri;
  UA_UInt32 serverIndex;
};

// The name belongs to the value once copied, but is borrowed when built with UA_QUALIFIEDNAME.
struct UA_QualifiedName {
  UA_UInt16 namespaceIndex;
  UA_String name;
};

// Either part may be a null string on its own; they are copied and freed separately.
struct UA_LocalizedText {
  UA_String locale;
  UA_String text;
};

// An extension object is kept in its encoded form: the encoding id and the body bytes.
enum UA_ExtensionObjectEncoding : UA_Byte {
  UA_EXTENSIONOBJECT_ENCODED_NOBODY = 0,
  UA_EXTENSIONOBJECT_ENCODED_BYTESTRING = 1,
  UA_EXTENSIONOBJECT_ENCODED_XML = 2,
};

// The body is held as bytes for every encoding. Copy and clear handle typeId and body without
// looking at encoding, so body should be a null string when there is none.
struct UA_ExtensionObject {
  UA_ExtensionObjectEncoding encoding;
  UA_NodeId typeId;
  UA_ByteString body;
};

// One entry of UA_TYPES: the built-in types in the order of their wire ids (index = id - 1).
struct UA_DataType {
  // Points to a string literal in the table and is not owned.
  const char* typeName;
  UA_UInt32 typeIdNumeric;  // ns=0 numeric node id of the data type
  // Size of the C++ struct, not of the encoded value. It is the step between array elements and
  // the byte count that UA_init zeroes.
  UA_UInt16 memSize;
  // Position of the entry in UA_TYPES, so UA_TYPES[t.typeIndex] is the entry t itself.
  UA_UInt16 typeIndex;
  UA_Byte builtinId;  // wire id 1..25
};

// Each constant is one less than the wire id: UA_TYPES_VARIANT is 23, and its entry has builtinId
// 24, which is the case number used in UA_copy and UA_clear. Reordering these means reordering the
// table as well.
enum {
  UA_TYPES_BOOLEAN = 0,
  UA_TYPES_SBYTE = 1,
  UA_TYPES_BYTE = 2,
  UA_TYPES_INT16 = 3,
  UA_TYPES_UINT16 = 4,
  UA_TYPES_INT32 = 5,
  UA_TYPES_UINT32 = 6,
  UA_TYPES_INT64 = 7,
  UA_TYPES_UINT64 = 8,
  UA_TYPES_FLOAT = 9,
  UA_TYPES_DOUBLE = 10,
  UA_TYPES_STRING = 11,
  UA_TYPES_DATETIME = 12,
  UA_TYPES_GUID = 13,
  UA_TYPES_BYTESTRING = 14,
  UA_TYPES_XMLELEMENT = 15,
  UA_TYPES_NODEID = 16,
  UA_TYPES_EXPANDEDNODEID = 17,
  UA_TYPES_STATUSCODE = 18,
  UA_TYPES_QUALIFIEDNAME = 19,
  UA_TYPES_LOCALIZEDTEXT = 20,
  UA_TYPES_EXTENSIONOBJECT = 21,
  UA_TYPES_DATAVALUE = 22,
  UA_TYPES_VARIANT = 23,
  UA_TYPES_DIAGNOSTICINFO = 24,
  UA_TYPES_COUNT = 25,
};
// Static storage, so variants can keep a pointer to an entry without owning it.
extern const UA_DataType UA_TYPES[UA_TYPES_COUNT];

// Owning is the zero value, so a freshly initialised variant frees whatever data is put into it
// unless storageType is changed.
enum UA_VariantStorageType : UA_Byte {
  UA_VARIANT_DATA = 0,           // the variant owns data
  UA_VARIANT_DATA_NODELETE = 1,  // data belongs to someone else
};

// A scalar has arrayLength 0 and data != NULL (or the sentinel of an empty array, see
// UA_Variant_isScalar); an empty variant has type NULL.
struct UA_Variant {
  const UA_DataType* type;
  UA_VariantStorageType storageType;
  // An array of one element has length 1, which sets it apart from a scalar of the same type with
  // length 0.
  size_t arrayLength;
  // Points to one value of type or to arrayLength values laid out memSize apart.
  void* data;
  size_t arrayDimensionsSize;
  // Holds arrayDimensionsSize entries in a separate malloc block that UA_Variant_clear frees; NULL
  // when no dimensions are given.
  UA_UInt32* arrayDimensions;
};

// A variant with its status and times. The has flags say which members carry meaning, but copy and
// clear do not consult them: the variant is copied and freed even when hasValue is false.
struct UA_DataValue {
  UA_Variant value;
  UA_StatusCode status;
  UA_DateTime sourceTimestamp;
  UA_DateTime serverTimestamp;
  UA_UInt16 sourcePicoseconds;
  UA_UInt16 serverPicoseconds;
  // A zeroed data value has all flags false, so setting a member also means setting its flag.
  bool hasValue;
  bool hasStatus;
  bool hasSourceTimestamp;
  bool hasServerTimestamp;
  bool hasSourcePicoseconds;
  bool hasServerPicoseconds;
};

// Diagnostic information is read from the wire and discarded; it never carries content here.
struct UA_DiagnosticInfo {
  // One byte with no pointer, which lets the type count as plain and be copied with memcpy.
  UA_Byte unused;
};

// Status codes used by the stack and its callers.
#define UA_STATUSCODE_GOOD 0x00000000u
// A good code that is not zero, so comparing with UA_STATUSCODE_GOOD would treat it as an error;
// UA_StatusCode_isBad does not.
#define UA_STATUSCODE_GOODLOCALOVERRIDE 0x00960000u
#define UA_STATUSCODE_BADUNEXPECTEDERROR 0x80010000u
#define UA_STATUSCODE_BADINTERNALERROR 0x80020000u
// The only error that the copy and allocation functions of ua_types.cpp return themselves.
#define UA_STATUSCODE_BADOUTOFMEMORY 0x80030000u
#define UA_STATUSCODE_BADRESOURCEUNAVAILABLE 0x80040000u
#define UA_STATUSCODE_BADCOMMUNICATIONERROR 0x80050000u
#define UA_STATUSCODE_BADENCODINGERROR 0x80060000u
#define UA_STATUSCODE_BADDECODINGERROR 0x80070000u
#define UA_STATUSCODE_BADENCODINGLIMITSEXCEEDED 0x80080000u
// The list is not sorted by value throughout, so search all of it before adding a code. The values
// here use only the upper 16 bits.
#define UA_STATUSCODE_BADREQUESTTOOLARGE 0x80B80000u
#define UA_STATUSCODE_BADRESPONSETOOLARGE 0x80B90000u
#define UA_STATUSCODE_BADUNKNOWNRESPONSE 0x80090000u
#define UA_STATUSCODE_BADTIMEOUT 0x800A0000u
#define UA_STATUSCODE_BADSERVICEUNSUPPORTED 0x800B0000u
#define UA_STATUSCODE_BADSHUTDOWN 0x800C0000u
#define UA_STATUSCODE_BADSERVERNOTCONNECTED 0x800D0000u
#define UA_STATUSCODE_BADNOTHINGTODO 0x800F0000u
#define UA_STATUSCODE_BADTOOMANYOPERATIONS 0x80100000u
#define UA_STATUSCODE_BADSECURITYCHECKSFAILED 0x80130000u
#define UA_STATUSCODE_BADUSERACCESSDENIED 0x801F0000u
#define UA_STATUSCODE_BADIDENTITYTOKENINVALID 0x80200000u
#define UA_STATUSCODE_BADIDENTITYTOKENREJECTED 0x80210000u
#define UA_STATUSCODE_BADSECURECHANNELIDINVALID 0x80220000u
#define UA_STATUSCODE_BADNONCEINVALID 0x80240000u
#define UA_STATUSCODE_BADSESSIONIDINVALID 0x80250000u
#define UA_STATUSCODE_BADSESSIONCLOSED 0x80260000u
#define UA_STATUSCODE_BADSESSIONNOTACTIVATED 0x80270000u
#define UA_STATUSCODE_BADSUBSCRIPTIONIDINVALID 0x80280000u
#define UA_STATUSCODE_BADREQUESTHEADERINVALID 0x802A0000u
#define UA_STATUSCODE_BADTIMESTAMPSTORETURNINVALID 0x802B0000u
#define UA_STATUSCODE_BADNODEIDINVALID 0x80330000u
#define UA_STATUSCODE_BADNODEIDUNKNOWN 0x80340000u
#define UA_STATUSCODE_BADATTRIBUTEIDINVALID 0x80350000u
#define UA_STATUSCODE_BADINDEXRANGEINVALID 0x80360000u
#define UA_STATUSCODE_BADINDEXRANGENODATA 0x80370000u
#define UA_STATUSCODE_BADDATAENCODINGINVALID 0x80380000u
#define UA_STATUSCODE_BADDATAENCODINGUNSUPPORTED 0x80390000u
#define UA_STATUSCODE_BADNOTREADABLE 0x803A0000u
#define UA_STATUSCODE_BADNOTWRITABLE 0x803B0000u
#define UA_STATUSCODE_BADOUTOFRANGE 0x803C0000u
#define UA_STATUSCODE_BADNOTSUPPORTED 0x803D0000u
#define UA_STATUSCODE_BADNOTFOUND 0x803E0000u
#define UA_STATUSCODE_BADMONITORINGMODEINVALID 0x80410000u
#define UA_STATUSCODE_BADMONITOREDITEMIDINVALID 0x80420000u
#define UA_STATUSCODE_BADMONITOREDITEMFILTERINVALID 0x80430000u
#define UA_STATUSCODE_BADMONITOREDITEMFILTERUNSUPPORTED 0x80440000u
#define UA_STATUSCODE_BADFILTERNOTALLOWED 0x80450000u
#define UA_STATUSCODE_BADSTRUCTUREMISSING 0x80460000u
#define UA_STATUSCODE_BADCONTINUATIONPOINTINVALID 0x804A0000u
#define UA_STATUSCODE_BADNOCONTINUATIONPOINTS 0x804B0000u
#define UA_STATUSCODE_BADREFERENCETYPEIDINVALID 0x804C0000u
#define UA_STATUSCODE_BADBROWSEDIRECTIONINVALID 0x804D0000u
#define UA_STATUSCODE_BADNODENOTINVIEW 0x804E0000u
#define UA_STATUSCODE_BADTOOMANYSESSIONS 0x80560000u
#define UA_STATUSCODE_BADBROWSENAMEINVALID 0x80600000u
#define UA_STATUSCODE_BADTOOMANYMONITOREDITEMS 0x80DB0000u
#define UA_STATUSCODE_BADNOMATCH 0x806F0000u
#define UA_STATUSCODE_BADWRITENOTSUPPORTED 0x80730000u
#define UA_STATUSCODE_BADTYPEMISMATCH 0x80740000u
#define UA_STATUSCODE_BADTOOMANYSUBSCRIPTIONS 0x80770000u
#define UA_STATUSCODE_BADTOOMANYPUBLISHREQUESTS 0x80780000u
#define UA_STATUSCODE_BADNOSUBSCRIPTION 0x80790000u
#define UA_STATUSCODE_BADSEQUENCENUMBERUNKNOWN 0x807A0000u
#define UA_STATUSCODE_BADMESSAGENOTAVAILABLE 0x807B0000u
#define UA_STATUSCODE_BADTCPMESSAGETYPEINVALID 0x807E0000u
#define UA_STATUSCODE_BADTCPSECURECHANNELUNKNOWN 0x807F0000u
#define UA_STATUSCODE_BADTCPMESSAGETOOLARGE 0x80800000u
#define UA_STATUSCODE_BADTCPNOTENOUGHRESOURCES 0x80810000u
#define UA_STATUSCODE_BADTCPINTERNALERROR 0x80820000u
#define UA_STATUSCODE_BADTCPENDPOINTURLINVALID 0x80830000u
#define UA_STATUSCODE_BADSECURECHANNELCLOSED 0x80860000u
#define UA_STATUSCODE_BADSECURECHANNELTOKENUNKNOWN 0x80870000u
#define UA_STATUSCODE_BADSEQUENCENUMBERINVALID 0x80880000u
#define UA_STATUSCODE_BADPROTOCOLVERSIONUNSUPPORTED 0x80BE0000u
#define UA_STATUSCODE_BADSECURITYMODEREJECTED 0x80540000u
#define UA_STATUSCODE_BADSECURITYPOLICYREJECTED 0x80550000u
#define UA_STATUSCODE_BADPARENTNODEIDINVALID 0x805B0000u
#define UA_STATUSCODE_BADNODEIDEXISTS 0x805E0000u
#define UA_STATUSCODE_BADTYPEDEFINITIONINVALID 0x80630000u
#define UA_STATUSCODE_BADCONFIGURATIONERROR 0x80890000u
#define UA_STATUSCODE_BADNOTCONNECTED 0x808A0000u
#define UA_STATUSCODE_BADSENSORFAILURE 0x808C0000u
#define UA_STATUSCODE_BADCONNECTIONREJECTED 0x80AC0000u
#define UA_STATUSCODE_BADDISCONNECT 0x80AD0000u
#define UA_STATUSCODE_BADCONNECTIONCLOSED 0x80AE0000u
#define UA_STATUSCODE_BADINVALIDSTATE 0x80AF0000u
#define UA_STATUSCODE_BADREQUESTTIMEOUT 0x80B20000u
#define UA_STATUSCODE_BADINVALIDARGUMENT 0x80AB0000u

// Numeric node ids of namespace 0 that callers name.
#define UA_NS0ID_ORGANIZES 35
#define UA_NS0ID_HASCOMPONENT 47
#define UA_NS0ID_HASPROPERTY 46
#define UA_NS0ID_ROOTFOLDER 84
#define UA_NS0ID_OBJECTSFOLDER 85
#define UA_NS0ID_FOLDERTYPE 61
#define UA_NS0ID_BASEDATAVARIABLETYPE 63
#define UA_NS0ID_SERVER 2253

// Records shared by the server's and the client's calls.
enum UA_TimestampsToReturn : UA_UInt32 {
  // Source is the zero value, so a zeroed request asks for source timestamps and not for none.
  UA_TIMESTAMPSTORETURN_SOURCE = 0,
  UA_TIMESTAMPSTORETURN_SERVER = 1,
  UA_TIMESTAMPSTORETURN_BOTH = 2,
  UA_TIMESTAMPSTORETURN_NEITHER = 3,
};

// Numbering starts at 1, so an attributeId left at zero names no attribute.
enum {
  UA_ATTRIBUTEID_NODEID = 1,
  UA_ATTRIBUTEID_NODECLASS = 2,
  UA_ATTRIBUTEID_BROWSENAME = 3,
  UA_ATTRIBUTEID_DISPLAYNAME = 4,
  UA_ATTRIBUTEID_DESCRIPTION = 5,
  UA_ATTRIBUTEID_WRITEMASK = 6,
  UA_ATTRIBUTEID_USERWRITEMASK = 7,
  UA_ATTRIBUTEID_ISABSTRACT = 8,
  UA_ATTRIBUTEID_SYMMETRIC = 9,
  UA_ATTRIBUTEID_INVERSENAME = 10,
  UA_ATTRIBUTEID_CONTAINSNOLOOPS = 11,
  UA_ATTRIBUTEID_EVENTNOTIFIER = 12,
  UA_ATTRIBUTEID_VALUE = 13,
  UA_ATTRIBUTEID_DATATYPE = 14,
  UA_ATTRIBUTEID_VALUERANK = 15,
  UA_ATTRIBUTEID_ARRAYDIMENSIONS = 16,
  UA_ATTRIBUTEID_ACCESSLEVEL = 17,
  UA_ATTRIBUTEID_USERACCESSLEVEL = 18,
  UA_ATTRIBUTEID_MINIMUMSAMPLINGINTERVAL = 19,
  UA_ATTRIBUTEID_HISTORIZING = 20,
};

// The underlying type is fixed to 32 bits, so the size of a record holding it does not depend on
// the compiler's choice.
enum UA_MonitoringMode : UA_UInt32 {
  UA_MONITORINGMODE_DISABLED = 0,
  UA_MONITORINGMODE_SAMPLING = 1,
  UA_MONITORINGMODE_REPORTING = 2,
};

// The security mode of a message and the request type of an OpenSecureChannel.
enum : UA_UInt32 { UA_MESSAGESECURITYMODE_NONE = 1 };
// Unscoped constants without a type name. RENEW has the same value as the security mode above, so
// the compiler will not notice if one is passed for the other.
enum : UA_UInt32 { UA_SECURITYTOKENREQUESTTYPE_ISSUE = 0, UA_SECURITYTOKENREQUESTTYPE_RENEW = 1 };

// Bit flags to be combined and tested with a mask: 0x01 | 0x02 = 0x03 allows both reading and
// writing.
#define UA_ACCESSLEVELMASK_READ 0x01
#define UA_ACCESSLEVELMASK_WRITE 0x02

// Has no entry in UA_TYPES, so the generic copy and clear functions cannot handle it. Its node id,
// index range and encoding name each have to be released on their own if they own memory.
struct UA_ReadValueId {
  UA_NodeId nodeId;
  UA_UInt32 attributeId;
  UA_String indexRange;
  UA_QualifiedName dataEncoding;
};

// Also without a UA_TYPES entry. The value member is a whole data value, whose variant may own
// memory.
struct UA_WriteValue {
  UA_NodeId nodeId;
  UA_UInt32 attributeId;
  UA_String indexRange;
  UA_DataValue value;
};

const char* UA_StatusCode_name(UA_StatusCode code);
// The severity of a code is Bad (its top bit).
inline bool UA_StatusCode_isBad(UA_StatusCode code) { return (code & 0x80000000u) != 0; }

// Time: the wall clock in 100 ns ticks since 1601 and a monotonic clock in the same units.
UA_DateTime UA_DateTime_now(void);
// Not comparable with UA_DateTime_now, because it has no fixed starting date; use it for timeouts
// and intervals.
UA_DateTime UA_DateTime_nowMonotonic(void);
// One millisecond is 1000000 ns, or 10000 ticks of 100 ns, so 250 ms is 250 * 10000 = 2500000
// ticks. The LL suffix keeps the product in 64 bits.
#define UA_DATETIME_MSEC 10000LL
#define UA_DATETIME_SEC 10000000LL

// Generic memory operations over a type of UA_TYPES.
void UA_init(void* p, const UA_DataType* type);
// Returns a zeroed value, or NULL when memory runs out; release it with UA_delete.
void* UA_new(const UA_DataType* type);
// On failure dst is left zeroed and owns nothing, so the caller has nothing to undo.
UA_StatusCode UA_copy(const void* src, void* dst, const UA_DataType* type);
void UA_clear(void* p, const UA_DataType* type);
void UA_delete(void* p, const UA_DataType* type);
// Size 0 returns a non-NULL sentinel, so NULL means failure. The result must go back through
// UA_Array_delete and not through free, which must not see the sentinel.
void* UA_Array_new(size_t size, const UA_DataType* type);
UA_StatusCode UA_Array_copy(const void* src, size_t size, void** dst, const UA_DataType* type);
// Accepts NULL and the empty-array sentinel, and does nothing for either.
void UA_Array_delete(void* p, size_t size, const UA_DataType* type);
// A second name for the same function: it zeroes the value as well as freeing its members.
#define UA_deleteMembers UA_clear

// Strings.
UA_String UA_STRING(char* chars);  // no copy
// The caller owns the result and releases it with UA_String_clear.
UA_String UA_String_fromChars(const char* chars);
#define UA_STRING_ALLOC(chars) UA_String_fromChars(chars)
extern const UA_String UA_STRING_NULL;
UA_Boolean UA_String_equal(const UA_String* a, const UA_String* b);
// Overwrites dst without freeing it, so clear a string that owns a buffer before copying into it.
UA_StatusCode UA_String_copy(const UA_String* src, UA_String* dst);
void UA_String_clear(UA_String* s);
void UA_String_clearSecret(UA_String* s);  // wipes the bytes first
#define UA_String_deleteMembers UA_String_clear
// bs is reset before the allocation and stays null if that fails; a buffer it held earlier is not
// freed.
UA_StatusCode UA_ByteString_allocBuffer(UA_ByteString* bs, size_t length);
void UA_ByteString_clear(UA_ByteString* bs);
#define UA_ByteString_deleteMembers UA_ByteString_clear

// Node ids.
UA_NodeId UA_NODEID_NUMERIC(UA_UInt16 ns, UA_UInt32 id);
UA_NodeId UA_NODEID_STRING(UA_UInt16 ns, char* chars);  // no copy
// Copies the characters, so the node id owns them and needs UA_NodeId_clear. If the allocation
// fails, the result is still a string node id, but with a null string.
UA_NodeId UA_NODEID_STRING_ALLOC(UA_UInt16 ns, const char* chars);
extern const UA_NodeId UA_NODEID_NULL;
UA_Boolean UA_NodeId_equal(const UA_NodeId* a, const UA_NodeId* b);
UA_Boolean UA_NodeId_isNull(const UA_NodeId* n);
UA_StatusCode UA_NodeId_copy(const UA_NodeId* src, UA_NodeId* dst);
// Leaves the node id equal to UA_NODEID_NULL, so it can be cleared again or reused.
void UA_NodeId_clear(UA_NodeId* n);
#define UA_NodeId_deleteMembers UA_NodeId_clear
UA_QualifiedName UA_QUALIFIEDNAME(UA_UInt16 ns, char* chars);  // no copy
UA_LocalizedText UA_LOCALIZEDTEXT(char* locale, char* text);   // no copy

// Variants.
void UA_Variant_init(UA_Variant* v);
// Comes back empty, or NULL when memory runs out; pair it with UA_Variant_delete, which accepts
// NULL.
UA_Variant* UA_Variant_new(void);
void UA_Variant_delete(UA_Variant* v);
void UA_Variant_clear(UA_Variant* v);
#define UA_Variant_deleteMembers UA_Variant_clear
// dst is initialised without being cleared, so contents it owned before would be lost.
UA_StatusCode UA_Variant_copy(const UA_Variant* src, UA_Variant* dst);
UA_Boolean UA_Variant_isEmpty(const UA_Variant* v);
UA_Boolean UA_Variant_isScalar(const UA_Variant* v);
void UA_Variant_setScalar(UA_Variant* v, void* p, const UA_DataType* type);  // no copy, takes p
// The caller keeps p and the variant gets its own copy. Clear v first if it owns data, because it
// is reset before the copy.
UA_StatusCode UA_Variant_setScalarCopy(UA_Variant* v, const void* p, const UA_DataType* type);
// Size 0 gives an empty array, which UA_Variant_isEmpty does not report as empty because type is
// set.
UA_StatusCode UA_Variant_setArrayCopy(UA_Variant* v, const void* array, size_t size, const UA_DataType* type);

// For raw or already cleared memory only: it zeroes the pointers without freeing what they refer
// to.
void UA_DataValue_init(UA_DataValue* dv);
void UA_DataValue_clear(UA_DataValue* dv);
#define UA_DataValue_deleteMembers UA_DataValue_clear
// On failure dst is zeroed as a whole, including the status and timestamps already taken over.
UA_StatusCode UA_DataValue_copy(const UA_DataValue* src, UA_DataValue* dst);
