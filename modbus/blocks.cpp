#include "modbus/blocks.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "engine/link.h"
#include "engine/module.h"
#include "engine/registry.h"
#include "modbus/channel.h"
#include "platform/bytes.h"
#include "platform/log.h"
#include "platform/time.h"

namespace {

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;

bool out1_filter(fb_instance*, uint8_t out) { return out == 1; }
bool accept_all(fb_instance*, uint8_t, fb_instance*, uint8_t) { return true; }

fb_type_desc make_desc(u8 code, void (*exec)(fb_instance*, u32), fb_instance* (*create)(const u8*, u16),
                       void (*count)(u8), void (*alloc)(u8, u16*, u16*, u16*), bool structural) {
  return fb_type_desc{
      code, exec, create, count, alloc, structural ? nullptr : accept_all, structural ? out1_filter : nullptr,
      0};
}

// A zero-filled buffer of block memory (freed with the program); NULL for 0 bytes.
uint8_t* block_buffer(fb_instance* owner, u32 bytes) {
  // NULL therefore has two meanings, nothing requested or allocation failed. Callers that must
  // tell them apart test their own count, as set_bits and set_regs do.
  if (bytes == 0) return nullptr;
  flex_chunk* c = flex_mem_alloc(owner, bytes);
  return c ? c->data : nullptr;
}

bool read_bool_in1(fb_instance* inst) {
  value_cell work{};
  fb_read_operand(inst, 1, 1, vt_bool, &work, nullptr);
  return work.value != 0;
}

// Walks the destinations of the links that leave output 1.
template <class F>
void for_each_child(fb_instance* inst, F&& f) {
  for (fb_iter it = fb_out_links_begin(inst); !fb_out_links_end(&it); it = fb_out_links_next(&it)) {
    // Links from other outputs, such as the status on out 2, are skipped, and so are links without
    // a destination, so f never gets NULL.
    fb_link* l = fb_iter_link(it);
    if (l->cfg.src_out == 1 && l->dest != nullptr) f(l->dest);
  }
}

// The count and alloc slots of a type with a pool of its own, and its descriptor.
template <fb_pool* Pool>
void pool_count(u8 code) {
  fb_pool_count(Pool, code);
}
template <fb_pool* Pool>
void pool_alloc(u8 code, u16* i, u16* w, u16* p) {
  fb_pool_alloc(Pool, code, i, w, p);
}
template <fb_pool* Pool>
fb_type_desc pool_desc(void (*exec)(fb_instance*, u32), fb_instance* (*create)(const u8*, u16),
                       bool structural) {
  return make_desc(Pool->type_code, exec, create, pool_count<Pool>, pool_alloc<Pool>, structural);
}

// ---- channel blocks -----------------------------------------------------------------------------

fb_pool rtu_master_pool{mb_code_rtu_master, sizeof(mb_serial_channel_block), 1, 0};
fb_pool rtu_slave_pool{mb_code_rtu_slave, sizeof(mb_serial_channel_block), 1, 0};
fb_pool tcp_master_pool{mb_code_tcp_master, sizeof(mb_tcp_master_block), 1, 0};
fb_pool tcp_slave_pool{mb_code_tcp_slave, sizeof(mb_tcp_slave_block), 1, 0};

// Channel blocks only carry settings, so a run has nothing to do.
void channel_exec(fb_instance*, u32) {}

// Shared by the master and slave serial types, which differ only in their pool. The minimum of 12
// is 2 bytes for the text length plus 10 bytes of fixed fields; the text itself makes the record
// longer.
fb_instance* serial_channel_create(fb_pool* pool, const u8* rec, u16 len) {
  // text (at least its u16 length), then 10 bytes of fields
  auto* b = reinterpret_cast<mb_serial_channel_block*>(fb_pool_create(pool, rec, len, 12));
  if (!b) return nullptr;
  u16 off = 6;
  // Moves off past the text, so the fixed fields are read from wherever the text ends.
  if (!fb_record_text(rec, len, &off, &b->port_name)) return nullptr;
  bytes_reader r(rec + off, static_cast<u32>(len - off));
  // The reads follow the byte order of the record, not the member order of the struct, where
  // baud_index comes after stop_bits_index. Reordering these lines would shift every later field.
  r.u8(b->baud_index);
  r.u8(b->data_bits);
  r.u8(b->parity_index);
  r.u8(b->stop_bits_index);
  r.u16(b->response_timeout);
  r.u8(b->gap_in_ms);
  r.u16(b->gap_value);
  r.u8(b->serial_option);
  // The minimum length does not account for the text, so a long text can leave fewer than 10 bytes
  // behind it; the reader's ok flag catches that and the create fails.
  return r.ok ? &b->hdr : nullptr;
}

fb_instance* rtu_master_create(const u8* rec, u16 len) {
  return serial_channel_create(&rtu_master_pool, rec, len);
}
fb_instance* rtu_slave_create(const u8* rec, u16 len) {
  return serial_channel_create(&rtu_slave_pool, rec, len);
}

// Same layout idea as the serial channel: 2 bytes of text length plus 5 bytes of fields (port 2,
// udp 1, response_timeout 2) give the minimum of 7.
fb_instance* tcp_master_create(const u8* rec, u16 len) {
  auto* b = reinterpret_cast<mb_tcp_master_block*>(fb_pool_create(&tcp_master_pool, rec, len, 7));
  if (!b) return nullptr;
  u16 off = 6;
  if (!fb_record_text(rec, len, &off, &b->host)) return nullptr;
  bytes_reader r(rec + off, static_cast<u32>(len - off));
  r.u16(b->port);
  r.u8(b->udp);
  r.u16(b->response_timeout);
  return r.ok ? &b->hdr : nullptr;
}

// There is no text in this record, so the fields sit at fixed offsets from byte 6 and add up to 2
// + 1 + 1 + 2 = 6 bytes.
fb_instance* tcp_slave_create(const u8* rec, u16 len) {
  auto* b = reinterpret_cast<mb_tcp_slave_block*>(fb_pool_create(&tcp_slave_pool, rec, len, 6));
  if (!b) return nullptr;
  bytes_reader r(rec + 6, static_cast<u32>(len - 6));
  r.u16(b->port);
  r.u8(b->udp);
  r.u8(b->max_connections);
  r.u16(b->timeout);
  if (b->max_connections == 0) b->max_connections = 1;
  return &b->hdr;
}

// pool_desc reads the pool's type_code while these constants are initialised. Within one source
// file that happens from top to bottom, so the pools have to stay above their descriptors.
const fb_type_desc rtu_master_desc = pool_desc<&rtu_master_pool>(channel_exec, rtu_master_create, true);
const fb_type_desc rtu_slave_desc = pool_desc<&rtu_slave_pool>(channel_exec, rtu_slave_create, true);
const fb_type_desc tcp_master_desc = pool_desc<&tcp_master_pool>(channel_exec, tcp_master_create, true);
const fb_type_desc tcp_slave_desc = pool_desc<&tcp_slave_pool>(channel_exec, tcp_slave_create, true);

// ---- request and area blocks ------------------------------------------------------------------------

fb_pool read_bits_pool{mb_code_read_bits, sizeof(mb_request), 1, 1};
fb_pool read_regs_pool{mb_code_read_regs, sizeof(mb_request), 1, 1};
fb_pool write_coils_pool{mb_code_write_coils, sizeof(mb_request), 1, 1};
fb_pool write_regs_pool{mb_code_write_regs, sizeof(mb_request), 1, 1};
fb_pool rw_regs_pool{mb_code_rw_regs, sizeof(mb_request), 1, 1};
fb_pool read_area_pool{mb_code_read_area, sizeof(mb_request), 1, 1};
fb_pool write_area_pool{mb_code_write_area, sizeof(mb_request), 1, 1};
fb_pool rw_area_pool{mb_code_rw_area, sizeof(mb_request), 1, 1};

// Flags are packed eight to a byte, rounded up: 10 flags take (10 + 7) / 8 = 2 bytes. Even 65535
// flags need only 8192 bytes, so the size fits its u16. A count of 0 succeeds with a NULL buffer.
bool set_bits(mb_request* r, u16 start, u16 count) {
  r->bits.start = start;
  r->bits.count = count;
  r->bits.bytes = static_cast<u16>((static_cast<u32>(count) + 7u) / 8u);
  r->bits.data = block_buffer(&r->hdr, r->bits.bytes);
  return count == 0 || r->bits.data != nullptr;
}
// Works on the read or the write range, whichever the caller passes, with two bytes per register.
// As with flags, a count of 0 is valid and leaves data NULL.
bool set_regs(mb_request* r, mb_range* range, u16 start, u16 count) {
  range->start = start;
  range->count = count;
  range->data = block_buffer(&r->hdr, 2u * count);
  return count == 0 || range->data != nullptr;
}

// The fields of each request and area type from byte 6 of its record.
fb_instance* request_create(fb_pool* pool, const u8* rec, u16 len, u16 fields) {
  auto* r = reinterpret_cast<mb_request*>(fb_pool_create(pool, rec, len, fields));
  if (!r) return nullptr;
  bytes_reader in(rec + 6, fields);
  u8 flag = 0;
  u16 a = 0, b = 0, c = 0, d = 0;
  bool ok = true;
  in.u8(r->unit_id);
  switch (pool->type_code) {
    case mb_code_read_bits:
    case mb_code_read_regs:
      in.u8(flag), in.u16(a), in.u16(b), in.u8(r->error_limit);
      if (pool->type_code == mb_code_read_bits) {
        r->function = flag ? MB_FC_READ_COILS : MB_FC_READ_DISCRETE_INPUTS;
        ok = set_bits(r, a, b);
      } else {
        r->function = flag ? MB_FC_READ_HOLDING_REGISTERS : MB_FC_READ_INPUT_REGISTERS;
        ok = set_regs(r, &r->read, a, b);
      }
      break;
    case mb_code_write_coils:
    case mb_code_write_regs:
      in.u16(a), in.u16(b), in.u8(r->send_on_change), in.u8(r->error_limit);
      if (pool->type_code == mb_code_write_coils) {
        r->function = MB_FC_WRITE_MULTIPLE_COILS;
        ok = set_bits(r, a, b);
      } else {
        r->function = MB_FC_WRITE_MULTIPLE_REGISTERS;
        ok = set_regs(r, &r->write, a, b);
      }
      break;
    case mb_code_rw_regs:
      in.u16(a), in.u16(b), in.u16(c), in.u16(d), in.u8(r->error_limit);
      r->function = MB_FC_WRITE_AND_READ_REGISTERS;
      ok = set_regs(r, &r->read, a, b) && set_regs(r, &r->write, c, d);
      break;
    case mb_code_read_area:
      in.u8(flag), in.u16(a), in.u16(b);
      r->function = flag ? MB_FC_READ_HOLDING_REGISTERS : MB_FC_READ_INPUT_REGISTERS;
      ok = set_regs(r, &r->read, a, b);
      break;
    case mb_code_write_area:
      in.u16(a), in.u16(b);
      r->function = MB_FC_WRITE_MULTIPLE_REGISTERS;
      ok = set_regs(r, &r->write, a, b);
      break;
    case mb_code_rw_area:
      in.u16(a), in.u16(b), in.u16(c), in.u16(d);
      r->function = MB_FC_WRITE_AND_READ_REGISTERS;
      ok = set_regs(r, &r->write, a, b) && set_regs(r, &r->read, c, d);
      break;
    default: return nullptr;
  }
  // The buffer as the points last saw it: a copy of the watched buffer.
  const u32 watched = r->function <= MB_FC_READ_DISCRETE_INPUTS ? r->bits.bytes
                      : (pool->type_code == mb_code_write_area || pool->type_code == mb_code_rw_area)
                          ? 2u * r->write.count
                          : 2u * r->read.count;
  if (pool->type_code != mb_code_write_coils && pool->type_code != mb_code_write_regs &&
      pool->type_code != mb_code_read_area) {
    r->shadow = block_buffer(&r->hdr, watched);
    ok = ok && (watched == 0 || r->shadow != nullptr);
  }
  return ok && in.ok ? &r->hdr : nullptr;
}

// The descriptor of a request or area type: Fields bytes of type data.
template <fb_pool* Pool, u16 Fields>
fb_instance* request_create_of(const u8* rec, u16 len) {
  // Binds pool and field length at compile time, because the create slot passes only the record
  // and its length.
  return request_create(Pool, rec, len, Fields);
}
template <fb_pool* Pool, u16 Fields>
fb_type_desc request_desc(void (*exec)(fb_instance*, u32)) {
  return pool_desc<Pool>(exec, request_create_of<Pool, Fields>, true);
}

// Compares the watched buffer with what the points last saw; a change (or the first run)
// refreshes the copy and the last CRC, and prints the range when in 1 asks for it.
bool watch(mb_request* r, bool bits, mb_range* range, bool print) {
  // The watched buffer must be the one the shadow was sized for in request_create, since n bytes
  // are compared and copied without a further check.
  const u8* data = bits ? r->bits.data : range->data;
  const u32 n = bits ? r->bits.bytes : 2u * range->count;
  // The first run counts as a change even with equal or empty data, so in points get an initial
  // value. With n = 0 both pointers may be NULL, hence the guards before memcmp and memcpy.
  const bool changed = fb_first_run(&r->hdr) || (n != 0 && std::memcmp(data, r->shadow, n) != 0);
  if (!changed) return false;
  if (n != 0) std::memcpy(r->shadow, data, n);
  r->last_crc = modbus_crc16(data, n);
  if (print) {
    if (bits)
      mb_print_rx_bits(r, &r->bits);
    else
      mb_print_rx_regs(r, range);
  }
  return true;
}

u8 request_status(const mb_request* r) {
  return r->unanswered < r->error_limit ? r->last_status : mb_status_limit;
}

// out 2 follows the status; the points get "no data" until the first response came.
void status_outputs(mb_request* r, u8 status, u8* points_status, bool* points_changed) {
  // The points and out 2 are tracked apart: before the first response the points are held at
  // mb_status_limit while out 2 already shows the plain status.
  const u8 ps = r->answered ? status : mb_status_limit;
  *points_changed = ps != r->point_status;
  r->point_status = ps;
  *points_status = ps;
  // Out 2 is written only when the status differs from the last one written, with the limit shown
  // as -1 and other codes as their number.
  if (status != r->out_status) {
    r->out_status = status;
    fb_write_int(&r->hdr, 2, status == mb_status_limit ? -1 : static_cast<int32_t>(status), 0);
  }
}

void read_request_exec(fb_instance* inst, u32) {
  std::lock_guard<std::recursive_mutex> lock(mb_mutex());
  auto* r = reinterpret_cast<mb_request*>(inst);
  const bool bits = r->function <= MB_FC_READ_DISCRETE_INPUTS;
  const bool rw = r->function == MB_FC_WRITE_AND_READ_REGISTERS;
  const bool print = read_bool_in1(inst);
  const bool data_changed = watch(r, bits, &r->read, print);
  u8 ps = 0;
  bool status_changed = false;
  status_outputs(r, request_status(r), &ps, &status_changed);
  for_each_child(inst, [&](fb_instance* child) {
    mb_point* p = mb_point_of(child, bits);
    if (!p) return;
    if (data_changed && p->read) p->read(bits ? static_cast<void*>(&r->bits) : &r->read, ps, p);
    if (rw && p->write && p->pending) p->write(&r->write, p);
    if (status_changed && p->status) p->status(p, ps);
  });
  if (r->send) r->send(inst, r->channel);
}

void write_request_exec(fb_instance* inst, u32) {
  std::lock_guard<std::recursive_mutex> lock(mb_mutex());
  auto* r = reinterpret_cast<mb_request*>(inst);
  const bool bits = r->function == MB_FC_WRITE_MULTIPLE_COILS;
  u8 ps = 0;
  bool status_changed = false;
  const u8 status = request_status(r);
  read_bool_in1(inst);
  bool pending = false;
  const u8 ps_now = r->answered ? status : mb_status_limit;
  status_changed = ps_now != r->point_status;
  ps = ps_now;
  for_each_child(inst, [&](fb_instance* child) {
    mb_point* p = mb_point_of(child, bits);
    if (!p) return;
    if (p->write && p->pending) {
      pending = true;
      p->write(bits ? static_cast<void*>(&r->bits) : &r->write, p);
    }
    if (status_changed && p->status) p->status(p, ps);
  });
  bool dummy = false;
  status_outputs(r, status, &ps, &dummy);
  // With send-on-change, a write whose echo has not come back yet goes out again.
  if ((r->send_on_change == 0 || pending || r->unconfirmed) && r->send) {
    if (r->send_on_change) r->unconfirmed = 1;
    r->send(inst, r->channel);
  }
}

void read_area_exec(fb_instance* inst, u32) {
  std::lock_guard<std::recursive_mutex> lock(mb_mutex());
  auto* r = reinterpret_cast<mb_request*>(inst);
  read_bool_in1(inst);
  for_each_child(inst, [&](fb_instance* child) {
    mb_point* p = mb_point_of(child, false);
    if (p && p->write && p->pending) p->write(&r->read, p);
  });
}

void write_area_exec(fb_instance* inst, u32) {
  std::lock_guard<std::recursive_mutex> lock(mb_mutex());
  auto* r = reinterpret_cast<mb_request*>(inst);
  const bool print = read_bool_in1(inst);
  const bool changed = watch(r, false, &r->write, print);
  const bool rw = r->function == MB_FC_WRITE_AND_READ_REGISTERS;
  for_each_child(inst, [&](fb_instance* child) {
    mb_point* p = mb_point_of(child, false);
    if (!p) return;
    if (changed && p->read) p->read(&r->write, 0, p);
    if (rw && p->write && p->pending) p->write(&r->read, p);
  });
}

// The second argument is the length of the fields from byte 6, and must equal what request_create
// reads for the type. For read_bits that is unit 1, flag 1, start 2, count 2 and error_limit 1, so
// 7; rw_regs has 1 + 4 * 2 + 1 = 10 and rw_area 1 + 4 * 2 = 9.
const fb_type_desc read_bits_desc = request_desc<&read_bits_pool, 7>(read_request_exec);
const fb_type_desc read_regs_desc = request_desc<&read_regs_pool, 7>(read_request_exec);
const fb_type_desc write_coils_desc = request_desc<&write_coils_pool, 7>(write_request_exec);
const fb_type_desc write_regs_desc = request_desc<&write_regs_pool, 7>(write_request_exec);
const fb_type_desc rw_regs_desc = request_desc<&rw_regs_pool, 10>(read_request_exec);
const fb_type_desc read_area_desc = request_desc<&read_area_pool, 6>(read_area_exec);
const fb_type_desc write_area_desc = request_desc<&write_area_pool, 5>(write_area_exec);
const fb_type_desc rw_area_desc = request_desc<&rw_area_pool, 9>(write_area_exec);

// ---- point blocks -----------------------------------------------------------------------------------

struct bit_in_point {
  // head has to stay the first member in all point structs, as hdr is in mb_point: the code casts
  // freely between fb_instance, mb_point and the concrete point.
  mb_point head;
  value_cell cell;
  u8 changed;
};
struct bit_out_point {
  mb_point head;
  u32 pending_value;
};
struct reg_in_point {
  mb_point head;
  // wide makes the point span two registers; no_swap selects low byte first within each register.
  u8 wide;
  u8 value_type;
  u8 no_swap;
  value_cell cell;
  u8 changed;
};
struct reg_out_point {
  mb_point head;
  u8 wide;
  u8 no_swap;
  u32 pending_value;
};
struct sensor_point {
  mb_point head;
  u16 timeout_s;
  u16 sensor_id;
  u8 channel;
  u8 ident;
  u8 flags;
  int16_t values[5];
  u8 new_data;
  u8 last_seq;
  // Kept apart from last_seq because printing covers frames of any sensor, while last_seq follows
  // only frames this point accepted.
  u8 printed_seq;
  u8 print;
};

// Offset of a point inside a range, or false when the range has no data or the point's address
// (and, for two registers, the next one) is outside [start, start + count).
template <class Range>
bool point_offset(const Range* r, const mb_point* p, u32 width, u32* offset) {
  // Widened to u32, so address + width cannot wrap. With start 100 and count 10, address 109 gives
  // offset 9 for one register, but a two-register point there needs 111 > 110 and is refused.
  const u32 address = p->address, start = r->start, count = r->count;
  if (!r->data || address < start || address + width > start + count) return false;
  *offset = address - start;
  return true;
}

// An in point's value and quality after a read (sensor failure when the request failed); a
// change marks it for out 1.
template <class Point>
void take_value(Point* x, u8 type, u8 status, u32 v) {
  // The value is taken over even when the status is bad; only the quality tells. Equal value and
  // quality leave changed alone, so out 1 is not written again for nothing.
  const u16 q = status ? q_sensor_failure : 0;
  if (q != x->cell.quality || v != x->cell.value) {
    x->cell = value_cell{type, q, v};
    x->changed = 1;
  }
}

template <class Point>
void in_point_status(mb_point* p, u8 status) {
  auto* x = reinterpret_cast<Point*>(p);
  // Keeps the last value: a failure adds its quality bit to those already set, status 0 clears
  // them all. The point is marked changed either way, so its next exec passes the new quality on.
  x->cell.quality = status ? static_cast<u16>(x->cell.quality | q_sensor_failure) : 0;
  x->changed = 1;
}

// k counts registers, not bytes. Modbus sends the high byte first, so bytes 12 34 (hex) read as
// 0x1234, and as 0x3412 with no_swap.
u32 reg_value(const u8* data, u32 k, bool no_swap) {
  return no_swap ? (data[2 * k] | (data[2 * k + 1] << 8)) : ((data[2 * k] << 8) | data[2 * k + 1]);
}
// The inverse of reg_value. Only the low 16 bits of v are stored.
void put_reg(u8* data, u32 k, u32 v, bool no_swap) {
  const u8 hi = static_cast<u8>(v >> 8), lo = static_cast<u8>(v);
  data[2 * k] = no_swap ? lo : hi;
  data[2 * k + 1] = no_swap ? hi : lo;
}

void mb_bit_in_read(void* range, u8 status, mb_point* p) {
  auto* r = static_cast<mb_bit_range*>(range);
  u32 off = 0;
  if (!point_offset(r, p, 1, &off)) return;
  // Flags are packed lowest bit first: offset 10 is bit 2 of byte 1.
  take_value(reinterpret_cast<bit_in_point*>(p), vt_bool, status, (r->data[off / 8] >> (off % 8)) & 1u);
}

// Changes only its own bit, since the other bits of the byte belong to other flags. An address
// outside the range returns early and leaves pending set.
void mb_bit_out_write(void* range, mb_point* p) {
  auto* r = static_cast<mb_bit_range*>(range);
  auto* b = reinterpret_cast<bit_out_point*>(p);
  u32 off = 0;
  if (!point_offset(r, p, 1, &off)) return;
  if (b->pending_value)
    r->data[off / 8] = static_cast<u8>(r->data[off / 8] | (1u << (off % 8)));
  else
    r->data[off / 8] = static_cast<u8>(r->data[off / 8] & ~(1u << (off % 8)));
  p->pending = 0;
}

void mb_reg_in_read(void* range, u8 status, mb_point* p) {
  auto* r = static_cast<mb_range*>(range);
  auto* x = reinterpret_cast<reg_in_point*>(p);
  u32 off = 0;
  if (!point_offset(r, p, x->wide ? 2 : 1, &off)) return;
  u32 v = reg_value(r->data, off, x->no_swap != 0);
  if (x->wide) v = (v << 16) | reg_value(r->data, off + 1, x->no_swap != 0);
  switch (x->value_type) {
    case vt_bool: v = v != 0 ? 1 : 0; break;
    case vt_float:
    case vt_int:
    case vt_uint: break;
    default: return;
  }
  take_value(x, x->value_type, status, v);
}

// Mirrors mb_reg_in_read, high half in the first register. Both registers must lie in the range,
// so a wide value is written whole or not at all, and pending is cleared only after it is stored.
void mb_reg_out_write(void* range, mb_point* p) {
  auto* r = static_cast<mb_range*>(range);
  auto* x = reinterpret_cast<reg_out_point*>(p);
  u32 off = 0;
  if (!point_offset(r, p, x->wide ? 2 : 1, &off)) return;
  if (x->wide) {
    put_reg(r->data, off, x->pending_value >> 16, x->no_swap != 0);
    put_reg(r->data, off + 1, x->pending_value & 0xFFFF, x->no_swap != 0);
  } else {
    put_reg(r->data, off, x->pending_value & 0xFFFF, x->no_swap != 0);
  }
  p->pending = 0;
}

void mb_sensor_frame_read(void* range, u8, mb_point* p) {
  auto* r = static_cast<mb_range*>(range);
  auto* s = reinterpret_cast<sensor_point*>(p);
  const u32 A = p->address, S = r->start, K = r->count;
  // At least 9 registers must remain from the address to the end of the range: 8 would be 16
  // bytes, one short of a 17-byte frame. A < S + K is tested first, so the unsigned subtraction
  // cannot wrap.
  if (!r->data || A < S || A >= S + K || 2 * (S + K - A) <= 16) return;
  // The frame lies at byte 2A - 2 of the buffer; it is read only when all 17 bytes are inside.
  if (A < 1 || 2 * A - 2 + 17 > 2 * K) return;
  const u8* f = r->data + (2 * A - 2);
  // Frame layout: sequence byte, id (2 bytes, low first), channel, ident, flags, value count, then
  // five 16-bit values, low byte first, from byte 7. That makes 7 + 10 = 17 bytes.
  const u16 id = static_cast<u16>(f[1] | (f[2] << 8));
  int16_t values[5];
  for (int i = 0; i < 5; ++i) values[i] = static_cast<int16_t>(f[7 + 2 * i] | (f[8 + 2 * i] << 8));
  // Printing comes before the id filter, so it shows frames of all sensors that pass through these
  // registers, once per change of the sequence byte.
  if (s->print && f[0] != s->printed_seq) {
    log_printf("Sensor: 0x%4.4X, Channel: %d, Ident: %d\n", id, f[3], f[4]);
    char line[160];
    int n = std::snprintf(line, sizeof line, "flags = 0x%2.2X,", f[5]);
    for (int i = 0; i < 5 && n > 0 && n < static_cast<int>(sizeof line); ++i)
      n += std::snprintf(line + n, sizeof line - n, "%sval%d = %d", i ? "," : "", i + 1, values[i]);
    log_printf("%s\n", line);
    s->printed_seq = f[0];
  }
  const u8 count = f[6];
  // Takes only frames for this id, channel and ident. The count test keeps the copy below inside
  // values[5], and an equal sequence byte means the frame was already taken.
  if (id != s->sensor_id || f[3] != s->channel || f[4] != s->ident || count > 5 || fb_first_run(&p->hdr) ||
      f[0] == s->last_seq)
    return;
  s->flags = f[5];
  // Values beyond count keep what an earlier frame left there. sensor_exec publishes them on its
  // next run, when it sees new_data.
  for (u8 i = 0; i < count; ++i) s->values[i] = values[i];
  s->new_data = 1;
  s->last_seq = f[0];
}

// Empty because a sensor's quality comes from the age of its last frame, judged in sensor_exec,
// not from the request status.
void mb_sensor_frame_status(mb_point*, u8) {}

fb_pool bit_in_pool{mb_code_bit_in, sizeof(bit_in_point), 1, 0};
fb_pool bit_out_pool{mb_code_bit_out, sizeof(bit_out_point), 1, 0};
fb_pool reg_in_pool{mb_code_reg_in, sizeof(reg_in_point), 1, 0};
fb_pool reg_out_pool{mb_code_reg_out, sizeof(reg_out_point), 1, 0};
fb_pool sensor_pool{mb_code_sensor_frame, sizeof(sensor_point), 2, 1};

// A point record: the address from bytes 6 and 7, the type's fields after it. An in point
// reads its parent's range and follows its status, an out point writes into the range.
template <class Point>
Point* point_take(fb_pool* pool, const u8* rec, u16 len, u16 fields) {
  // fields counts from byte 6 and includes the 2 address bytes, so a type with three bytes of its
  // own passes 5. Those own bytes start at rec[8].
  auto* x = fb_pool_take<Point>(pool, rec, len, fields);
  if (x) x->head.address = static_cast<u16>(rec[6] | (rec[7] << 8));
  return x;
}
template <class Point>
Point* in_point_take(fb_pool* pool, const u8* rec, u16 len, u16 fields, mb_read_cb read) {
  auto* x = point_take<Point>(pool, rec, len, fields);
  if (!x) return nullptr;
  x->head.read = read;
  x->head.status = in_point_status<Point>;
  // The starting cell is 0 with good quality, so a first read that yields exactly that does not
  // count as a change in take_value.
  x->cell = value_cell{vt_bool, 0, 0};
  return x;
}
template <class Point>
Point* out_point_take(fb_pool* pool, const u8* rec, u16 len, u16 fields, mb_write_cb write) {
  auto* x = point_take<Point>(pool, rec, len, fields);
  if (x) x->head.write = write;
  return x;
}

fb_instance* bit_in_create(const u8* rec, u16 len) {
  auto* b = in_point_take<bit_in_point>(&bit_in_pool, rec, len, 2, mb_bit_in_read);
  return b ? &b->head.hdr : nullptr;
}
fb_instance* bit_out_create(const u8* rec, u16 len) {
  auto* b = out_point_take<bit_out_point>(&bit_out_pool, rec, len, 2, mb_bit_out_write);
  return b ? &b->head.hdr : nullptr;
}
fb_instance* reg_in_create(const u8* rec, u16 len) {
  auto* x = in_point_take<reg_in_point>(&reg_in_pool, rec, len, 5, mb_reg_in_read);
  if (!x) return nullptr;
  x->wide = rec[8];
  x->value_type = rec[9];
  x->no_swap = rec[10];
  return &x->head.hdr;
}
fb_instance* reg_out_create(const u8* rec, u16 len) {
  auto* x = out_point_take<reg_out_point>(&reg_out_pool, rec, len, 4, mb_reg_out_write);
  if (!x) return nullptr;
  x->wide = rec[8];
  x->no_swap = rec[9];
  return &x->head.hdr;
}

template <class Point>
void put_changed(fb_instance* inst) {
  // changed collects what the read and status callbacks did since the last run; several changes in
  // between lead to a single write of the latest cell.
  auto* x = reinterpret_cast<Point*>(inst);
  if (!x->changed) return;
  fb_write_output(inst, 1, &x->cell);
  x->changed = 0;
}

void in_point_exec(fb_instance* inst, u32) {
  std::lock_guard<std::recursive_mutex> lock(mb_mutex());
  if (mb_type_code(inst) == mb_code_bit_in)
    put_changed<bit_in_point>(inst);
  else
    put_changed<reg_in_point>(inst);
}

// Output points take a changed value on in 2; under a send-on-change parent only values of
// quality 0.
void out_point_exec(fb_instance* inst, u32) {
  std::lock_guard<std::recursive_mutex> lock(mb_mutex());
  fb_iter i1{}, i2{};
  fb_link* l1 = static_cast<fb_link*>(fb_find_in_link(&i1, inst, 1)->ptr);
  fb_link* l2 = static_cast<fb_link*>(fb_find_in_link(&i2, inst, 2)->ptr);
  if (!l1 || !l2 || !fb_link_take_changed(l2)) return;
  const value_cell seen = fb_link_seen(l2);
  const bool bit = mb_type_code(inst) == mb_code_bit_out;
  fb_instance* parent = l1->source;
  if (parent && mb_type_code(parent) == (bit ? mb_code_write_coils : mb_code_write_regs) &&
      reinterpret_cast<mb_request*>(parent)->send_on_change && seen.quality != 0)
    return;
  auto* p = reinterpret_cast<mb_point*>(inst);
  if (bit)
    reinterpret_cast<bit_out_point*>(inst)->pending_value = seen.value;
  else
    reinterpret_cast<reg_out_point*>(inst)->pending_value = seen.value;
  p->pending = 1;
}

void point_exec(fb_instance* inst, u32 now) {
  const u8 code = mb_type_code(inst);
  if (code == mb_code_bit_out || code == mb_code_reg_out)
    out_point_exec(inst, now);
  else
    in_point_exec(inst, now);
}

// The 8 field bytes are address 2, sensor_id 2, channel 1, ident 1 and timeout_s 2. State word 2
// is added for the time of the last accepted frame.
fb_instance* sensor_create(const u8* rec, u16 len) {
  auto* s = reinterpret_cast<sensor_point*>(fb_pool_create(&sensor_pool, rec, len, 8));
  if (!s) return nullptr;
  bytes_reader in(rec + 6, 8);
  in.u16(s->head.address);
  in.u16(s->sensor_id);
  in.u8(s->channel);
  in.u8(s->ident);
  in.u16(s->timeout_s);
  s->head.read = mb_sensor_frame_read;
  s->head.status = mb_sensor_frame_status;
  fb_add_state_word(&s->head.hdr, 2);
  return &s->head.hdr;
}

void sensor_exec(fb_instance* inst, u32 now) {
  std::lock_guard<std::recursive_mutex> lock(mb_mutex());
  auto* s = reinterpret_cast<sensor_point*>(inst);
  const bool first = fb_first_run(inst);
  value_cell sw{};
  bool changed = false;
  fb_read_operand(inst, 2, 1, vt_bool, &sw, &changed);
  if (first || changed) s->print = sw.value != 0 ? 1 : 0;
  int quality = -1;
  if (first) {
    quality = s->timeout_s ? q_sensor_failure : 0;
  } else if (s->new_data) {
    fb_set_word_value(inst, 2, now);
    s->new_data = 0;
    quality = 0;
  } else if (s->timeout_s && clock_elapsed(now, fb_word_value(inst, 2)) >= s->timeout_s * 1000u) {
    quality = q_sensor_failure;
  }
  if (quality >= 0)
    for (u8 i = 0; i < 5; ++i)
      fb_write_int(inst, static_cast<u8>(i + 1), s->values[i], static_cast<u16>(quality));
  fb_write_uint(inst, 6, s->print, 0);
}

// The in and out types of a point family are registered together and share their count, alloc
// and create slots: each goes to the pool of the record's code.
template <fb_pool* In, fb_pool* Out, fb_instance* (*CreateIn)(const u8*, u16),
          fb_instance* (*CreateOut)(const u8*, u16)>
struct point_family {
  static void count(u8 code) {
    fb_pool_count(In, code);
    fb_pool_count(Out, code);
  }
  static void alloc(u8 code, u16* i, u16* w, u16* p) {
    *i = *w = *p = 0;
    fb_pool_alloc(In, code, i, w, p);
    fb_pool_alloc(Out, code, i, w, p);
  }
  static fb_instance* create(const u8* rec, u16 len) {
    if (len < 1) return nullptr;
    if (rec[0] == In->type_code) return CreateIn(rec, len);
    if (rec[0] == Out->type_code) return CreateOut(rec, len);
    return nullptr;
  }
  static fb_type_desc desc(u8 code) { return make_desc(code, point_exec, create, count, alloc, false); }
};
using bit_points = point_family<&bit_in_pool, &bit_out_pool, bit_in_create, bit_out_create>;
using reg_points = point_family<&reg_in_pool, &reg_out_pool, reg_in_create, reg_out_create>;

const fb_type_desc reg_in_desc = reg_points::desc(mb_code_reg_in);
const fb_type_desc reg_out_desc = reg_points::desc(mb_code_reg_out);
const fb_type_desc bit_in_desc = bit_points::desc(mb_code_bit_in);
const fb_type_desc bit_out_desc = bit_points::desc(mb_code_bit_out);
const fb_type_desc sensor_desc = pool_desc<&sensor_pool>(sensor_exec, sensor_create, false);

void print_lines(const char* first, int per_line, u32 count, const mb_request* r, const u8* data, bool bits,
                 u32 start) {
  // first must be a format with four integers: unit, function, start and start + count. The last
  // one is one past the final item, so 10 items from 0 print as 0..10.
  log_printf(first, r->unit_id, r->function, static_cast<int>(start), static_cast<int>(start + count));
  std::string line;
  for (u32 k = 0; k < count; ++k) {
    char item[16];
    if (bits)
      std::snprintf(item, sizeof item, "%d", (data[k / 8] >> (k % 8)) & 1);
    else
      std::snprintf(item, sizeof item, "[%4.4X]", (data[2 * k] << 8) | data[2 * k + 1]);
    line += item;
    // Flushes after each full line and after the last item, so a partial line is printed too: 12
    // registers at 10 per line give lines of 10 and 2. With count 0 only the head and the end line
    // appear.
    if ((k + 1) % per_line == 0 || k + 1 == count) {
      log_printf("%s\n", line.c_str());
      line.clear();
    }
  }
  log_printf("End RX.\n");
}

}  // namespace

