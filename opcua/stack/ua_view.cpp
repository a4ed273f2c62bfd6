// The view services: Browse with continuation points, BrowseNext,
// TranslateBrowsePathsToNodeIds, RegisterNodes and UnregisterNodes.
#include <algorithm>

#include "opcua/stack/ua_server_internal.h"

namespace ua {
namespace {

NodeId type_definition(const Node& n) {
  for (const Ref& r : n.refs)
    if (r.forward && r.type.is(ns0::HasTypeDefinition)) return r.target;
  return NodeId{};
}

std::vector<ReferenceDescription> browse_refs(UA_Server* s, const BrowseDescription& d,
                                              UA_StatusCode& status) {
  std::vector<ReferenceDescription> out;
  status = UA_STATUSCODE_GOOD;
  auto it = s->nodes.find(d.node);
  if (it == s->nodes.end()) {
    status = UA_STATUSCODE_BADNODEIDUNKNOWN;
    return out;
  }
  if (d.direction > 2) {
    status = UA_STATUSCODE_BADBROWSEDIRECTIONINVALID;
    return out;
  }
  if (!d.reference_type.null()) {
    auto rt = s->nodes.find(d.reference_type);
    if (rt == s->nodes.end() || rt->second.cls != UA_NODECLASS_REFERENCETYPE) {
      status = UA_STATUSCODE_BADREFERENCETYPEIDINVALID;
      return out;
    }
  }
  for (const Ref& ref : it->second.refs) {
    if (d.direction == 0 && !ref.forward) continue;
    if (d.direction == 1 && ref.forward) continue;
    if (!d.reference_type.null() && ref.type != d.reference_type &&
        !(d.subtypes && is_subtype(s, ref.type, d.reference_type)))
      continue;
    auto t = s->nodes.find(ref.target);
    const Node* target = t == s->nodes.end() ? nullptr : &t->second;
    if (d.class_mask && target && !(target->cls & d.class_mask)) continue;
    ReferenceDescription rd;
    rd.node.id = ref.target;
    if (d.result_mask & 0x01) rd.reference_type = ref.type;
    rd.forward = ref.forward;
    if (target) {
      if (d.result_mask & 0x04) rd.node_class = target->cls;
      if (d.result_mask & 0x08) rd.browse_name = target->browse;
      if (d.result_mask & 0x10) rd.display_name = target->display;
      if ((d.result_mask & 0x20) &&
          (target->cls == UA_NODECLASS_OBJECT || target->cls == UA_NODECLASS_VARIABLE))
        rd.type_definition.id = type_definition(*target);
    }
    out.push_back(std::move(rd));
  }
  return out;
}

}  // namespace

// Cuts a result to max references and keeps the rest behind a continuation point.
BrowseResult page(UA_Server* s, Session& se, std::vector<ReferenceDescription> refs, uint32_t max) {
  BrowseResult res;
  uint32_t cap = s->config->maxReferencesPerBrowse;
  if (max == 0 || max > cap) max = cap;
  if (refs.size() <= max) {
    res.references = std::move(refs);
    return res;
  }
  if (se.continuations.size() >= s->config->maxContinuationPointsPerSession) {
    res.status = UA_STATUSCODE_BADNOCONTINUATIONPOINTS;
    return res;
  }
  std::vector<ReferenceDescription> rest(std::make_move_iterator(refs.begin() + max),
                                         std::make_move_iterator(refs.end()));
  res.continuation = random_bytes(8);
  if (res.continuation.empty()) {
    res.status = UA_STATUSCODE_BADINTERNALERROR;
    return res;
  }
  refs.resize(max);
  res.references = std::move(refs);
  se.continuations[res.continuation] = {std::move(rest), max};
  return res;
}

void browse(UA_Server* s, Session& se, UA_SecureChannel* ch, uint32_t request, Reader& r) {
  BrowseRequest q;
  if (!take_request(s, ch, request, r, q)) return;
  if (!take_operations(s, ch, request, q.header.handle, q.nodes)) return;
  if (!q.view.view.null()) return fault(s, ch, request, q.header.handle, UA_STATUSCODE_BADNODEIDUNKNOWN);
  respond_results<BrowseResult>(s, ch, request, q.header.handle, id::BrowseResp, q.nodes,
                                [&](const BrowseDescription& d) {
                                  UA_StatusCode st;
                                  std::vector<ReferenceDescription> refs = browse_refs(s, d, st);
                                  if (st == UA_STATUSCODE_GOOD)
                                    return page(s, se, std::move(refs), q.max_refs);
                                  BrowseResult br;
                                  br.status = st;
                                  return br;
                                });
}

void browse_next(UA_Server* s, Session& se, UA_SecureChannel* ch, uint32_t request, Reader& r) {
  BrowseNextRequest q;
  if (!take_request(s, ch, request, r, q)) return;
  if (!take_operations(s, ch, request, q.header.handle, q.points)) return;
  respond_results<BrowseResult>(s, ch, request, q.header.handle, id::BrowseNextResp, q.points,
                                [&](const std::string& cp) {
                                  BrowseResult br;
                                  auto it = se.continuations.find(cp);
                                  if (it == se.continuations.end()) {
                                    br.status = UA_STATUSCODE_BADCONTINUATIONPOINTINVALID;
                                  } else if (!q.release) {
                                    auto entry = std::move(it->second);
                                    se.continuations.erase(it);
                                    br = page(s, se, std::move(entry.first), entry.second);
                                  } else {
                                    se.continuations.erase(it);
                                  }
                                  return br;
                                });
}

void translate(UA_Server* s, UA_SecureChannel* ch, uint32_t request, Reader& r) {
  TranslateRequest q;
  if (!take_request(s, ch, request, r, q)) return;
  if (!take_operations(s, ch, request, q.header.handle, q.paths)) return;
  respond_results<BrowsePathResult>(
      s, ch, request, q.header.handle, id::TranslateResp, q.paths, [&](const BrowsePath& p) {
        BrowsePathResult res;
        if (!s->nodes.count(p.start)) {
          res.status = UA_STATUSCODE_BADNODEIDUNKNOWN;
        } else if (p.elements.empty()) {
          res.status = UA_STATUSCODE_BADNOTHINGTODO;
        } else {
          std::vector<NodeId> cur{p.start};
          for (const RelativePathElement& e : p.elements) {
            if (e.target.name.empty()) {
              cur.clear();
              res.status = UA_STATUSCODE_BADBROWSENAMEINVALID;
              break;
            }
            std::vector<NodeId> next;
            for (const NodeId& n : cur) {
              for (const Ref& ref : s->nodes[n].refs) {
                if (ref.forward == e.inverse) continue;
                if (!e.reference_type.null() && ref.type != e.reference_type &&
                    !(e.subtypes && is_subtype(s, ref.type, e.reference_type)))
                  continue;
                auto t = s->nodes.find(ref.target);
                if (t != s->nodes.end() && t->second.browse.ns == e.target.ns &&
                    t->second.browse.name == e.target.name)
                  next.push_back(ref.target);
              }
            }
            cur = std::move(next);
            if (cur.empty()) break;
          }
          if (cur.empty() && res.status == UA_STATUSCODE_GOOD) res.status = UA_STATUSCODE_BADNOMATCH;
          for (const NodeId& n : cur)
            res.targets.push_back(BrowsePathTarget{ExpandedNodeId{n, {}, 0}, 0xFFFFFFFFu});
        }
        return res;
      });
}

void register_nodes(UA_Server* s, UA_SecureChannel* ch, uint32_t request, const RequestHeader& h, Reader& r) {
  NodesRequest q;
  if (!take_request(s, ch, request, r, q) || !take_operations(s, ch, request, h.handle, q.nodes)) return;
  respond(s, ch, request, id::RegisterResp, RegisterResponse{header_for(h.handle), q.nodes});
}

void unregister_nodes(UA_Server* s, UA_SecureChannel* ch, uint32_t request, const RequestHeader& h,
                      Reader& r) {
  NodesRequest q;
  if (!take_request(s, ch, request, r, q)) return;
  if (q.nodes.empty()) return fault(s, ch, request, h.handle, UA_STATUSCODE_BADNOTHINGTODO);
  respond(s, ch, request, id::UnregisterResp, HeaderOnlyResponse{header_for(h.handle)});
}
}  // namespace ua
