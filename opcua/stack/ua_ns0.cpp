// The minimal namespace 0 that clients browse and read on connect: the root folders, the
// Server object with its namespace array, status and build information, and the object,
// variable, data and reference types those nodes name. Every reference is stored both ways.
#include "opcua/stack/ua_server_internal.h"

#include <algorithm>
#include <cstdint>

namespace ua {

// Records the reference at both ends: forward in the list of from, inverse in the list of to.
// add_ref(84, 35, 85) gives Root a forward Organizes to Objects and gives Objects an inverse one
// back to Root. An end that is not in the store yet is skipped silently, so both nodes must be
// created before they are linked. Nothing looks for duplicates: the same call made twice leaves
// two entries, and a browse would list both.
void add_ref(UA_Server* s, const NodeId& from, const NodeId& type, const NodeId& to) {
  auto f = s->nodes.find(from);
  if (f != s->nodes.end()) f->second.refs.push_back(Ref{type, to, true});
  auto t = s->nodes.find(to);
  if (t != s->nodes.end()) t->second.refs.push_back(Ref{type, from, false});
}

bool is_subtype(UA_Server* s, const NodeId& type, const NodeId& of) {
  NodeId cur = type;
  for (int guard = 0; guard < 32; ++guard) {
    if (cur == of) return true;
    auto it = s->nodes.find(cur);
    if (it == s->nodes.end()) return false;
    const Ref* up = nullptr;
    for (const Ref& r : it->second.refs)
      if (!r.forward && r.type.is(ns0::HasSubtype)) up = &r;
    if (!up) return false;
    cur = up->target;
  }
  return false;
}

namespace {

Node& node(UA_Server* s, uint32_t id, uint32_t cls, const char* name) {
  Node& n = s->nodes[nid(id)];
  n.id = nid(id);
  n.cls = cls;
  n.browse = QualifiedName{0, name};
  n.display = LocalizedText{"", name};
  if (cls == UA_NODECLASS_OBJECTTYPE || cls == UA_NODECLASS_VARIABLETYPE || cls == UA_NODECLASS_VARIABLE)
    n.value = DataValue{};
  return n;
}

void object(UA_Server* s, uint32_t id, const char* name, uint32_t parent, uint32_t ref, uint32_t type) {
  node(s, id, UA_NODECLASS_OBJECT, name);
  if (parent) add_ref(s, nid(parent), nid(ref), nid(id));
  add_ref(s, nid(id), nid(ns0::HasTypeDefinition), nid(type));
}

Node& variable(UA_Server* s, uint32_t id, const char* name, uint32_t parent, uint32_t ref, uint32_t data_type,
               int32_t rank, Variant value, uint32_t type = 0) {
  Node& n = node(s, id, UA_NODECLASS_VARIABLE, name);
  n.data_type = nid(data_type);
  n.rank = rank;
  n.value.has_value = true;
  n.value.value = std::move(value);
  n.value.has_src = true;
  n.value.src_ts = UA_DateTime_now();
  add_ref(s, nid(parent), nid(ref), nid(id));
  add_ref(s, nid(id), nid(ns0::HasTypeDefinition),
          nid(type                      ? type
              : ref == ns0::HasProperty ? ns0::PropertyType
                                        : ns0::BaseDataVariableType));
  return s->nodes[nid(id)];
}

void subtype(UA_Server* s, uint32_t id, uint32_t cls, const char* name, uint32_t parent,
             bool abstract = false) {
  Node& n = node(s, id, cls, name);
  n.is_abstract = abstract;
  add_ref(s, nid(parent), nid(ns0::HasSubtype), nid(id));
}

void reftype(UA_Server* s, uint32_t id, const char* name, uint32_t parent, const char* inverse, bool abstract,
             bool symmetric = false) {
  Node& n = node(s, id, UA_NODECLASS_REFERENCETYPE, name);
  n.is_abstract = abstract;
  n.symmetric = symmetric;
  if (inverse) n.inverse = LocalizedText{"", inverse};
  if (parent) add_ref(s, nid(parent), nid(ns0::HasSubtype), nid(id));
}

BuildInfo build_info(UA_Server* s) {
  const UA_ServerConfig* c = s->config;
  return BuildInfo{c->productUri,      c->manufacturerName, c->productName,
                   c->softwareVersion, c->buildNumber,      s->start_time};
}

// The reference types, with their HasSubtype references.
void add_reference_types(UA_Server* s) {
  // Reference types first: every later reference names one.
  reftype(s, 31, "References", 0, nullptr, true, true);
  reftype(s, 32, "NonHierarchicalReferences", 31, nullptr, true);
  reftype(s, 33, "HierarchicalReferences", 31, nullptr, true);
  reftype(s, 34, "HasChild", 33, nullptr, true);
  reftype(s, 35, "Organizes", 33, "OrganizedBy", false);
  reftype(s, 36, "HasEventSource", 33, "EventSourceOf", false);
  reftype(s, 48, "HasNotifier", 36, "NotifierOf", false);
  reftype(s, 44, "Aggregates", 34, "AggregatedBy", true);
  reftype(s, 45, "HasSubtype", 34, "SubtypeOf", false);
  reftype(s, 46, "HasProperty", 44, "PropertyOf", false);
  reftype(s, 47, "HasComponent", 44, "ComponentOf", false);
  reftype(s, 37, "HasModellingRule", 32, "ModellingRuleOf", false);
  reftype(s, 38, "HasEncoding", 32, "EncodingOf", false);
  reftype(s, 40, "HasTypeDefinition", 32, "TypeDefinitionOf", false);
  reftype(s, 41, "GeneratesEvent", 32, "GeneratedBy", false);
  // The HasSubtype references above were made before their targets existed for the early
  // ones; make them again now that every reference type is there.
  for (auto& [id, n] : s->nodes) n.refs.clear();
  const uint32_t parents[][2] = {{32, 31}, {33, 31}, {34, 33}, {35, 33}, {36, 33}, {48, 36}, {44, 34},
                                 {45, 34}, {46, 44}, {47, 44}, {37, 32}, {38, 32}, {40, 32}, {41, 32}};
  for (auto& p : parents) add_ref(s, nid(p[1]), nid(ns0::HasSubtype), nid(p[0]));
}

// The object, variable and data types the other nodes name.
void add_types(UA_Server* s) {
  constexpr uint32_t OT = UA_NODECLASS_OBJECTTYPE, VT = UA_NODECLASS_VARIABLETYPE, DT = UA_NODECLASS_DATATYPE;
  // Object and variable types.
  node(s, 58, OT, "BaseObjectType");
  subtype(s, 61, OT, "FolderType", 58);
  subtype(s, 2004, OT, "ServerType", 58);
  subtype(s, 2013, OT, "ServerCapabilitiesType", 58);
  subtype(s, 2034, OT, "ServerRedundancyType", 58);
  subtype(s, 77, OT, "ModellingRuleType", 58);
  subtype(s, 11564, OT, "OperationLimitsType", 61);
  node(s, 62, VT, "BaseVariableType").is_abstract = true;
  subtype(s, 63, VT, "BaseDataVariableType", 62);
  subtype(s, 68, VT, "PropertyType", 62);
  subtype(s, 2138, VT, "ServerStatusType", 63);
  subtype(s, 3051, VT, "BuildInfoType", 63);

  // Data types.
  node(s, 24, DT, "BaseDataType").is_abstract = true;
  const struct {
    uint32_t id, parent;
    const char* name;
    bool abstract;
  } types[] = {
      {1, 24, "Boolean", false},         {26, 24, "Number", true},
      {27, 26, "Integer", true},         {28, 26, "UInteger", true},
      {2, 27, "SByte", false},           {3, 28, "Byte", false},
      {4, 27, "Int16", false},           {5, 28, "UInt16", false},
      {6, 27, "Int32", false},           {7, 28, "UInt32", false},
      {8, 27, "Int64", false},           {9, 28, "UInt64", false},
      {10, 26, "Float", false},          {11, 26, "Double", false},
      {12, 24, "String", false},         {13, 24, "DateTime", false},
      {14, 24, "Guid", false},           {15, 24, "ByteString", false},
      {16, 24, "XmlElement", false},     {17, 24, "NodeId", false},
      {18, 24, "ExpandedNodeId", false}, {19, 24, "StatusCode", false},
      {20, 24, "QualifiedName", false},  {21, 24, "LocalizedText", false},
      {22, 24, "Structure", true},       {23, 24, "DataValue", false},
      {25, 24, "DiagnosticInfo", false}, {29, 24, "Enumeration", true},
      {852, 29, "ServerState", false},   {862, 22, "ServerStatusDataType", false},
      {338, 22, "BuildInfo", false},     {851, 29, "RedundancySupport", false},
  };
  for (const auto& t : types) subtype(s, t.id, DT, t.name, t.parent, t.abstract);
}

// The root folders and the modelling rules.
void add_folders(UA_Server* s) {
  // Folders.
  node(s, 84, UA_NODECLASS_OBJECT, "Root");
  add_ref(s, nid(ns0::RootFolder), nid(ns0::HasTypeDefinition), nid(ns0::FolderType));
  object(s, 85, "Objects", 84, 35, 61);
  object(s, 86, "Types", 84, 35, 61);
  object(s, 87, "Views", 84, 35, 61);
  object(s, 88, "ObjectTypes", 86, 35, 61);
  object(s, 89, "VariableTypes", 86, 35, 61);
  object(s, 90, "DataTypes", 86, 35, 61);
  object(s, 91, "ReferenceTypes", 86, 35, 61);
  add_ref(s, nid(ns0::ObjectTypesFolder), nid(ns0::Organizes), nid(ns0::BaseObjectType));
  add_ref(s, nid(ns0::VariableTypesFolder), nid(ns0::Organizes), nid(ns0::BaseVariableType));
  add_ref(s, nid(ns0::DataTypesFolder), nid(ns0::Organizes), nid(ns0::BaseDataType));
  add_ref(s, nid(ns0::ReferenceTypesFolder), nid(ns0::Organizes), nid(ns0::References));

  // The modelling rules that type definitions name.
  object(s, 78, "Mandatory", 0, 0, 77);
  object(s, 80, "Optional", 0, 0, 77);
}

// The Server object with its arrays, its status and its build information.
void add_server(UA_Server* s) {
  const UA_ServerConfig* c = s->config;
  // The Server object; it serves no events (EventNotifier 0).
  object(s, 2253, "Server", 85, 35, 2004);
  variable(s, 2254, "ServerArray", 2253, 46, 12, 1,
           array(kString, std::vector<std::string>{c->applicationUri}));
  variable(s, 2255, "NamespaceArray", 2253, 46, 12, 1,
           array(kString, std::vector<std::string>{"http://opcfoundation.org/UA/", c->applicationUri}));
  variable(s, 2267, "ServiceLevel", 2253, 46, 3, -1, scalar(kByte, uint8_t(255)));
  variable(s, 2994, "Auditing", 2253, 46, 1, -1, scalar(kBoolean, false));

  Node& status = variable(s, 2256, "ServerStatus", 2253, 47, 862, -1, Variant{}, 2138);
  status.dynamic = [s] {
    ServerStatus st{s->start_time, UA_DateTime_now(), 0, build_info(s), 0, {}};
    return scalar(kExtensionObject, extension(id::ServerStatus, st));
  };
  variable(s, 2257, "StartTime", 2256, 47, 13, -1, scalar(kDateTime, s->start_time));
  variable(s, 2258, "CurrentTime", 2256, 47, 13, -1, Variant{}).dynamic = [] {
    return scalar(kDateTime, UA_DateTime_now());
  };
  variable(s, 2259, "State", 2256, 47, 852, -1, scalar(kInt32, int32_t(0)));
  Node& build = variable(s, 2260, "BuildInfo", 2256, 47, 338, -1,
                         scalar(kExtensionObject, extension(id::BuildInfo, build_info(s))), 3051);
  (void)build;
  variable(s, 2262, "ProductUri", 2260, 47, 12, -1, scalar(kString, c->productUri));
  variable(s, 2263, "ManufacturerName", 2260, 47, 12, -1, scalar(kString, c->manufacturerName));
  variable(s, 2261, "ProductName", 2260, 47, 12, -1, scalar(kString, c->productName));
  variable(s, 2264, "SoftwareVersion", 2260, 47, 12, -1, scalar(kString, c->softwareVersion));
  variable(s, 2265, "BuildNumber", 2260, 47, 12, -1, scalar(kString, c->buildNumber));
  variable(s, 2266, "BuildDate", 2260, 47, 13, -1, scalar(kDateTime, s->start_time));
}

void add_server_capabilities(UA_Server* s) {
  const UA_ServerConfig* c = s->config;
  // What the server can do: limits a client reads before it splits its requests.
  object(s, 2268, "ServerCapabilities", 2253, 47, 2013);
  variable(s, 2269, "ServerProfileArray", 2268, 46, 12, 1, array(kString, std::vector<std::string>{}));
  variable(s, 2271, "LocaleIdArray", 2268, 46, 12, 1, array(kString, std::vector<std::string>{"en"}));
  variable(s, 2272, "MinSupportedSampleRate", 2268, 46, 11, -1, scalar(kDouble, c->samplingIntervalMin));
  variable(s, 2735, "MaxBrowseContinuationPoints", 2268, 46, 5, -1,
           scalar(kUInt16, uint16_t(c->maxContinuationPointsPerSession)));
  variable(s, 2736, "MaxQueryContinuationPoints", 2268, 46, 5, -1, scalar(kUInt16, uint16_t(0)));
  variable(s, 2737, "MaxHistoryContinuationPoints", 2268, 46, 5, -1, scalar(kUInt16, uint16_t(0)));
  variable(s, 11702, "MaxArrayLength", 2268, 46, 7, -1, scalar(kUInt32, kMaxArray));
  variable(s, 11703, "MaxStringLength", 2268, 46, 7, -1, scalar(kUInt32, c->maxMessageSize));
  variable(s, 12911, "MaxByteStringLength", 2268, 46, 7, -1, scalar(kUInt32, c->maxMessageSize));
  // Products of the configured limits, kept within what a UInt32 can say.
  const auto product = [](uint64_t a, uint64_t b) { return uint32_t(std::min<uint64_t>(a * b, UINT32_MAX)); };
  const uint32_t subscriptions = product(c->maxSessions, c->maxSubscriptionsPerSession);
  const struct {
    uint32_t id;
    const char* name;
    uint32_t value;
  } maxima[] = {
      {24095, "MaxSessions", c->maxSessions},
      {24096, "MaxSubscriptions", subscriptions},
      {24097, "MaxMonitoredItems", product(subscriptions, c->maxMonitoredItemsPerSubscription)},
      {24098, "MaxSubscriptionsPerSession", c->maxSubscriptionsPerSession},
      {24104, "MaxMonitoredItemsPerSubscription", c->maxMonitoredItemsPerSubscription},
      {24099, "MaxSelectClauseParameters", 0},  // no event filters
      {24100, "MaxWhereClauseParameters", 0},
      {31916, "MaxMonitoredItemsQueueSize", c->queueSizeMax},
  };
  for (const auto& m : maxima) variable(s, m.id, m.name, 2268, 46, 7, -1, scalar(kUInt32, m.value));
  object(s, 2996, "ModellingRules", 2268, 47, 61);
  add_ref(s, nid(ns0::ModellingRules), nid(ns0::Organizes), nid(ns0::ModellingRuleMandatory));
  add_ref(s, nid(ns0::ModellingRules), nid(ns0::Organizes), nid(ns0::ModellingRuleOptional));
  object(s, 11704, "OperationLimits", 2268, 47, 11564);
  const struct {
    uint32_t id;
    const char* name;
    bool served;
  } limits[] = {
      {11705, "MaxNodesPerRead", true},
      {11707, "MaxNodesPerWrite", true},
      {11709, "MaxNodesPerMethodCall", false},
      {11710, "MaxNodesPerBrowse", true},
      {11711, "MaxNodesPerRegisterNodes", true},
      {11712, "MaxNodesPerTranslateBrowsePathsToNodeIds", true},
      {11713, "MaxNodesPerNodeManagement", false},
      {11714, "MaxMonitoredItemsPerCall", true},
  };
  for (const auto& l : limits)
    variable(s, l.id, l.name, 11704, 46, 7, -1, scalar(kUInt32, l.served ? c->maxOperationsPerRequest : 0u));
}

void add_server_redundancy(UA_Server* s) {
  // No redundancy: RedundancySupport None.
  object(s, 2296, "ServerRedundancy", 2253, 47, 2034);
  variable(s, 3709, "RedundancySupport", 2296, 46, 851, -1, scalar(kInt32, int32_t(0)));
}

// The server status's shutdown variables: no shutdown is announced.
void add_shutdown_status(UA_Server* s) {
  variable(s, 2992, "SecondsTillShutdown", 2256, 47, 7, -1, scalar(kUInt32, uint32_t(0)));
  variable(s, 2993, "ShutdownReason", 2256, 47, 21, -1, scalar(kLocalizedText, LocalizedText{}));
}

}  // namespace

void build_ns0(UA_Server* s) {
  add_reference_types(s);
  add_types(s);
  add_folders(s);
  add_server(s);
  add_server_capabilities(s);
  add_server_redundancy(s);
  add_shutdown_status(s);
}

}  // namespace ua
