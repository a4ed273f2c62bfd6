/*
 * Turns request blocks into Modbus frames and received frames back into checked fields, for RTU
 * (CRC at the end) and MBAP (length in the header) alike. A master's request goes through
 * mb_build_request, and its answer through one of the two parsers and then mb_check_response. On
 * the slave side a parsed frame passes mb_parse_slave_request and mb_check_area, and
 * mb_build_slave_reply later moves the register data and writes the answer. Parsed results point
 * into the frame they came from, so that buffer must stay unchanged while they are in use. Nothing
 * here takes a lock, and the block ranges are read and written directly, so the caller must hold
 * mb_mutex.
 */
#include "modbus/frame.h"

#include <cstring>

#include "platform/bytebuf.h"

namespace {

void put_u8(bytebuf* f, uint8_t v) { bytebuf_append(f, &v, 1); }
// Keeps the low 16 bits of v, high byte first, as Modbus sends its addresses and quantities.
void put_be16(bytebuf* f, uint32_t v) {
  const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  bytebuf_append(f, b, 2);
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Data bytes of a range, appended as they are (none for an empty range).
void put_data(bytebuf* f, const uint8_t* data, uint32_t n) {
  if (n != 0 && data != nullptr) bytebuf_append(f, data, n);
}

}  // namespace

// Bitwise CRC-16 with the reflected polynomial 0xA001, starting from 0xFFFF, which is also the
// result for zero bytes. The bytes 01 03 00 00 00 0A give 0xCDC5.
uint16_t modbus_crc16(const uint8_t* data, uint32_t length) {
  uint16_t crc = 0xFFFF;
  for (uint32_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k)
      crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

void modbus_pdu_read_bits(const mb_request* r, bytebuf* f) {
  put_be16(f, r->bits.start);
  put_be16(f, r->bits.count);
}

void modbus_pdu_read_regs(const mb_request* r, bytebuf* f) {
  put_be16(f, r->read.start);
  put_be16(f, r->read.count);
}

void modbus_pdu_write_coils(const mb_request* r, bytebuf* f) {
  put_be16(f, r->bits.start);
  put_be16(f, r->bits.count);
  // The byte count has one byte on the wire; mb_build_request refuses more than 255 data bytes
  // before it gets here, so the cast loses nothing.
  put_u8(f, static_cast<uint8_t>(r->bits.bytes));
  put_data(f, r->bits.data, r->bits.bytes);
}

void modbus_pdu_write_regs(const mb_request* r, bytebuf* f) {
  put_be16(f, r->write.start);
  put_be16(f, r->write.count);
  put_u8(f, static_cast<uint8_t>(2u * r->write.count));
  put_data(f, r->write.data, 2u * r->write.count);
}

// The read range comes before the write range; mb_parse_slave_request and mb_build_slave_reply
// rely on the same order at offsets 0, 2, 4 and 6.
void modbus_pdu_rw_regs(const mb_request* r, bytebuf* f) {
  put_be16(f, r->read.start);
  put_be16(f, r->read.count);
  put_be16(f, r->write.start);
  put_be16(f, r->write.count);
  put_u8(f, static_cast<uint8_t>(2u * r->write.count));
  put_data(f, r->write.data, 2u * r->write.count);
}

// Size of the write data a request would carry, computed without the 8-bit cast of the frame's
// count byte, so that a value too large can still be seen: 128 registers give 256 here but would
// give 0 in the frame.
uint32_t mb_write_data_bytes(const mb_request* r) {
  switch (r->function) {
    case MB_FC_WRITE_MULTIPLE_COILS: return r->bits.bytes;
    case MB_FC_WRITE_MULTIPLE_REGISTERS:
    case MB_FC_WRITE_AND_READ_REGISTERS: return 2u * r->write.count;
    default: return 0;
  }
}

// Empties the buffer for reuse. The read position must go back together with the length, or it
// would lie beyond the new content.
void mb_buf_clear(bytebuf* b) {
  if (b == nullptr) return;
  b->length = 0;
  b->read_pos = 0;
}

// Must be the last step of an RTU frame, since it covers everything in the buffer so far. The low
// byte goes first, unlike the other 16-bit fields: 0xCDC5 is sent as C5 CD.
void mb_append_crc(bytebuf* f) {
  uint32_t n = 0;
  const uint8_t* p = bytebuf_data(f, &n);
  const uint16_t crc = modbus_crc16(p, n);
  const uint8_t b[2] = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8)};
  bytebuf_append(f, b, 2);
}

