// The answers of the services and the dispatch of one request to its service: discovery and
// session establishment without a session, everything else only in a session activated on the
// channel the request came through.
#include <algorithm>

#include "opcua/stack/ua_server_internal.h"

namespace ua {

void send_response(UA_Server* s, UA_SecureChannel* ch, uint32_t request, uint32_t type_id,
                   const std::string& message) {
  (void)s;
  UA_Connection* c = ch->connection;
  if (!c || c->state == UA_CONNECTION_CLOSED) return;
  std::string framed = encode(nid(type_id)) + message;
  UA_StatusCode rc = ch->send(c, "MSG", request, framed);
  if (rc == UA_STATUSCODE_BADRESPONSETOOLARGE) {
    ResponseHeader h;
    Reader r(message);
    r(h);  // keep the request handle of the response that did not fit
    h.result = UA_STATUSCODE_BADRESPONSETOOLARGE;
    h.strings.clear();
    ch->send(c, "MSG", request, body(id::ServiceFault, ServiceFault{h}));
  }
}

void fault(UA_Server* s, UA_SecureChannel* ch, uint32_t request, uint32_t handle, UA_StatusCode code) {
  ServiceFault f;
  f.header.timestamp = UA_DateTime_now();
  f.header.handle = handle;
  f.header.result = code;
  send_response(s, ch, request, id::ServiceFault, encode(f));
}

namespace {

// Everything but discovery and session establishment needs a session activated on this channel.
Session* session_for(UA_Server* s, UA_SecureChannel* ch, const RequestHeader& h, UA_StatusCode& rc) {
  auto it = s->sessions.find(key(h.token));
  if (it == s->sessions.end()) {
    rc = UA_STATUSCODE_BADSESSIONIDINVALID;
    return nullptr;
  }
  Session& se = *it->second;
  if (se.channel != ch) {
    rc = UA_STATUSCODE_BADSESSIONIDINVALID;  // not this channel's session
    return nullptr;
  }
  if (!se.activated) {
    rc = UA_STATUSCODE_BADSESSIONNOTACTIVATED;
    return nullptr;
  }
  se.last = mono_ms();
  return &se;
}

}  // namespace

void serve(UA_Server* s, UA_SecureChannel* ch, uint32_t request, const std::string& message) {
  Reader r(message);
  NodeId type;
  r(type);
  if (!r.ok() || type.ns != 0 || type.kind != 0)
    return fault(s, ch, request, 0, UA_STATUSCODE_BADDECODINGERROR);
  switch (type.num) {
    case id::GetEndpointsReq: return get_endpoints(s, ch, request, r);
    case id::FindServersReq: return find_servers(s, ch, request, r);
    case id::CreateSessionReq: return create_session(s, ch, request, r);
    case id::ActivateReq: return activate_session(s, ch, request, r);
    case id::CloseSessionReq: return close_session(s, ch, request, r);
    default: break;
  }
  // Peek at the request header to find the session.
  Reader hr(r.here(), r.left());
  RequestHeader h;
  hr(h);
  if (!hr.ok()) return fault(s, ch, request, 0, UA_STATUSCODE_BADDECODINGERROR);
  const uint32_t known[] = {id::ReadReq,      id::WriteReq,      id::BrowseReq,     id::BrowseNextReq,
                            id::TranslateReq, id::RegisterReq,   id::UnregisterReq, id::CreateSubReq,
                            id::ModifySubReq, id::SetPubModeReq, id::DeleteSubReq,  id::TransferReq,
                            id::CreateMonReq, id::ModifyMonReq,  id::SetMonModeReq, id::DeleteMonReq,
                            id::PublishReq,   id::RepublishReq};
  if (std::find(std::begin(known), std::end(known), type.num) == std::end(known))
    return fault(s, ch, request, h.handle, UA_STATUSCODE_BADSERVICEUNSUPPORTED);
  UA_StatusCode rc = UA_STATUSCODE_GOOD;
  Session* se = session_for(s, ch, h, rc);
  if (!se) return fault(s, ch, request, h.handle, rc);
  switch (type.num) {
    case id::ReadReq: return read_service(s, ch, request, r);
    case id::WriteReq: return write_service(s, ch, request, r);
    case id::BrowseReq: return browse(s, *se, ch, request, r);
    case id::BrowseNextReq: return browse_next(s, *se, ch, request, r);
    case id::TranslateReq: return translate(s, ch, request, r);
    case id::RegisterReq: return register_nodes(s, ch, request, h, r);
    case id::UnregisterReq: return unregister_nodes(s, ch, request, h, r);
    default:
      if (!handle_subscription_service(s, *se, ch, type.num, r, request))
        fault(s, ch, request, h.handle, UA_STATUSCODE_BADSERVICEUNSUPPORTED);
  }
}

}  // namespace ua
