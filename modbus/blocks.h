// Modbus block types: the channel blocks ('i' 'q' 'm' 'p') that carry a channel's settings,
// the master request blocks ('x' 'l' 'w' 'k' 'j'), the slave area blocks ('t' 's' 'r'), the
// point blocks ('u' 'v' 0x12 0x13) and the sensor-frame decoder (0x03). count, alloc and create
// run on the start-up thread; exec in the block's ExSys task. Every exec of these types holds
// mb_mutex (channel.h), so the driver's ExSys callbacks (which take it too) never meet a running exec,
// whichever task thread the trace mode runs the block in.
#pragma once

#include <cstdint>

#include "engine/instance.h"
#include "modbus/frame.h"

// ---- type codes ---------------------------------------------------------------------------------

constexpr uint8_t mb_code_rtu_master = 'i';
constexpr uint8_t mb_code_rtu_slave = 'q';
constexpr uint8_t mb_code_tcp_master = 'm';
constexpr uint8_t mb_code_tcp_slave = 'p';
constexpr uint8_t mb_code_read_bits = 'x';
constexpr uint8_t mb_code_read_regs = 'l';
constexpr uint8_t mb_code_write_coils = 'w';
constexpr uint8_t mb_code_write_regs = 'k';
constexpr uint8_t mb_code_rw_regs = 'j';
constexpr uint8_t mb_code_read_area = 't';
constexpr uint8_t mb_code_write_area = 's';
constexpr uint8_t mb_code_rw_area = 'r';
constexpr uint8_t mb_code_bit_in = 'u';
constexpr uint8_t mb_code_bit_out = 'v';
constexpr uint8_t mb_code_reg_in = 0x12;
constexpr uint8_t mb_code_reg_out = 0x13;
constexpr uint8_t mb_code_sensor_frame = 0x03;

uint8_t mb_type_code(const fb_instance* inst);
bool mb_is_channel_block(const fb_instance* inst);
bool mb_is_request_block(const fb_instance* inst);  // 'x' 'l' 'w' 'k' 'j'
bool mb_is_area_block(const fb_instance* inst);     // 't' 's' 'r'

// ---- channel block records ------------------------------------------------------------------------

struct mb_serial_channel_block {  // 'i', 'q'
  fb_instance hdr;
  const char* port_name;
  uint8_t data_bits;
  uint8_t parity_index;
  uint8_t stop_bits_index;
  uint8_t baud_index;
  uint16_t response_timeout;
  uint8_t gap_in_ms;
  uint16_t gap_value;
  uint8_t serial_option;
};
struct mb_tcp_master_block {  // 'm'
  fb_instance hdr;
  const char* host;
  uint16_t port;
  uint8_t udp;
  uint16_t response_timeout;
};
struct mb_tcp_slave_block {  // 'p'
  fb_instance hdr;
  uint16_t port;
  uint8_t udp;
  uint8_t max_connections;  // a configured 0 is kept as 1
  uint16_t timeout;
};

// ---- points -------------------------------------------------------------------------------------

struct mb_point;
// range: the parent's mb_bit_range for bit points, its mb_range for register points.
using mb_read_cb = void (*)(void* range, uint8_t status, mb_point* point);
using mb_write_cb = void (*)(void* range, mb_point* point);
using mb_status_cb = void (*)(mb_point* point, uint8_t status);

struct mb_point {
  fb_instance hdr;
  uint16_t address;
  mb_read_cb read;
  mb_write_cb write;
  mb_status_cb status;
  uint8_t pending;  // output points: a value waits to be put into the parent's buffer
};

// The point record of a child that takes the given kind of range (bits: 'u' 'v'; registers:
// 0x12 0x13 0x03), else NULL: a parent calls only points of its own range kind.
mb_point* mb_point_of(fb_instance* child, bool bits);

// ---- registration -----------------------------------------------------------------------------------

void fb_mb_rtu_master_register();
void fb_mb_rtu_slave_register();
void fb_mb_tcp_master_register();
void fb_mb_tcp_slave_register();
void fb_mb_read_bits_register();
void fb_mb_read_regs_register();
void fb_mb_write_coils_register();
void fb_mb_write_regs_register();
void fb_mb_rw_regs_register();
void fb_mb_read_area_register();
void fb_mb_write_area_register();
void fb_mb_rw_area_register();
void fb_mb_bitpoint_register();
void fb_mb_regpoint_register();
void fb_mb_sensor_frame_register();

// Debug prints of a range ("Rx: Dev ..."), without a level test.
void mb_print_rx_regs(const mb_request* r, const mb_range* range);
void mb_print_rx_bits(const mb_request* r, const mb_bit_range* range);