// Runs once the frame is complete, because the length counts what follows the first six bytes. A
// 12-byte read request gets 00 06. Shorter buffers than the header are left as they are.
void mb_fill_mbap_length(bytebuf* f) {
  uint32_t n = 0;
  uint8_t* p = bytebuf_data(f, &n);
  if (p == nullptr || n < 6) return;
  const uint32_t len = n - 6;
  p[4] = static_cast<uint8_t>(len >> 8);
  p[5] = static_cast<uint8_t>(len);
}

// The buffer is cleared before the checks, so a refused request leaves it empty and not with the
// previous frame.
mb_build_result mb_build_request(const mb_request* r, bool mbap, bytebuf* f) {
  mb_buf_clear(f);
  switch (r->function) {
    case MB_FC_READ_COILS:
    case MB_FC_READ_DISCRETE_INPUTS:
    case MB_FC_READ_HOLDING_REGISTERS:
    case MB_FC_READ_INPUT_REGISTERS:
    case MB_FC_WRITE_MULTIPLE_COILS:
    case MB_FC_WRITE_MULTIPLE_REGISTERS:
    case MB_FC_WRITE_AND_READ_REGISTERS: break;
    default: return mb_build_unknown_function;
  }
  // 127 registers make 254 bytes and pass; 128 make 256 and are refused.
  if (mb_write_data_bytes(r) > 255) return mb_build_too_long;
  if (mbap) {
    // The block id serves as transaction id, which a Modbus server copies into its answer. The two
    // zeros are the protocol id and a placeholder that mb_fill_mbap_length overwrites.
    put_be16(f, r->hdr.block_id);
    put_be16(f, 0);
    put_be16(f, 0);
  }
  put_u8(f, r->unit_id);
  put_u8(f, r->function);
  switch (r->function) {
    case MB_FC_READ_COILS:
    case MB_FC_READ_DISCRETE_INPUTS: modbus_pdu_read_bits(r, f); break;
    case MB_FC_READ_HOLDING_REGISTERS:
    case MB_FC_READ_INPUT_REGISTERS: modbus_pdu_read_regs(r, f); break;
    case MB_FC_WRITE_MULTIPLE_COILS: modbus_pdu_write_coils(r, f); break;
    case MB_FC_WRITE_MULTIPLE_REGISTERS: modbus_pdu_write_regs(r, f); break;
    // Only the combined write and read gets here, as the first switch has turned unknown functions
    // away.
    default: modbus_pdu_rw_regs(r, f); break;
  }
  if (mbap)
    mb_fill_mbap_length(f);
  else
    mb_append_crc(f);
  return mb_built;
}

void mb_build_exception(bool mbap, const uint8_t tid[2], uint8_t unit, uint8_t function, uint8_t code,
                        bytebuf* f) {
  mb_buf_clear(f);
  if (mbap) {
    bytebuf_append(f, tid, 2);
    put_be16(f, 0);
    // The length is known beforehand: unit, function and code.
    put_be16(f, 3);
  }
  put_u8(f, unit);
  put_u8(f, static_cast<uint8_t>(function | 0x80));
  put_u8(f, code);
  if (!mbap) mb_append_crc(f);
}

bool mb_parse_rtu(const uint8_t* f, uint32_t n, mb_adu* out) {
  // Unit, function and CRC are the least a frame can have. The upper limit keeps pdu_len within 16
  // bits.
  if (f == nullptr || n < 4 || n > 0xFFFF) return false;
  const uint16_t crc = modbus_crc16(f, n - 2);
  if (f[n - 2] != static_cast<uint8_t>(crc) || f[n - 1] != static_cast<uint8_t>(crc >> 8)) return false;
  out->tid[0] = out->tid[1] = 0;
  out->unit = f[0];
  out->function = f[1];
  out->pdu = f + 2;
  out->pdu_len = static_cast<uint16_t>(n - 4);
  return true;
}

bool mb_parse_mbap(const uint8_t* f, uint32_t n, mb_adu* out) {
  if (f == nullptr || n < 8 || n > 0xFFFF) return false;
  if (be16(f + 2) != 0) return false;
  // The length must match exactly, so the caller has to pass one whole frame without any bytes of
  // the next one.
  if (static_cast<uint32_t>(be16(f + 4)) + 6u != n) return false;
  out->tid[0] = f[0];
  out->tid[1] = f[1];
  out->unit = f[6];
  out->function = f[7];
  out->pdu = f + 8;
  out->pdu_len = static_cast<uint16_t>(n - 8);
  return true;
}