uint8_t mb_type_code(const fb_instance* inst) {
  // A missing instance or descriptor gives 0, which is none of the Modbus codes, so the tests
  // built on this function accept NULL and answer false.
  return inst && inst->desc ? static_cast<uint8_t>(inst->desc->type_code) : 0;
}

bool mb_is_channel_block(const fb_instance* inst) {
  const u8 c = mb_type_code(inst);
  return c == mb_code_rtu_master || c == mb_code_tcp_master || c == mb_code_tcp_slave ||
         c == mb_code_rtu_slave;
}
bool mb_is_request_block(const fb_instance* inst) {
  const u8 c = mb_type_code(inst);
  return c == mb_code_read_bits || c == mb_code_read_regs || c == mb_code_write_coils ||
         c == mb_code_write_regs || c == mb_code_rw_regs;
}
bool mb_is_area_block(const fb_instance* inst) {
  const u8 c = mb_type_code(inst);
  return c == mb_code_read_area || c == mb_code_write_area || c == mb_code_rw_area;
}

mb_point* mb_point_of(fb_instance* child, bool bits) {
  const u8 c = mb_type_code(child);
  const bool is_bit = c == mb_code_bit_in || c == mb_code_bit_out;
  const bool is_reg = c == mb_code_reg_in || c == mb_code_reg_out || c == mb_code_sensor_frame;
  // Keeps a bit point from being handed a register range or the reverse, as the callbacks cast
  // their void pointer without a check. A NULL child has code 0 and also ends here.
  if (bits ? !is_bit : !is_reg) return nullptr;
  return reinterpret_cast<mb_point*>(child);
}

