// Names of the registered block types and their type codes, from the block reference.

#include "tools/image_builder.h"
#include "types/block_reference.h"

namespace imgb {

int type_code(std::string_view name) {
  const fbref::type_ref* t = fbref::find_type(name);
  return t ? t->code : -1;
}

const char* type_name(uint8_t code) {
  const fbref::type_ref* t = fbref::find_type(code);
  return t ? t->name : nullptr;
}

}  // namespace imgb
