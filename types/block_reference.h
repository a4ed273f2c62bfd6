// The block reference: every block type of the program with its code, name, type-data fields,
// inputs, outputs and parameters (value types and roles), and how the driver families hang
// together. One table, in registration order, with the codes taken from the modules that own
// them; the registration (types/register_all.cpp, which takes the change-driven marks from it),
// the image tools (type names and layouts, `mvimage types`) and docs/blocks.md are made from it.
// Threads: any. Locks: none (constant data; the parsing functions allocate their results).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fbref {

// One type as the table gives it. The texts are lists of items separated by ';':
//  data:     "KIND NAME" with KIND u8, u16, u32, f32, vt (a value type byte), text (u16 length,
//            characters and a terminating zero), blob16 (u16 length and bytes)
//  inputs,   "N NAME TYPE [pK] [parent] [(note)]" or "N-M NAME TYPE ..." for a run of pins;
//  outputs:  TYPE is bool, float, int, uint, any (the cell as it comes, unconverted), T (the
//            value type of the type data) or - (a structural pin that carries no value);
//            pK: without a link the input reads parameter K; parent: the link from the parent's
//            structural output lands here; structural (outputs): a parent-child connection, never
//            traced
//  params:   "K NAME TYPE [(note)]" for parameters that feed no input (stored values)
struct type_ref {
  std::uint8_t code;
  const char* name;
  const char* family;
  const char* summary;
  const char* data;
  const char* inputs;
  const char* outputs;
  const char* params;
  const char* wiring;  // how parents and children are linked; "" for none
  bool change_driven;  // see engine/module.h: its exec may be left out of a run without changes
};

// Every type, in registration order.
const std::vector<type_ref>& all_types();
const type_ref* find_type(std::uint8_t code);
const type_ref* find_type(std::string_view name);

struct pin {
  std::uint8_t first = 0, last = 0;  // one pin: first == last
  std::string name, type;
  std::uint8_t param = 0;   // K of pK, 0 for none
  bool structural = false;  // parent (inputs) or structural (outputs)
  std::string note;
};
struct data_field {
  std::string kind, name;
};

std::vector<pin> inputs_of(const type_ref& t);
std::vector<pin> outputs_of(const type_ref& t);
// Parameters: those that feed inputs (pK) and the stored values, by number.
std::vector<pin> params_of(const type_ref& t);
std::vector<data_field> data_of(const type_ref& t);
// The highest input / output / parameter number (0: none).
std::uint8_t last_input(const type_ref& t);
std::uint8_t last_output(const type_ref& t);
std::uint8_t last_param(const type_ref& t);

// The reference of one type as text (as `mvimage types NAME` prints it).
std::string type_text(const type_ref& t);
// The whole reference as Markdown (docs/blocks.md).
std::string markdown();

}  // namespace fbref