void mb_print_rx_regs(const mb_request* r, const mb_range* range) {
  // Missing data is an error only when items are expected; an empty range still prints its head
  // and end line. Registers are shown high byte first, whatever no_swap says at the points.
  if (!range->data && range->count) return;
  print_lines("Rx: Dev %d, Func %d, Regs %d..%d\n", 10, range->count, r, range->data, false, range->start);
}
void mb_print_rx_bits(const mb_request* r, const mb_bit_range* range) {
  if (!range->data && range->count) return;
  print_lines("Rx: Dev %d, Func %d, Flags %d..%d\n", 16, range->count, r, range->data, true, range->start);
}

// The registration functions pass the address of a descriptor with static storage, which stays
// valid for the whole run. The descriptors are filled during static initialisation, so call these
// functions from start-up code after it.
void fb_mb_rtu_master_register() { fb_register_type(&rtu_master_desc); }
void fb_mb_rtu_slave_register() { fb_register_type(&rtu_slave_desc); }
void fb_mb_tcp_master_register() { fb_register_type(&tcp_master_desc); }
void fb_mb_tcp_slave_register() { fb_register_type(&tcp_slave_desc); }
void fb_mb_read_bits_register() { fb_register_type(&read_bits_desc); }
void fb_mb_read_regs_register() { fb_register_type(&read_regs_desc); }
void fb_mb_write_coils_register() { fb_register_type(&write_coils_desc); }
void fb_mb_write_regs_register() { fb_register_type(&write_regs_desc); }
void fb_mb_rw_regs_register() { fb_register_type(&rw_regs_desc); }
void fb_mb_read_area_register() { fb_register_type(&read_area_desc); }
void fb_mb_write_area_register() { fb_register_type(&write_area_desc); }
void fb_mb_rw_area_register() { fb_register_type(&rw_area_desc); }
// Registers both directions together, because the in and out types share the slots of their
// point_family; the register points below work the same way.
void fb_mb_bitpoint_register() {
  fb_register_type(&bit_in_desc);
  fb_register_type(&bit_out_desc);
}
void fb_mb_regpoint_register() {
  fb_register_type(&reg_in_desc);
  fb_register_type(&reg_out_desc);
}
void fb_mb_sensor_frame_register() { fb_register_type(&sensor_desc); }
