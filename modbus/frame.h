// Modbus frames: the CRC, the RTU and MBAP framings, the request PDUs the master builds, the
// checks of every received frame (master responses, slave requests), the exception frames, the
// slave replies, and the request/area block head that the frame code reads. Pure functions on
// caller-owned records: any thread may call them; they keep no state and take no lock (the
// driver calls them under mb_mutex). Every field of a received frame is checked inside its PDU.
#pragma once

#include <cstdint>

#include "engine/instance.h"

struct bytebuf;
struct mb_channel;

// A register range inside a block record: count registers, 2 x count bytes, wire order.
struct mb_range {
  uint16_t start;
  uint16_t count;
  uint8_t* data;  // NULL when count is 0
};

// A bit range: count bits in (count + 7) / 8 bytes, bit k in bit k % 8 of byte k / 8.
struct mb_bit_range {
  uint16_t start;
  uint16_t count;
  uint16_t bytes;
  uint8_t* data;  // NULL when count is 0
};

// The function codes the master sends and the slave serves (named as libmodbus names them,
// with this module's prefix).
constexpr uint8_t MB_FC_READ_COILS = 0x01;
constexpr uint8_t MB_FC_READ_DISCRETE_INPUTS = 0x02;
constexpr uint8_t MB_FC_READ_HOLDING_REGISTERS = 0x03;
constexpr uint8_t MB_FC_READ_INPUT_REGISTERS = 0x04;
constexpr uint8_t MB_FC_WRITE_MULTIPLE_COILS = 0x0F;
constexpr uint8_t MB_FC_WRITE_MULTIPLE_REGISTERS = 0x10;
constexpr uint8_t MB_FC_WRITE_AND_READ_REGISTERS = 0x17;

using mb_send_request_fn = bool (*)(fb_instance* request, mb_channel* channel);

// The common record of the request blocks ('x' 'l' 'w' 'k' 'j') and the slave area blocks
// ('t' 's' 'r'). Ranges by their user: `bits` is the bit range of 'x' (read) and 'w' (write);
// `read` holds what a master reads ('l', 'j' read range; the 't' area; the range of 'r' that
// the peer reads), `write` what a master writes ('k', 'j' write range; the 's' area; the range
// of 'r' that the peer writes).
struct mb_request {
  fb_instance hdr;
  uint8_t unit_id;
  uint8_t function;
  uint8_t point_status;  // the status last handed to the point blocks
  uint8_t last_status;   // 0, or the code of the last exception response
  uint8_t unanswered;    // requests handed to the driver since the last response
  uint8_t error_limit;
  mb_send_request_fn send;
  mb_channel* channel;
  mb_bit_range bits;
  mb_range read;
  mb_range write;
  uint16_t last_crc;
  uint8_t send_on_change;
  // Kept beside the common fields:
  uint8_t answered;     // a response (normal or exception) has been processed
  uint8_t unconfirmed;  // send-on-change: a write went out and no echo has come back yet
  uint8_t out_status;   // the status last written to out 2
  uint8_t oversize;     // the write data does not fit a frame (more than 255 bytes)
  uint8_t* shadow;      // the read buffer as last handed to the points (change detection)
};

constexpr uint8_t mb_status_limit = 255;  // the error limit is reached

// CRC-16/MODBUS over length bytes (0xFFFF for none).
uint16_t modbus_crc16(const uint8_t* data, uint32_t length);

// ---- building ---------------------------------------------------------------------------------

// PDU data of a request, appended to a frame that already holds the head and function code.
void modbus_pdu_read_bits(const mb_request* r, bytebuf* frame);
void modbus_pdu_read_regs(const mb_request* r, bytebuf* frame);
void modbus_pdu_write_coils(const mb_request* r, bytebuf* frame);
void modbus_pdu_write_regs(const mb_request* r, bytebuf* frame);
void modbus_pdu_rw_regs(const mb_request* r, bytebuf* frame);