// Starts from "drop", so every early return below rejects the frame. The transaction id plays no
// part here; unit and function are compared, the function without its exception bit.
mb_response mb_check_response(const mb_request* r, const mb_adu& a) {
  mb_response res{mb_resp_drop, 0, nullptr, 0};
  if (r == nullptr || a.unit != r->unit_id || (a.function & 0x7F) != r->function) return res;
  if (a.function & 0x80) {
    // The code must be inside the PDU. 0 would read as success and 255 as the error-limit
    // marker: neither is an exception code, so such frames are dropped.
    if (a.pdu_len < 1 || a.pdu[0] == 0 || a.pdu[0] == 255) return res;
    res.kind = mb_resp_exception;
    res.code = a.pdu[0];
    return res;
  }
  uint32_t expected = 0;
  switch (r->function) {
    case MB_FC_READ_COILS:
    case MB_FC_READ_DISCRETE_INPUTS: expected = r->bits.bytes; break;
    case MB_FC_READ_HOLDING_REGISTERS:
    case MB_FC_READ_INPUT_REGISTERS:
    case MB_FC_WRITE_AND_READ_REGISTERS: expected = 2u * r->read.count; break;
    case MB_FC_WRITE_MULTIPLE_COILS:
    case MB_FC_WRITE_MULTIPLE_REGISTERS: {
      if (a.pdu_len < 4) return res;
      const uint16_t start = be16(a.pdu), qty = be16(a.pdu + 2);
      const bool coils = r->function == MB_FC_WRITE_MULTIPLE_COILS;
      // A write is confirmed only if both start and quantity come back as they were sent.
      if (start != (coils ? r->bits.start : r->write.start) ||
          qty != (coils ? r->bits.count : r->write.count))
        return res;
      res.kind = mb_resp_echo;
      return res;
    }
    default: return res;
  }
  if (a.pdu_len < 1) return res;
  const uint32_t n = a.pdu[0];
  // The device must return exactly the amount asked for: a read of 3 registers needs a count byte
  // of 6 and at least 7 PDU bytes. Extra bytes after the data are tolerated and not included in
  // the length.
  if (n != expected || 1u + n > a.pdu_len) return res;
  res.kind = mb_resp_data;
  res.data = a.pdu + 1;
  res.length = static_cast<uint16_t>(n);
  return res;
}

// False means that the PDU is too short for its function. An unknown function returns true with an
// empty request, for which mb_check_area then gives code 1. copy_len counts the PDU bytes that
// belong to the request, without trailing ones: writing 2 registers gives 5 + 4 = 9.
bool mb_parse_slave_request(const mb_adu& a, mb_slave_request* q) {
  *q = mb_slave_request{};
  const uint8_t* p = a.pdu;
  const uint32_t n = a.pdu_len;
  switch (a.function) {
    case MB_FC_READ_HOLDING_REGISTERS:
    case MB_FC_READ_INPUT_REGISTERS:
      if (n < 4) return false;
      q->start = be16(p);
      q->quantity = be16(p + 2);
      q->copy_len = 4;
      return true;
    case MB_FC_WRITE_MULTIPLE_REGISTERS:
      if (n < 5) return false;
      q->wstart = q->start = be16(p);
      q->wquantity = q->quantity = be16(p + 2);
      q->byte_count = p[4];
      if (5u + q->byte_count > n) return false;
      q->data = p + 5;
      q->copy_len = static_cast<uint16_t>(5u + q->byte_count);
      return true;
    case MB_FC_WRITE_AND_READ_REGISTERS:
      if (n < 9) return false;
      q->start = be16(p);
      q->quantity = be16(p + 2);
      q->wstart = be16(p + 4);
      q->wquantity = be16(p + 6);
      q->byte_count = p[8];
      if (9u + q->byte_count > n) return false;
      q->data = p + 9;
      q->copy_len = static_cast<uint16_t>(9u + q->byte_count);
      return true;
    default: return true;
  }
}

// Whether count items from start lie in the K items from S. With S = 100 and K = 10, start 105
// takes a count of 5 but not 6. An empty area contains nothing, while a count of 0 passes if start
// is inside, so callers check the quantity themselves. 16-bit inputs cannot overflow the sums.
bool mb_range_inside(uint32_t start, uint32_t count, uint32_t S, uint32_t K) {
  return !(start < S || start >= S + K || start + count > S + K);
}

