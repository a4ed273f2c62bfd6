// The dump over arbitrary bytes: it must stay inside the bytes given and always end with a
// verdict line; an image it finds well formed turns into a description that builds the same
// bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/image_builder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read past the end is caught.
  std::vector<uint8_t> bytes(data, data + size);
  std::string out;
  int rc = imgb::dump(bytes.data(), bytes.size(), out);
  if (rc != 0 && rc != 1) std::abort();
  if (out.empty() || out.back() != '\n') std::abort();
  if (rc == 0 && size >= imgb::header_size) {
    const uint64_t total = imgb::header_size +
                           (static_cast<uint64_t>(bytes[4]) | bytes[5] << 8 | bytes[6] << 16 |
                            static_cast<uint64_t>(bytes[7]) << 24) +
                           (static_cast<uint64_t>(bytes[8]) | bytes[9] << 8 | bytes[10] << 16 |
                            static_cast<uint64_t>(bytes[11]) << 24);
    if (total == size) {
      std::string json, error;
      if (!imgb::to_json(bytes.data(), bytes.size(), json, error)) std::abort();
      std::vector<uint8_t> again;
      if (!imgb::build_json(json, again, error) || again != bytes) std::abort();
    }
  }
  return 0;
}
