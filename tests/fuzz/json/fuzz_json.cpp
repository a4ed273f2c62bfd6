// Parse, write, parse again: the parser never crashes or leaks on a received text, and what
// the writer makes of a parsed tree parses again (doubles may drift in their last digits, so
// the texts are not compared).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "json/json.h"

namespace {
void* f_alloc(uint32_t n) { return std::calloc(1, n); }
void f_free(void* p) { std::free(p); }
const json_allocator A{f_alloc, f_free};

bool write_all(const json_node* n, std::string& out, uint8_t pretty) {
  out.assign(size_t{1} << 16, '\0');
  for (;;) {
    uint32_t len = static_cast<uint32_t>(out.size());
    json_result r = json_write(n, out.data(), &len, pretty);
    if (r == json_ok) {
      out.resize(len);
      return true;
    }
    if (r != json_no_memory || out.size() > (size_t{1} << 24)) return false;
    out.assign(out.size() * 4, '\0');
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  json_node n{};
  if (json_parse(&A, text.c_str(), static_cast<uint32_t>(text.size() + 1), &n) != json_ok) return 0;
  std::string once, twice;
  if (write_all(&n, once, 0)) {
    json_node m{};
    if (json_parse(&A, once.c_str(), static_cast<uint32_t>(once.size() + 1), &m) != json_ok) std::abort();
    write_all(&m, twice, 0);
    json_free(&A, &m);
  }
  std::string pretty;
  write_all(&n, pretty, 1);
  json_free(&A, &n);
  return 0;
}