// Returns 0 or the Modbus exception code: 1 illegal function, 2 illegal address, 3 illegal value.
// The range is tested before the quantity, so a request that fails both gets 2.
uint8_t mb_check_area(const mb_request* A, uint8_t function, const mb_slave_request& q) {
  switch (function) {
    case MB_FC_READ_HOLDING_REGISTERS:
    case MB_FC_READ_INPUT_REGISTERS:
      if (!mb_range_inside(q.start, q.quantity, A->read.start, A->read.count)) return 2;
      if (q.quantity < 1 || q.quantity > 125) return 3;
      return 0;
    case MB_FC_WRITE_MULTIPLE_REGISTERS:
      if (!mb_range_inside(q.start, q.quantity, A->write.start, A->write.count)) return 2;
      if (q.quantity < 1 || q.quantity > 121 || q.byte_count != 2u * q.quantity) return 3;
      return 0;
    case MB_FC_WRITE_AND_READ_REGISTERS:
      if (!mb_range_inside(q.wstart, q.wquantity, A->write.start, A->write.count)) return 2;
      if (q.wquantity < 1 || q.wquantity > 118 || q.byte_count != 2u * q.wquantity) return 3;
      if (!mb_range_inside(q.start, q.quantity, A->read.start, A->read.count)) return 2;
      if (q.quantity < 1 || q.quantity > 118) return 3;
      return 0;
    default: return 1;
  }
}

// d holds the request's PDU bytes after the function code, n of them. It must not point into tx,
// which is cleared and refilled before d is read. Unit and function of the answer come from the
// area block. On false, tx is empty and the area's data is unchanged.
bool mb_build_slave_reply(mb_request* a, bool mbap, const uint8_t tid[2], const uint8_t* d, uint32_t n,
                          bytebuf* tx) {
  mb_buf_clear(tx);
  if (mbap) {
    const uint8_t head[8] = {tid[0], tid[1], 0, 0, 0, 0, a->unit_id, a->function};
    bytebuf_append(tx, head, 8);
  } else {
    const uint8_t head[2] = {a->unit_id, a->function};
    bytebuf_append(tx, head, 2);
  }
  // The request was checked against this area before it was posted; the offsets are checked
  // again here, so a record that does not fit the area is never copied.
  auto inside = [](const mb_range& range, uint32_t start, uint32_t count) {
    return range.data != nullptr && mb_range_inside(start, count, range.start, range.count);
  };
  bool ok = false;
  switch (a->function) {
    case MB_FC_WRITE_MULTIPLE_REGISTERS: {
      if (n < 5) break;
      const uint32_t s = be16(d), q = be16(d + 2), bc = d[4];
      if (5 + bc > n || bc != 2 * q || !inside(a->write, s, q)) break;
      // Registers are two bytes each: in an area starting at 100, register 103 lies at byte 6. The
      // bytes are copied in wire order, without swapping.
      std::memcpy(a->write.data + 2 * (s - a->write.start), d + 5, bc);
      // The answer to a write repeats only start and quantity, the first four bytes of the
      // request.
      bytebuf_append(tx, d, 4);
      ok = true;
      break;
    }
    case MB_FC_READ_HOLDING_REGISTERS:
    case MB_FC_READ_INPUT_REGISTERS: {
      if (n < 4) break;
      const uint32_t s = be16(d), q = be16(d + 2);
      // At most 125 registers keep the byte count at 250 or less, so it fits its single byte.
      if (!inside(a->read, s, q) || q > 125) break;
      const uint8_t bc = static_cast<uint8_t>(2 * q);
      bytebuf_append(tx, &bc, 1);
      bytebuf_append(tx, a->read.data + 2 * (s - a->read.start), 2 * q);
      ok = true;
      break;
    }
    case MB_FC_WRITE_AND_READ_REGISTERS: {
      if (n < 9) break;
      const uint32_t rs = be16(d), rq = be16(d + 2), ws = be16(d + 4), wq = be16(d + 6), bc = d[8];
      // Both ranges are checked before either is touched, so a refused request cannot leave a
      // half-done write.
      if (9 + bc > n || bc != 2 * wq || rq > 125 || !inside(a->read, rs, rq) || !inside(a->write, ws, wq))
        break;
      const uint8_t rbc = static_cast<uint8_t>(2 * rq);
      bytebuf_append(tx, &rbc, 1);
      bytebuf_append(tx, a->read.data + 2 * (rs - a->read.start), 2 * rq);  // read before the write
      std::memcpy(a->write.data + 2 * (ws - a->write.start), d + 9, bc);
      ok = true;
      break;
    }
    default: break;
  }
  if (!ok) {
    mb_buf_clear(tx);
    return false;
  }
  if (mbap)
    mb_fill_mbap_length(tx);
  else
    mb_append_crc(tx);
  return true;
}
