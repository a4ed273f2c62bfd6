// Small block types for the engine's own tests: they record what the engine asks of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/module.h"

namespace engine_test {

// Codes of the test types.
constexpr uint8_t probe_code = 0x15;       // no type data; 2 state words, 2 parameter slots
constexpr uint8_t cfg_probe_code = 0x05;   // 1 byte of type data
constexpr uint8_t text_probe_code = 0x30;  // a text, then a u8
constexpr uint8_t picky_code = 0x12;       // link_accept refuses input 9
constexpr uint8_t parent_code = 0x68;      // pin_filter: output 1 is structural
constexpr uint8_t composite_code = 0x67;
constexpr uint8_t comp_in_code = 0x65;
constexpr uint8_t comp_out_code = 0x66;

struct probe_inst {
  fb_instance hdr;
  uint8_t cfg;
  const char* text;
  uint8_t after_text;
};

struct composite_inst {
  fb_composite_head head;
};

struct terminal_inst {
  fb_instance hdr;
  uint8_t number;
};

struct exec_record {
  uint16_t block_id;
  uint32_t now;
};

// Registers the test types (after clearing the registry).
void register_test_types();
std::vector<exec_record>& exec_log();
// Block ids of every create that returned an instance, in order, across loads.
std::vector<uint16_t>& create_log();
// Count calls per code in the last count pass.
unsigned counted(uint8_t code);
void clear_logs();

std::vector<uint8_t> hex(const std::string& text);

}  // namespace engine_test
