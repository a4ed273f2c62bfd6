// Inside the stack (and its tests): a raw synchronous service call of the client, in the wire
// records of ua_binary.h. The glue uses the calls of ua_client.h. One thread at a time per client.
#pragma once

#include <functional>
#include <string>

#include "opcua/stack/ua_binary.h"
#include "opcua/stack/ua_client.h"

namespace ua {

// A raw synchronous service call: fills the request header (authentication token, handle,
// time-out hint) of req, sends it and decodes the answer. A ServiceFault gives its result.
UA_StatusCode client_call(UA_Client* client, uint32_t request_type, RequestHeader& header,
                          const std::function<void(Writer&)>& encode_rest, uint32_t response_type,
                          std::string& response);

template <class Req, class Resp>
UA_StatusCode call(UA_Client* client, uint32_t request_type, Req& req, uint32_t response_type, Resp& resp) {
  std::string bytes;
  UA_StatusCode rc = client_call(
      client, request_type, req.header, [&](Writer& w) { w(req); }, response_type, bytes);
  if (rc != UA_STATUSCODE_GOOD) return rc;
  if (!decode(bytes, resp)) return UA_STATUSCODE_BADDECODINGERROR;
  return resp.header.result;
}

}  // namespace ua
