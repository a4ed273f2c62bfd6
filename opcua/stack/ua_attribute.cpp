// The attribute services: Read and Write of node attributes, with the checks of attribute
// ids, index ranges, data types and value ranks.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "opcua/stack/ua_server_internal.h"

namespace ua {
namespace {

// Answers client reads and writes of node attributes from the server's node table. Each service
// decodes its request, checks it as a whole, then hands respond_results a function that turns one
// operation into one result, so an unknown node spoils its own result and not the request. Both
// directions look the node up first and test the attribute against its class next, which settles
// the error reported when several apply. Only the Value of a variable without a dynamic source can
// be written, and type_fits decides what it may hold. No lock is taken here, so the caller must
// already hold the one guarding the server.
bool attribute_valid(uint32_t cls, uint32_t attr) {
  if (attr >= UA_ATTRIBUTEID_NODEID && attr <= UA_ATTRIBUTEID_USERWRITEMASK)
    return true;  // the attributes of every node
  switch (cls) {
    case UA_NODECLASS_OBJECT: return attr == UA_ATTRIBUTEID_EVENTNOTIFIER;
    case UA_NODECLASS_VARIABLE: return attr >= UA_ATTRIBUTEID_VALUE && attr <= UA_ATTRIBUTEID_HISTORIZING;
    case UA_NODECLASS_VARIABLETYPE:
      // A variable type has a value, data type, rank and dimensions but no access level, so this
      // range stops short of the one for variables.
      return (attr >= UA_ATTRIBUTEID_VALUE && attr <= UA_ATTRIBUTEID_ARRAYDIMENSIONS) ||
             attr == UA_ATTRIBUTEID_ISABSTRACT;
    case UA_NODECLASS_OBJECTTYPE:
    case UA_NODECLASS_DATATYPE: return attr == UA_ATTRIBUTEID_ISABSTRACT;
    case UA_NODECLASS_REFERENCETYPE:
      return attr >= UA_ATTRIBUTEID_ISABSTRACT && attr <= UA_ATTRIBUTEID_INVERSENAME;
    case UA_NODECLASS_VIEW:
      return attr == UA_ATTRIBUTEID_CONTAINSNOLOOPS || attr == UA_ATTRIBUTEID_EVENTNOTIFIER;
    default: return false;
  }
}

// The syntax of a numeric range: dimensions "a" or "a:b" (a < b) separated by commas.
bool range_valid(const std::string& range) {
  size_t pos = 0;
  for (;;) {
    uint64_t first = 0, second = 0;
    size_t digits = 0;
    // At most ten digits are taken, so the number stays far below the uint64_t limit. An eleventh
    // digit is left in place and then fails the test for a comma.
    while (pos < range.size() && range[pos] >= '0' && range[pos] <= '9' && digits < 10)
      first = first * 10 + uint64_t(range[pos++] - '0'), ++digits;
    if (digits == 0) return false;
    if (pos < range.size() && range[pos] == ':') {
      ++pos;
      digits = 0;
      while (pos < range.size() && range[pos] >= '0' && range[pos] <= '9' && digits < 10)
        second = second * 10 + uint64_t(range[pos++] - '0'), ++digits;
      // The upper bound must be larger: "2:5" passes, while "4:4" and "5:2" are refused.
      if (digits == 0 || second <= first) return false;
    }
    if (pos == range.size()) return true;
    // After a comma the loop starts again and demands digits, so "1:3,2" passes and "1:3," fails.
    if (range[pos++] != ',') return false;
  }
}

}  // namespace

// Does a value of this variant fit the variable's data type and value rank?
bool type_fits(UA_Server* s, const Node& n, const Variant& v) {
  if (v.empty()) return false;
  // Rank -1 takes scalars only and ranks from 1 up take arrays only. Other ranks, such as -2, skip
  // both tests and accept either.
  if (n.rank == -1 && v.array) return false;
  if (n.rank >= 1 && !v.array) return false;
  const NodeId& dt = n.data_type;
  // Must come before the next test: BaseDataType is id 24, which would otherwise be read as the
  // built-in code kVariant and demand exactly that.
  if (dt.is(ns0::BaseDataType)) return true;
  // Ids 1 to 25 of namespace 0 equal the Builtin codes, so a Double variable (11) takes kDouble
  // and nothing else. Numbers are not converted to fit.
  if (dt.ns == 0 && dt.kind == 0 && dt.num >= 1 && dt.num <= 25) return v.type == dt.num;
  if (is_subtype(s, dt, nid(ns0::Enumeration))) return v.type == kInt32;          // enumerations
  if (is_subtype(s, dt, nid(ns0::Structure))) return v.type == kExtensionObject;  // structures
  // The codes from kSByte (2) to kDouble (11) are consecutive and hold just the numeric types.
  if (dt.is(ns0::Number)) return v.type >= kSByte && v.type <= kDouble;
  if (dt.is(ns0::Integer))
    return v.type == kSByte || v.type == kInt16 || v.type == kInt32 || v.type == kInt64;
  if (dt.is(ns0::UInteger))
    return v.type == kByte || v.type == kUInt16 || v.type == kUInt32 || v.type == kUInt64;
  return false;
}

DataValue read_attribute(UA_Server* s, const ReadValueId& rv, uint32_t timestamps) {
  DataValue out;
  auto bad = [&](UA_StatusCode code) {
    DataValue d;
    d.has_status = true;
    d.status = code;
    return d;
  };
  auto it = s->nodes.find(rv.node);
  if (it == s->nodes.end()) return bad(UA_STATUSCODE_BADNODEIDUNKNOWN);
  const Node& n = it->second;
  if (!attribute_valid(n.cls, rv.attribute)) return bad(UA_STATUSCODE_BADATTRIBUTEIDINVALID);
  if (!rv.range.empty()) {
    // Ranges of array elements are not served; a range of a scalar selects nothing.
    if (!range_valid(rv.range)) return bad(UA_STATUSCODE_BADINDEXRANGEINVALID);
    // This only picks the error code, since a range is refused either way. A dynamic node counts
    // as a scalar here, so its source is not called.
    const bool array = rv.attribute == UA_ATTRIBUTEID_VALUE
                           ? !n.dynamic && n.value.value.array
                           : rv.attribute == UA_ATTRIBUTEID_ARRAYDIMENSIONS && n.rank >= 1;
    return bad(array ? UA_STATUSCODE_BADINDEXRANGEINVALID : UA_STATUSCODE_BADINDEXRANGENODATA);
  }
  if (!rv.encoding.name.empty() &&
      (rv.attribute != UA_ATTRIBUTEID_VALUE || rv.encoding.name != "Default Binary"))
    return bad(UA_STATUSCODE_BADDATAENCODINGINVALID);
  // Set ahead of the switch for the plain attributes. The array dimensions of a scalar leave the
  // variant empty, which goes out as a present but null value.
  out.has_value = true;
  switch (rv.attribute) {
    case UA_ATTRIBUTEID_NODEID: out.value = scalar(kNodeId, n.id); break;
    case UA_ATTRIBUTEID_NODECLASS: out.value = scalar(kInt32, int32_t(n.cls)); break;
    case UA_ATTRIBUTEID_BROWSENAME: out.value = scalar(kQualifiedName, n.browse); break;
    case UA_ATTRIBUTEID_DISPLAYNAME: out.value = scalar(kLocalizedText, n.display); break;
    case UA_ATTRIBUTEID_DESCRIPTION: out.value = scalar(kLocalizedText, n.description); break;
    case UA_ATTRIBUTEID_WRITEMASK:
    case UA_ATTRIBUTEID_USERWRITEMASK: out.value = scalar(kUInt32, uint32_t(0)); break;
    case UA_ATTRIBUTEID_ISABSTRACT: out.value = scalar(kBoolean, n.is_abstract); break;
    case UA_ATTRIBUTEID_SYMMETRIC: out.value = scalar(kBoolean, n.symmetric); break;
    case UA_ATTRIBUTEID_INVERSENAME: out.value = scalar(kLocalizedText, n.inverse); break;
    case UA_ATTRIBUTEID_CONTAINSNOLOOPS: out.value = scalar(kBoolean, false); break;
    case UA_ATTRIBUTEID_EVENTNOTIFIER: out.value = scalar(kByte, n.event_notifier); break;
    case UA_ATTRIBUTEID_VALUE: {
      // The access bits are checked for variables only; the value of a variable type is served
      // whatever its access field holds.
      if (n.cls == UA_NODECLASS_VARIABLE && !(n.access & UA_ACCESSLEVELMASK_READ))
        return bad(UA_STATUSCODE_BADNOTREADABLE);
      if (n.dynamic) {
        out.value = n.dynamic();
        out.has_src = true;
        out.src_ts = UA_DateTime_now();
      } else {
        // Replaces the whole result, has_value included, so a stored status and source timestamp
        // travel with the value.
        out = n.value;
      }
      if (timestamps == UA_TIMESTAMPSTORETURN_SERVER || timestamps == UA_TIMESTAMPSTORETURN_NEITHER) {
        out.has_src = false;
        out.src_ts = 0;
        out.has_src_pico = false;
      }
      // The server timestamp is the moment of this read, not the one write_value stored.
      if (timestamps == UA_TIMESTAMPSTORETURN_SERVER || timestamps == UA_TIMESTAMPSTORETURN_BOTH) {
        out.has_srv = true;
        out.srv_ts = UA_DateTime_now();
      } else {
        out.has_srv = false;
        out.has_srv_pico = false;
      }
      return out;
    }
    case UA_ATTRIBUTEID_DATATYPE: out.value = scalar(kNodeId, n.data_type); break;
    case UA_ATTRIBUTEID_VALUERANK: out.value = scalar(kInt32, n.rank); break;
    case UA_ATTRIBUTEID_ARRAYDIMENSIONS:
      // Null for a scalar (or a rank without fixed dimensions), one 0 (length not fixed) per
      // dimension of an array.
      if (n.rank >= 1) out.value = array(kUInt32, std::vector<uint32_t>(size_t(n.rank), 0u));
      break;
    case UA_ATTRIBUTEID_ACCESSLEVEL:
    case UA_ATTRIBUTEID_USERACCESSLEVEL: out.value = scalar(kByte, n.access); break;
    case UA_ATTRIBUTEID_MINIMUMSAMPLINGINTERVAL: out.value = scalar(kDouble, n.min_sampling); break;
    case UA_ATTRIBUTEID_HISTORIZING: out.value = scalar(kBoolean, false); break;
    default: return bad(UA_STATUSCODE_BADATTRIBUTEIDINVALID);
  }
  return out;
}

UA_StatusCode write_value(UA_Server* s, const WriteValue& wv, bool admin) {
  auto it = s->nodes.find(wv.node);
  if (it == s->nodes.end()) return UA_STATUSCODE_BADNODEIDUNKNOWN;
  Node& n = it->second;
  if (!attribute_valid(n.cls, wv.attribute)) return UA_STATUSCODE_BADATTRIBUTEIDINVALID;
  // Holds for admin writes too: a dynamic node takes its value from its source, so a stored one
  // would never be read.
  if (wv.attribute != UA_ATTRIBUTEID_VALUE || n.cls != UA_NODECLASS_VARIABLE || n.dynamic)
    return UA_STATUSCODE_BADNOTWRITABLE;
  if (!admin && !(n.access & UA_ACCESSLEVELMASK_WRITE)) return UA_STATUSCODE_BADNOTWRITABLE;
  if (!wv.range.empty()) return UA_STATUSCODE_BADINDEXRANGEINVALID;
  // A write that carries a status but no value ends here as a type mismatch.
  if (!wv.value.has_value || !type_fits(s, n, wv.value.value)) return UA_STATUSCODE_BADTYPEMISMATCH;
  // The changes are made on a copy and moved into the node in one step, after the last check has
  // passed.
  DataValue v = wv.value;
  if (!v.has_src) {
    v.has_src = true;
    v.src_ts = UA_DateTime_now();
  }
  v.has_srv = true;
  v.srv_ts = UA_DateTime_now();
  // Good is what a missing status means, so it is dropped and later reads send no status field.
  if (v.has_status && v.status == UA_STATUSCODE_GOOD) v.has_status = false;
  n.value = std::move(v);
  return UA_STATUSCODE_GOOD;
}

void read_service(UA_Server* s, UA_SecureChannel* ch, uint32_t request, Reader& r) {
  ReadRequest q;
  if (!take_request(s, ch, request, r, q)) return;
  if (q.timestamps > UA_TIMESTAMPSTORETURN_NEITHER)
    return fault(s, ch, request, q.header.handle, UA_STATUSCODE_BADTIMESTAMPSTORETURNINVALID);
  if (!take_operations(s, ch, request, q.header.handle, q.nodes)) return;
  // max_age is tested for its sign and not used further: the value is the one held, or produced by
  // the source, when the read runs.
  if (q.max_age < 0) return fault(s, ch, request, q.header.handle, UA_STATUSCODE_BADOUTOFRANGE);
  respond_results<DataValue>(s, ch, request, q.header.handle, id::ReadResp, q.nodes,
                             [&](const ReadValueId& rv) { return read_attribute(s, rv, q.timestamps); });
}

void write_service(UA_Server* s, UA_SecureChannel* ch, uint32_t request, Reader& r) {
  WriteRequest q;
  if (!take_request(s, ch, request, r, q)) return;
  if (!take_operations(s, ch, request, q.header.handle, q.nodes)) return;
  // With admin false, the node's access level decides whether a client may write.
  respond_results<UA_StatusCode>(s, ch, request, q.header.handle, id::WriteResp, q.nodes,
                                 [&](const WriteValue& wv) { return write_value(s, wv, false); });
}

}  // namespace ua
