// Sample-buffer blocks: the dead time (a transport delay of a whole number of runs) and the
// moving average (sliding window or block mean). Their buffers are chunks of block memory
// holding 7-byte cells; the dead time takes its chunk on its first run, the moving average at
// create. Both size their window from the period of the instance's top-level ancestor.
#include <cmath>

#include "blocks/block_module.h"
#include "blocks/blocks.h"
#include "blocks/type_codes.h"

using namespace fbm;

namespace {

constexpr u32 cell_bytes = value_cell_bytes;

value_cell load_cell(const flex_chunk* chunk, u32 i) {
  return value_cell_decode(chunk->data + i * cell_bytes);
}
void store_cell(flex_chunk* chunk, u32 i, const value_cell& c) {
  value_cell_encode(&c, chunk->data + i * cell_bytes);
}

}  // namespace

// ---- fb_dead_time 0x18 ----------------------------------------------------------------------
namespace {
constexpr u8 code_dead_time = fb_dead_time_code;
constexpr u32 dead_time_cap = 1365;

#pragma pack(push, 1)
struct dead_time_rec {
  fb_instance hdr;
  u8 delay[2];  // ms, little-endian as in the block record
  flex_chunk* buffer;
  u16 cells;
};
#pragma pack(pop)

fb_pool dead_time_pool{code_dead_time, sizeof(dead_time_rec), 1, 0};

void fb_dead_time_count(u8 code) { fb_pool_count(&dead_time_pool, code); }
void fb_dead_time_alloc(u8 code, u16* i, u16* w, u16* p) { fb_pool_alloc(&dead_time_pool, code, i, w, p); }

fb_instance* fb_dead_time_create(const u8* record, u16 length) {
  fb_instance* inst = fb_pool_create(&dead_time_pool, record, length, 2);
  if (!inst) return nullptr;
  auto* r = rec<dead_time_rec>(inst);
  std::memcpy(r->delay, record + fb_block_header_size(), 2);
  r->buffer = nullptr;
  r->cells = 0;
  return inst;
}

void fb_dead_time_exec(fb_instance* inst, u32) {
  fb_link* xl = in_link(inst, 1);
  if (!xl) return;
  auto* r = rec<dead_time_rec>(inst);
  value_cell x = seen(xl);
  if (first_run(inst)) {
    u32 delay = u32(r->delay[0]) | u32(r->delay[1]) << 8;
    u32 p = fb_root_period(inst);
    u32 n = p != 0 ? delay / p : 0;
    if (n >= 1 && n <= dead_time_cap) {
      r->buffer = flex_mem_alloc(inst, n * cell_bytes);
      if (r->buffer) {
        r->cells = static_cast<u16>(n);
        const value_cell zero = cell(x.type, 0, 0);
        for (u32 i = 0; i < n; ++i) store_cell(r->buffer, i, zero);
      }
    }
  } else if (r->buffer && r->cells > 1) {
    std::memmove(r->buffer->data + cell_bytes, r->buffer->data, (r->cells - 1u) * cell_bytes);
  }
  if (!r->buffer) {
    write(inst, 1, x);
    return;
  }
  value_cell out = load_cell(r->buffer, r->cells - 1u);
  store_cell(r->buffer, 0, x);
  flex_mem_touched(r->buffer);
  write(inst, 1, out);
}

const fb_type_desc dead_time_desc =
    make_desc(code_dead_time, fb_dead_time_exec, fb_dead_time_create, fb_dead_time_count, fb_dead_time_alloc);
}  // namespace

void fb_dead_time_register() { fb_register_type(&dead_time_desc); }

