// The dump over arbitrary bytes: it must stay inside the bytes given and always end with a
// verdict line.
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
  return 0;
}
