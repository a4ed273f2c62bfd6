// Feeds arbitrary bytes to the decoders of every request record the server accepts, and
// checks that whatever decodes re-encodes and decodes again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "opcua/stack/ua_binary.h"

namespace {

// Input that does not decode is a normal outcome and returns quietly. The second encoding is
// compared with the first, not with the input, so a record whose input bytes differ from the
// encoder's own form does not trap.
template <class T>
void one(const std::string& in) {
  T v;
  if (!ua::decode(in, v)) return;
  std::string again = ua::encode(v);
  T w;
  if (!ua::decode(again, w)) __builtin_trap();
  if (ua::encode(w) != again) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The first byte modulo 16 picks the record: 0x12 is 18, which gives 2, a ReadRequest.
  // Renumbering the cases changes what saved inputs exercise.
  switch (data[0] % 16) {
    case 0: one<ua::Variant>(in); break;
    case 1: one<ua::DataValue>(in); break;
    case 2: one<ua::ReadRequest>(in); break;
    case 3: one<ua::WriteRequest>(in); break;
    case 4: one<ua::BrowseRequest>(in); break;
    case 5: one<ua::CreateSessionRequest>(in); break;
    case 6: one<ua::ActivateSessionRequest>(in); break;
    case 7: one<ua::CreateMonitoredItemsRequest>(in); break;
    case 8: one<ua::PublishRequest>(in); break;
    case 9: one<ua::TranslateRequest>(in); break;
    case 10: one<ua::OpenRequest>(in); break;
    case 11: one<ua::GetEndpointsRequest>(in); break;
    case 12: one<ua::PublishResponse>(in); break;
    case 13: one<ua::ExpandedNodeId>(in); break;
    case 14: one<ua::CreateSessionResponse>(in); break;
    // Only 15 lands here. The value is decoded but not encoded again, so this case checks the
    // reading alone.
    default: {
      ua::DiagnosticInfo d;
      ua::decode(in, d);
    }
  }
  return 0;
}
