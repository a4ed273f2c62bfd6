// The type data of every registered block type (block record from byte 6), field by field in
// record order, as the block reference gives it. Texts are image texts {u16 length, bytes with
// the terminating zero}; "blob16" is a u16 length followed by that many bytes, not terminated.
#include <cstring>
#include <string>

#include "tools/image_builder.h"
#include "types/block_reference.h"

namespace imgb {
namespace {

bool kind_of(const std::string& word, layout_kind& k) {
  static const struct {
    const char* word;
    layout_kind kind;
  } kinds[] = {{"u8", layout_kind::u8},        {"u16", layout_kind::u16},       {"u32", layout_kind::u32},
               {"f32", layout_kind::f32},      {"vt", layout_kind::value_type}, {"text", layout_kind::text},
               {"blob16", layout_kind::blob16}};
  for (const auto& e : kinds)
    if (word == e.word) {
      k = e.kind;
      return true;
    }
  return false;
}

}  // namespace

bool type_layout(uint8_t code, std::vector<layout_field>& out) {
  out.clear();
  const fbref::type_ref* t = fbref::find_type(code);
  if (!t) return false;
  for (const fbref::data_field& d : fbref::data_of(*t)) {
    layout_field f;
    if (!kind_of(d.kind, f.kind)) continue;
    f.name = d.name;
    out.push_back(std::move(f));
  }
  return true;
}

// Exact match, case included. The rows 0x68, 0x8c and 0x91 have a field with this name; renaming
// it there means changing it here too.
bool is_secret_field(const std::string& name) { return name == "password"; }

}  // namespace imgb