enum mb_build_result : uint8_t {
  mb_built = 0,
  mb_build_unknown_function = 1,  // not 1, 2, 3, 4, 15, 16, 23: nothing built
  mb_build_too_long = 2,          // write data over 255 bytes: nothing built
};
// Write data bytes of the request's function code (0 for reads); above 255 it cannot be sent.
uint32_t mb_write_data_bytes(const mb_request* r);
// The whole request frame into an empty buffer: RTU (unit, PDU, CRC) or MBAP (transaction id
// = the block id, protocol 0, length, unit, PDU). On a result other than mb_built the buffer
// is left empty.
mb_build_result mb_build_request(const mb_request* r, bool mbap, bytebuf* frame);
// An exception frame: RTU 5 bytes, MBAP 9 bytes (tid given as the two bytes received).
void mb_build_exception(bool mbap, const uint8_t tid[2], uint8_t unit, uint8_t function, uint8_t code,
                        bytebuf* frame);
// Appends the CRC of the frame's bytes, low byte first.
void mb_append_crc(bytebuf* frame);
// Fills the MBAP length field (bytes 4-5) with the frame length - 6.
void mb_fill_mbap_length(bytebuf* frame);
// Empties a buffer (keeps its storage).
void mb_buf_clear(bytebuf* b);

// ---- checking ---------------------------------------------------------------------------------

// A received frame that passed its framing checks. pdu points at the byte after the function
// code; pdu_len counts the bytes from there to the end of the PDU (the CRC excluded).
struct mb_adu {
  uint8_t tid[2];
  uint8_t unit;
  uint8_t function;
  const uint8_t* pdu;
  uint16_t pdu_len;
};
// RTU: at least 4 bytes and the CRC. MBAP: at least 8 bytes, protocol 0, length + 6 = n.
bool mb_parse_rtu(const uint8_t* frame, uint32_t n, mb_adu* out);
bool mb_parse_mbap(const uint8_t* frame, uint32_t n, mb_adu* out);

enum mb_response_kind : uint8_t {
  mb_resp_drop = 0,
  mb_resp_exception = 1,  // code
  mb_resp_data = 2,       // data, length: the N bytes to copy into the read buffer
  mb_resp_echo = 3,       // FC 15 / 16: the write was confirmed
};
struct mb_response {
  mb_response_kind kind;
  uint8_t code;
  const uint8_t* data;
  uint16_t length;
};
// A response checked against the request block in flight.
mb_response mb_check_response(const mb_request* r, const mb_adu& a);

// The fields of a slave request (FC 3, 4, 16, 23), all inside the PDU.
struct mb_slave_request {
  uint16_t start;     // FC 23: read start
  uint16_t quantity;  // FC 23: read quantity
  uint16_t wstart;    // FC 23
  uint16_t wquantity;
  uint8_t byte_count;
  const uint8_t* data;  // the byte_count data bytes (FC 16, 23)
  uint16_t copy_len;    // 4, 5 + n or 9 + n: the PDU bytes after the function code
};
// False for a PDU too short for its function code's fields (or whose data bytes run past
// it): such a request is dropped without an answer. Other function codes: true, nothing set.
bool mb_parse_slave_request(const mb_adu& a, mb_slave_request* out);
// The range [start, start + count) lies inside [S, S + K) (computed in 32 bits).
bool mb_range_inside(uint32_t start, uint32_t count, uint32_t S, uint32_t K);
// An area against a parsed request of its own function code: 0 accepted, 2 or 3.
uint8_t mb_check_area(const mb_request* area, uint8_t function, const mb_slave_request& q);

// ---- slave replies ------------------------------------------------------------------------------

// The reply of an area to a request of its function code (3, 4, 16, 23) that was checked against
// it: into an empty buffer, the head (MBAP with the transaction id as received, or the RTU unit),
// the area's unit and function code, the reply's PDU and the MBAP length or the CRC. data holds
// the n PDU bytes after the function code as received. The written registers are copied into
// the area's write range (FC 23 reads before it writes). The offsets are checked again: a
// request that does not fit the area's ranges builds nothing (false, the buffer empty) and
// copies nothing.
bool mb_build_slave_reply(mb_request* area, bool mbap, const uint8_t tid[2], const uint8_t* data, uint32_t n,
                          bytebuf* frame);
