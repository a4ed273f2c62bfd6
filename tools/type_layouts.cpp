// The type data of every registered block type (block record from byte 6), field by field in
// record order. Texts are image texts {u16 length, bytes with the terminating zero}; "blob16"
// is a u16 length followed by that many bytes, not terminated.
#include <cstring>
#include <string>

#include "tools/image_builder.h"

namespace imgb {
namespace {

// Turns a block type code into an ordered list of typed, named fields. Each table row pairs a code
// with a small text such as "u8 unit; u16 start". type_layout finds the row and cuts its text at
// the semicolons, and kind_of maps the first word of each piece to a layout_kind. The table is
// constant and nothing is cached, so every call parses its row again and calls can come in any
// order.
struct layout_entry {
  uint8_t code;
  const char* fields;  // "kind name; kind name; ..." or "" for none
};

// Shared by 0x69 and 0x71, so an edit here changes the layout of both types.
#define MB_SERIAL                                                                                   \
  "text port_name; u8 baud_index; u8 data_bits; u8 parity_index; u8 stop_bits_index; "              \
  "u16 response_timeout_ms; u8 gap_in_ms; u16 gap; u8 serial_option"
// Ends without a semicolon, so each row that appends fields has to start its own literal with ";
// ". Without it, the last name and the next kind would run together into one item.
#define UA_VAR "text id; text display_name; text description; text folder_path"

// The lookup takes the first row with a matching code, so a code should appear once. Rows may
// stand in any order, but the fields within a row may not be rearranged. An empty string still
// marks the type as known, with no fields.
constexpr layout_entry layout_table[] = {
    {0x64, "text debug_address; u16 debug_port; u16 time_bias"},
    {0x6f, "u8 priority_class"},
    {0x67, "u8 composite_type_id"},
    {0x65, "u8 input"},
    {0x66, "u8 output"},
    {0x79, ""},
    // arithmetic
    {0x05, "vt value_type"},
    {0x04, "vt value_type"},
    {0x06, "vt value_type"},
    {0x07, "vt working_type"},
    {0x28, ""},
    {0x25, "u8 function"},
    {0x14, "u8 direction"},
    {0x2a, "vt value_type"},
    // logic
    {0x0c, "vt value_type"},
    {0x0d, "vt value_type"},
    {0x2c, "vt value_type"},
    {0x10, ""},
    {0x1e, ""},
    {0x11, ""},
    // comparison and classification
    {0x0f, ""},
    {0x0e, ""},
    {0x09, "vt value_type"},
    {0x29, "f32 band1_low; f32 band1_high; f32 band2_low; f32 band2_high; f32 band3_low; f32 band3_high; "
           "f32 band4_low; f32 band4_high; f32 band5_low; f32 band5_high"},
    // selection and voting
    {0x17, ""},
    {0x22, ""},
    {0x0b, "vt output_type; u8 write_back"},
    {0x15, ""},
    {0x23, "vt value_type; u8 select_max"},
    {0x24, "u8 unused"},
    {0x31, ""},
    {0x26, ""},
    // quality
    {0x1c, ""},
    {0x19, ""},
    // time
    {0x2d, ""},
    {0x2f, "u8 unit"},
    {0x2e, "u8 zone"},
    // timers and generators
    {0x0a, "u8 config"},
    {0x16, "u8 train"},
    {0x08, ""},
    {0x27, ""},
    // continuous control
    {0x1f, ""},
    {0x20, ""},
    {0x21, ""},
    {0x1d, ""},
    // signal conditioning and sample buffers
    {0x30, ""},
    {0x2b, ""},
    {0x1a, "u8 config"},
    {0x18, "u16 delay_ms"},
    {0x1b, "u8 block_mean"},
    // Modbus channels
    {0x69, MB_SERIAL},
    {0x71, MB_SERIAL},
    {0x6d, "text host; u16 port; u8 udp; u16 response_timeout_ms"},
    {0x70, "u16 port; u8 udp; u8 max_connections; u16 timeout_ms"},
    // Modbus master requests
    {0x78, "u8 unit; u8 function_flag; u16 start; u16 count; u8 error_limit"},
    {0x6c, "u8 unit; u8 function_flag; u16 start; u16 count; u8 error_limit"},
    {0x77, "u8 unit; u16 start; u16 count; u8 send_on_change; u8 error_limit"},
    {0x6b, "u8 unit; u16 start; u16 count; u8 send_on_change; u8 error_limit"},
    {0x6a, "u8 unit; u16 read_start; u16 read_count; u16 write_start; u16 write_count; u8 error_limit"},
    // Modbus slave areas
    {0x74, "u8 unit; u8 function_flag; u16 start; u16 count"},
    {0x73, "u8 unit; u16 start; u16 count"},
    {0x72, "u8 unit; u16 write_start; u16 write_count; u16 read_start; u16 read_count"},
    // Modbus points and the sensor frame
    {0x75, "u16 address"},
    {0x76, "u16 address"},
    {0x12, "u16 address; u8 wide; vt value_type; u8 no_swap"},
    {0x13, "u16 address; u8 wide; u8 no_swap"},
    {0x03, "u16 register_address; u16 sensor_id; u8 channel; u8 ident; u16 timeout_s"},
    // MQTT
    {0x68, "text broker; u16 port; text client_id; text user; text password; u16 keep_alive_s; "
           "u16 command_timeout_ms; u8 tls_method; blob16 ca_certificate; text will_topic; text will_message; "
           "text topic_prefix"},
    {0x02, "text topic; u8 format"},
    {0x01, "text topic; vt value_type; u16 timeout_ms; u8 store"},
    {0x6e, "text topic; text text_false; text text_true"},
    // JSON documents
    {0x86, ""},
    {0x82, "text member"},
    {0x83, "text member; u8 mode"},
    {0x84, "text member; text content"},
    {0x88, ""},
    {0x89, "text member"},
    {0x8a, "text member; vt value_type; u16 timeout_ms; u8 store"},
    {0x8b, "text member; text expected; u16 timeout_ms; u8 store"},
    {0x85, "text topic"},
    {0x87, "text topic"},
    // OPC UA
    {0x8c, "u16 port; u8 max_connections; u8 login; text user; text password"},
    {0x8d, UA_VAR "; u8 ua_type"},
    {0x8e, UA_VAR "; text value"},
    {0x8f, UA_VAR "; u8 ua_type; u16 timeout_ms; u8 write_back"},
    {0x90, UA_VAR "; text value; u16 timeout_ms; u8 write_back"},
    {0x91, "text host; u16 port; u8 login; text user; text password"},
    {0x92, "text node_id; u8 ua_type"},
    {0x93, "text node_id; u8 ua_type; u16 timeout_ms; u8 write_back"},
};

#undef MB_SERIAL
#undef UA_VAR

// Compares the whole word, case included, and writes k only on a match. A new kind has to be
// entered here before a row can use it, since type_layout leaves out items whose kind is not
// found.
bool kind_of(const std::string& word, layout_kind& k) {
  static const struct {
    const char* word;
    layout_kind kind;
  } kinds[] = {{"u8", layout_kind::u8},   {"u16", layout_kind::u16},   {"u32", layout_kind::u32},
               {"f32", layout_kind::f32}, {"vt", layout_kind::value_type}, {"text", layout_kind::text},
               {"blob16", layout_kind::blob16}};
  for (const auto& e : kinds)
    if (word == e.word) {
      k = e.kind;
      return true;
    }
  return false;
}

}  // namespace

// Returns true with an empty list for a known type without fields, such as 0x79, and false for a
// code that has no row. Earlier contents of out are dropped in both cases.
bool type_layout(uint8_t code, std::vector<layout_field>& out) {
  out.clear();
  for (const layout_entry& e : layout_table) {
    if (e.code != code) continue;
    std::string s = e.fields;
    size_t pos = 0;
    while (pos < s.size()) {
      size_t end = s.find(';', pos);
      // The last item has no semicolon after it, so it runs to the end of the text.
      if (end == std::string::npos) end = s.size();
      std::string item = s.substr(pos, end - pos);
      // Advances before the continue statements below, so a skipped item cannot hold the loop on
      // the same position.
      pos = end + 1;
      // Items after the first begin with the blank that follows the semicolon. For " u16 start", a
      // is 1 and sp is 4, which gives the kind "u16" and the name "start".
      size_t a = item.find_first_not_of(' ');
      if (a == std::string::npos) continue;
      size_t sp = item.find(' ', a);
      layout_field f;
      if (sp == std::string::npos || !kind_of(item.substr(a, sp - a), f.kind)) continue;
      // Takes everything after the one separating blank, so extra blanks in a row would become
      // part of the name.
      f.name = item.substr(sp + 1);
      out.push_back(std::move(f));
    }
    return true;
  }
  return false;
}

// Exact match, case included. The rows 0x68, 0x8c and 0x91 have a field with this name; renaming
// it there means changing it here too.
bool is_secret_field(const std::string& name) { return name == "password"; }

}  // namespace imgb