// ---- fb_mov_avg 0x1b ------------------------------------------------------------------------
namespace {
constexpr u8 code_mov_avg = fb_mov_avg_code;
constexpr u32 mov_avg_cap = 500;

#pragma pack(push, 1)
struct mov_avg_rec {
  fb_instance hdr;
  u8 cfg;
  flex_chunk* buffer;
};
#pragma pack(pop)

fb_pool mov_avg_pool{code_mov_avg, sizeof(mov_avg_rec), 2, 1};

void fb_mov_avg_count(u8 code) { fb_pool_count(&mov_avg_pool, code); }
void fb_mov_avg_alloc(u8 code, u16* i, u16* w, u16* p) { fb_pool_alloc(&mov_avg_pool, code, i, w, p); }

fb_instance* fb_mov_avg_create(const u8* record, u16 length) {
  fb_instance* inst = fb_pool_create(&mov_avg_pool, record, length, 1);
  if (!inst) return nullptr;
  auto* r = rec<mov_avg_rec>(inst);
  r->cfg = record[fb_block_header_size()];
  fb_add_state_word(inst, 2);
  r->buffer = flex_mem_alloc(inst, mov_avg_cap * cell_bytes);
  return inst;
}

// The window in samples from W (ms) and the top-level period P.
u32 window(float w, u32 p) {
  if (p == 0 || std::isnan(w)) return 1;
  // The sign is taken before the truncation: a window between -P and 0 is negative too.
  const float ratio = w / static_cast<float>(p);
  if (ratio < 0.0f) return mov_avg_cap;
  float q = std::trunc(ratio);
  if (q > float(mov_avg_cap)) return mov_avg_cap;
  if (q == 0.0f) return 1;
  return static_cast<u32>(q);
}

float sample(const flex_chunk* chunk, u32 i) { return as_float(load_cell(chunk, i).value); }

void fb_mov_avg_exec(fb_instance* inst, u32) {
  fb_link* xl = in_link(inst, 1);
  if (!xl) return;
  auto* r = rec<mov_avg_rec>(inst);
  operand x = read_link(xl, vt_float);
  operand w = read(inst, 2, 1, vt_float);
  flex_chunk* buf = r->buffer;
  if (!buf) {
    // Without its buffer the block passes x on.
    write(inst, 1, cell(vt_float, x.c.quality, x.c.value));
    return;
  }
  const u32 n = window(as_float(w.c.value), fb_root_period(inst));
  u32 count = word(inst, 2);
  if (count > mov_avg_cap - 1) count = mov_avg_cap - 1;
  const float xv = as_float(x.c.value);
  const value_cell stored = cell(vt_float, 0, x.c.value);

  if (r->cfg != 0) {
    if (count < n - 1) {
      store_cell(buf, count, stored);
      set_word(inst, 2, count + 1);
      flex_mem_touched(buf);
      return;
    }
    float sum = xv;
    for (u32 i = count - (n - 1); i < count; ++i) sum += sample(buf, i);
    write(inst, 1, cell(vt_float, x.c.quality, float_bits(sum / static_cast<float>(n))));
    set_word(inst, 2, 0);
    return;
  }

  const u32 d = count + 1 < n ? count + 1 : n;
  const u32 start = count + 1 > n ? count + 1 - n : 0;
  float sum = xv;
  for (u32 i = start; i < count; ++i) sum += sample(buf, i);
  write(inst, 1, cell(vt_float, x.c.quality, float_bits(sum / static_cast<float>(d))));
  if (n == 1) {
    set_word(inst, 2, 0);
  } else if (n > count + 1) {
    store_cell(buf, count, stored);
    set_word(inst, 2, count + 1);
  } else {
    // Keep the newest n - 2 samples in cells 0 to n - 3, then x in cell n - 2.
    std::memmove(buf->data, buf->data + (count - (n - 2)) * cell_bytes, (n - 2) * cell_bytes);
    store_cell(buf, n - 2, stored);
    set_word(inst, 2, n - 1);
  }
  flex_mem_touched(buf);
}

const fb_type_desc mov_avg_desc =
    make_desc(code_mov_avg, fb_mov_avg_exec, fb_mov_avg_create, fb_mov_avg_count, fb_mov_avg_alloc);
}  // namespace

void fb_mov_avg_register() { fb_register_type(&mov_avg_desc); }
