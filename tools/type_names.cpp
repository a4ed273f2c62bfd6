// Names of the registered block types and their type codes, in registration order.

#include "tools/image_builder.h"

namespace imgb {
namespace {

// Translates between block type names and their one-byte codes in both directions. type_code and
// type_name scan the same constant table from the top and stop at the first match, so neither
// needs setup or keeps state between calls.
struct type_entry {
  const char* name;
  uint8_t code;
};

// Names and codes each occur once, which makes the two lookups inverses: "fb_sum" gives 0x05, and
// 0x05 gives "fb_sum". A repeated code would hide the later name from type_name, and a repeated
// name would hide the later code from type_code. The codes are the same set that layout_table
// covers, so a new type needs a row in both tables.
constexpr type_entry type_table[] = {
    {"fb_system", 0x64},
    {"fb_mqtt_sub_value", 0x01},
    {"fb_mqtt_pub_value", 0x02},
    {"fb_mqtt_group", 0x68},
    {"fb_mqtt_pub_text", 0x6e},
    {"fb_mb_rtu_master", 0x69},
    {"fb_mb_tcp_master", 0x6d},
    {"fb_mb_read_bits", 0x78},
    {"fb_mb_read_regs", 0x6c},
    {"fb_mb_write_coils", 0x77},
    {"fb_mb_write_regs", 0x6b},
    {"fb_mb_rw_regs", 0x6a},
    {"fb_mb_reg_in", 0x12},
    {"fb_mb_reg_out", 0x13},
    {"fb_mb_bit_in", 0x75},
    {"fb_mb_bit_out", 0x76},
    {"fb_mb_sensor_frame", 0x03},
    {"fb_sum", 0x05},
    {"fb_mul", 0x06},
    {"fb_cmp_tol", 0x09},
    {"fb_ton_tof", 0x0a},
    {"fb_move", 0x0b},
    {"fb_composite", 0x67},
    {"fb_composite_in", 0x65},
    {"fb_composite_out", 0x66},
    {"fb_cycle_time", 0x79},
    {"fb_div", 0x07},
    {"fb_sine_gen", 0x08},
    {"fb_and", 0x0c},
    {"fb_or", 0x0d},
    {"fb_cmp_ge", 0x0e},
    {"fb_cmp_le", 0x0f},
    {"fb_rs", 0x10},
    {"fb_bit_pack", 0x11},
    {"fb_shift", 0x14},
    {"fb_passive", 0x15},
    {"fb_pulse_gen", 0x16},
    {"fb_mux", 0x17},
    {"fb_dead_time", 0x18},
    {"fb_status_get", 0x19},
    {"fb_sample_hold", 0x1a},
    {"fb_status_set", 0x1c},
    {"fb_mov_avg", 0x1b},
    {"fb_integ", 0x1d},
    {"fb_sub", 0x04},
    {"fb_bit_split", 0x1e},
    {"fb_pt1", 0x1f},
    {"fb_dt1", 0x20},
    {"fb_lead_lag", 0x21},
    {"fb_demux", 0x22},
    {"fb_minmax16", 0x23},
    {"fb_avg16", 0x24},
    {"fb_math_fn", 0x25},
    {"fb_vote2oo3", 0x26},
    {"fb_vote2oo3_tol", 0x31},
    {"fb_pulse_count", 0x27},
    {"fb_pow", 0x28},
    {"fb_band5", 0x29},
    {"fb_accum", 0x2a},
    {"fb_curve16", 0x2b},
    {"fb_xor", 0x2c},
    {"fb_now", 0x2d},
    {"fb_time_split", 0x2e},
    {"fb_time_add", 0x2f},
    {"fb_deadband", 0x30},
    {"fb_task", 0x6f},
    {"fb_mb_tcp_slave", 0x70},
    {"fb_mb_rtu_slave", 0x71},
    {"fb_mb_rw_area", 0x72},
    {"fb_mb_write_area", 0x73},
    {"fb_mb_read_area", 0x74},
    {"fb_json_build_obj", 0x82},
    {"fb_json_build_value", 0x83},
    {"fb_json_build_text", 0x84},
    {"fb_json_build_doc", 0x86},
    {"fb_json_parse_obj", 0x89},
    {"fb_json_parse_value", 0x8a},
    {"fb_json_parse_match", 0x8b},
    {"fb_json_parse_doc", 0x88},
    {"fb_mqtt_pub_doc", 0x85},
    {"fb_mqtt_sub_doc", 0x87},
    {"fb_opcua_server", 0x8c},
    {"fb_opcua_var", 0x8d},
    {"fb_opcua_text", 0x8e},
    {"fb_opcua_var_rw", 0x8f},
    {"fb_opcua_text_rw", 0x90},
    {"fb_opcua_client", 0x91},
    {"fb_opcua_write_item", 0x92},
    {"fb_opcua_read_item", 0x93},
};

}  // namespace

// Compares the full text, case included, so a mere prefix of a name does not match. The result is
// an int because every uint8_t value could be a code; -1 lies outside 0 to 255 and so can only
// mean an unknown name. Check for it before narrowing the result to uint8_t, where it would turn
// into 0xff.
int type_code(std::string_view name) {
  for (const type_entry& e : type_table)
    if (name == e.name) return e.code;
  return -1;
}

// The result points to a string literal, so it stays valid for the whole run and must not be
// freed. An unknown code gives nullptr, which a caller has to test before using it as text.
const char* type_name(uint8_t code) {
  for (const type_entry& e : type_table)
    if (e.code == code) return e.name;
  return nullptr;
}

}  // namespace imgb
