// What the OPC UA fuzz targets send as a peer: one chunk of a SecurityPolicy None channel
// (OPN with its asymmetric header, MSG and CLO with the token), its sequence number taken from
// seq and advanced.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "opcua/stack/ua_channel.h"

namespace uafuzz {

inline std::string chunk(const char* type, uint32_t channel, uint32_t token, uint32_t& seq, uint32_t request,
                         const std::string& body, bool final = true) {
  ua::Writer w;
  w.buf.append(type, 3);
  w.u8(final ? 'F' : 'C');
  w.u32(0);
  w.u32(channel);
  if (std::strcmp(type, "OPN") == 0) {
    w.str(ua::kPolicyNone);
    w.i32(-1);
    w.i32(-1);
  } else {
    w.u32(token);
  }
  w.u32(seq++);
  w.u32(request);
  w.buf += body;
  w.put_u32_at(4, uint32_t(w.buf.size()));
  return w.buf;
}

}  // namespace uafuzz
