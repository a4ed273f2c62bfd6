// The description parser over arbitrary text: it either fails with a message, or its result
// builds (or fails to build with a message) and the dump reads the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tools/image_builder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  imgb::image img;
  std::string error;
  if (!imgb::from_json(text, img, error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  std::vector<uint8_t> bytes;
  if (!img.build(bytes, error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  std::string out;
  imgb::dump(bytes.data(), bytes.size(), out);
  return 0;
}
