// The tuning protocol (tuning.h): the length rule of every request code, the one
// download/upload transfer, the dispatch of each request to its hook, the heartbeat, and the
// builders of replies and notifications, including the engine's senders.
#include "host/tuning.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "engine/exsys.h"
#include "engine/registry.h"
#include "engine/system_block.h"
#include "host/storage.h"
#include "platform/bytes.h"
#include "platform/log.h"
#include "platform/thread.h"
#include "platform/time.h"

namespace {

// Hooks may be null. Requests test the one they need before calling it and answer with a status of
// their own when it is missing.
tuning_hooks hooks{};

// The one transfer of the process. Only the socket event thread touches it.
enum class transfer_kind : uint8_t { none, download, upload };
// For a download, offset counts the bytes received so far. For an upload, it is the start of the
// block sent last and chunk is that block's length, so the next request can step past it. offset
// never exceeds total, which keeps total - offset from wrapping.
struct transfer_state {
  transfer_kind kind = transfer_kind::none;
  uint32_t total = 0;
  uint32_t offset = 0;
  uint16_t chunk = 0;
  uint16_t area = 0;
  std::unique_ptr<uint8_t[]> buffer;
};
transfer_state transfer;

std::atomic<uint8_t> heartbeat_count{0};
std::atomic<uint32_t> last_request_ms{0};  // clock_ms of the tool's last request (or connect)
std::atomic<uint8_t> connected{0};
os_timer* heartbeat_timer = nullptr;  // socket event thread only

// The client is closed when the count exceeds this, so on the 11th tick without a frame. With the
// default timing, ticks come at 10 ms, 1010 ms and so on, which puts the 11th about 10 seconds
// after the start.
constexpr uint8_t heartbeat_limit = 10;
std::atomic<uint32_t> heartbeat_first_ms{10};
std::atomic<uint32_t> heartbeat_period_ms{1000};

// A frame under construction on the stack: start byte, N, code, tag, payload.
struct frame_out {
  // The append methods do not check the capacity. Callers with variable data limit it beforehand,
  // as the target and program info replies do.
  uint8_t bytes[tuning_max_frame];
  uint32_t len = 4;

  frame_out(uint8_t code, uint8_t tag) {
    bytes[0] = tuning_start_byte;
    bytes[1] = 2;
    bytes[2] = code;
    bytes[3] = tag;
  }
  void u8(uint8_t v) { bytes[len++] = v; }
  void u16(uint16_t v) {
    u8(uint8_t(v));
    u8(uint8_t(v >> 8));
  }
  void u32(uint32_t v) {
    u16(uint16_t(v));
    u16(uint16_t(v >> 16));
  }
  void data(const uint8_t* p, uint32_t n) {
    if (n) std::memcpy(bytes + len, p, n);
    len += n;
  }
  void value(const stored_value* v) {
    uint8_t b[stored_value_bytes];
    stored_value zero{0, 0};
    stored_value_encode(v ? v : &zero, b);
    data(b, stored_value_bytes);
  }
  uint8_t send(uint8_t flag = 0) {
    bytes[1] = uint8_t(len - 2);
    return tuning_send(uint16_t(len), bytes, flag);
  }
};

void drop_transfer() {
  transfer.buffer.reset();
  transfer.kind = transfer_kind::none;
  transfer.total = 0;
  transfer.offset = 0;
  transfer.chunk = 0;
  transfer.area = 0;
}

// Whole-frame length rule of a request: exact, or at least min.
struct length_rule {
  uint8_t code;
  uint16_t length;
  bool at_least;
};
// Lengths cover the whole frame, including the start byte and N: trace by time is 4 header bytes
// plus a 32-bit argument, hence 8. A new request needs an entry here as well as a case in handle,
// otherwise it is answered as an unknown code.
constexpr length_rule length_rules[] = {
    {tuning_rq_download_first, 17, true}, {tuning_rq_upload_first, 6, false},
    {tuning_rq_download_next, 12, true},  {tuning_rq_upload_next, 4, false},
    {tuning_rq_restart, 4, false},        {tuning_rq_trace_realtime, 4, false},
    {tuning_rq_trace_off, 4, false},      {tuning_rq_trace_by_time, 8, false},
    {tuning_rq_trace_by_tag, 8, false},   {tuning_rq_trace_next, 4, false},
    {tuning_rq_set_options, 9, false},    {tuning_rq_force, 11, false},
    {tuning_rq_release, 6, false},        {tuning_rq_target, 4, false},
    {tuning_rq_read_param, 7, false},     {tuning_rq_write_param, 12, false},
    {tuning_rq_trace_mode, 4, false},     {tuning_rq_select, 5, false},
    {tuning_rq_program_info, 4, false},   {tuning_rq_status, 4, false},
    {tuning_rq_read_options, 6, false},   {tuning_rq_read_forced, 6, false},
    {tuning_rq_break, 6, false},          {tuning_rq_run_to, 6, false},
};

const length_rule* rule_of(uint8_t code) {
  for (const auto& r : length_rules)
    if (r.code == code) return &r;
  return nullptr;
}

// Result of one request: a status to answer with reply 6/7 (answer true), a status that needs
// no answer (the reply went out already, or the engine answers later), or a critical error.
struct outcome {
  int32_t status = 0;
  bool answer = false;     // send reply 7 (status 0) or reply 6 (status > 0)
  bool from_hook = false;  // a negative status came from a hook
  bool finish = false;     // a download's last block has arrived
};
outcome last_block() { return {0, false, false, true}; }
outcome answered(int32_t s) { return {s, true, false}; }
outcome silent(int32_t s = 0) { return {s, false, false}; }
// A hook's status for a request that is answered only on failure.
outcome fail_only(int32_t s) {
  if (s < 0) return {s, true, true};
  return s == 0 ? silent() : answered(s);
}
// A hook's status for a request that is always answered.
outcome from_hook(int32_t s) {
  if (s < 0) return {s, true, true};
  return answered(s);
}

outcome download_first(uint8_t tag, bytes_reader& r, uint32_t frame_len) {
  if (!hooks.write_area || !hooks.max_write_size) return answered(tuning_st_no_storage);
  uint16_t area = 0;
  uint32_t total = 0, n = 0;
  uint8_t more = 0;
  r.u16(area);
  r.u32(total);
  r.u32(n);
  r.u8(more);
  if (total > hooks.max_write_size()) return answered(tuning_st_too_large);
  if (area != flash_area_passive && area != flash_area_primary && area != flash_area_secondary)
    return answered(tuning_st_bad_download_area);
  if (n > frame_len - 15) return answered(tuning_st_bad_length);
  if (n > total) return answered(tuning_st_bad_block);
  drop_transfer();
  transfer.buffer.reset(new (std::nothrow) uint8_t[total ? total : 1]());
  if (!transfer.buffer) return silent(-3);
  transfer.kind = transfer_kind::download;
  transfer.total = total;
  transfer.area = area;
  const uint8_t* data = nullptr;
  r.view(data, n);
  std::memcpy(transfer.buffer.get(), data, n);
  transfer.offset = n;
  if (more) {
    tuning_send_continue(tag);
    return silent();
  }
  return last_block();
}

outcome download_next(uint8_t tag, bytes_reader& r, uint32_t frame_len) {
  if (!hooks.write_area) return answered(tuning_st_no_storage);
  if (transfer.kind != transfer_kind::download) return answered(tuning_st_bad_block);
  uint16_t unused = 0;
  uint32_t n = 0;
  uint8_t more = 0;
  r.u16(unused);
  r.u32(n);
  r.u8(more);
  if (n > frame_len - 11) return answered(tuning_st_bad_length);
  if (n > transfer.total - transfer.offset) {
    drop_transfer();
    return answered(tuning_st_bad_block);
  }
  const uint8_t* data = nullptr;
  r.view(data, n);
  std::memcpy(transfer.buffer.get() + transfer.offset, data, n);
  transfer.offset += n;
  if (more) {
    tuning_send_continue(tag);
    return silent();
  }
  return last_block();
}

outcome download_finish() {
  if (transfer.offset != transfer.total) {
    drop_transfer();
    return answered(tuning_st_bad_block);
  }
  const uint8_t s = hooks.write_area(transfer.area, transfer.total, transfer.buffer.get());
  drop_transfer();
  return answered(s);
}

void send_upload_block(uint8_t code, uint8_t tag, uint32_t from, uint32_t n, bool more) {
  frame_out f(code, tag);
  f.u16(transfer.area);
  if (code == tuning_rp_upload_first) f.u32(transfer.total);
  f.u32(n);
  f.u8(more ? 1 : 0);
  if (n) f.data(transfer.buffer.get() + from, n);
  f.send();
}

outcome upload_first(uint8_t tag, bytes_reader& r) {
  if (!hooks.read_area) return answered(tuning_st_no_storage);
  drop_transfer();
  uint16_t area = 0;
  r.u16(area);
  if (area < 1 || area > 4) return answered(tuning_st_bad_upload_area);
  transfer.area = area;
  uint32_t size = 0;
  const uint8_t s = hooks.read_area(area, &size, nullptr);
  if (s != 0 || size == 0) {
    drop_transfer();
    return answered(tuning_st_no_image);
  }
  transfer.buffer.reset(new (std::nothrow) uint8_t[size]());
  if (!transfer.buffer) {
    drop_transfer();
    return silent(-3);
  }
  uint32_t got = size;
  if (hooks.read_area(area, &got, transfer.buffer.get()) != 0) {
    drop_transfer();
    return answered(tuning_st_read_failed);
  }
  transfer.kind = transfer_kind::upload;
  transfer.total = got < size ? got : size;
  transfer.offset = 0;
  const uint32_t n = transfer.total < tuning_upload_first_max ? transfer.total : tuning_upload_first_max;
  transfer.chunk = uint16_t(n);
  const bool more = transfer.total > n;
  send_upload_block(tuning_rp_upload_first, tag, 0, n, more);
  if (!more) drop_transfer();
  return silent();
}

outcome upload_next(uint8_t tag) {
  if (!hooks.read_area) return answered(tuning_st_no_storage);
  if (transfer.kind != transfer_kind::upload) {
    // Nothing to upload: an empty last block.
    frame_out f(tuning_rp_upload_next, tag);
    f.u16(0);
    f.u32(0);
    f.u8(0);
    f.send();
    return silent();
  }
  const uint64_t next = uint64_t(transfer.offset) + transfer.chunk;
  transfer.offset = next < transfer.total ? uint32_t(next) : transfer.total;
  const uint32_t remaining = transfer.total - transfer.offset;
  const uint32_t n = remaining < tuning_upload_next_max ? remaining : tuning_upload_next_max;
  transfer.chunk = uint16_t(n);
  const bool more = remaining > n;
  send_upload_block(tuning_rp_upload_next, tag, transfer.offset, n, more);
  if (!more) drop_transfer();
  return silent();
}

outcome trace(uint8_t tag, uint32_t op, uint32_t arg, bool fail_only_answer) {
  if (!hooks.trace_control) return answered(tuning_st_no_trace);
  const int32_t s = hooks.trace_control(tag, op, arg);
  return fail_only_answer ? fail_only(s) : from_hook(s);
}

void send_status_reply(uint8_t tag) {
  frame_out f(tuning_rp_status, tag);
  uint32_t seconds = 0, micro = 0;
  uint8_t state = tuning_state_running;
  uint16_t trial = 0;
  if (tuning_lock.load()) {
    state = tuning_state_tuning_mode;
  } else {
    wall_time w{};
    time_now_us(&w);
    seconds = w.seconds;
    micro = w.microseconds;
    uint32_t flags = 0;
    flash_state_get(&flags);
    if (flags & flash_new_written) {
      state = tuning_state_new_written;
    } else if (flags & (flash_trial_primary | flash_trial_secondary)) {
      state = tuning_state_on_trial;
      trial = trial_seconds_left.load();
    }
  }
  f.u32(seconds);
  f.u32(micro);
  f.u8(state);
  f.u16(trial);
  f.send();
}

void send_target_reply(uint8_t tag) {
  const char* id = nullptr;
  uint32_t number = 0;
  uint16_t version = 0;
  fb_get_target(&id, &number, &version);
  size_t l = id ? std::strlen(id) : 0;
  if (l > 200) l = 200;
  frame_out f(tuning_rp_target, tag);
  f.u32(number);
  f.u16(version);
  f.u8(uint8_t(l));
  f.data(reinterpret_cast<const uint8_t*>(id), uint32_t(l));
  f.u8(0);  // the identifier's terminator: N is L + 10
  f.send();
}

outcome program_info(uint8_t tag) {
  if (!hooks.program_info) return answered(tuning_st_no_program_info);
  uint32_t length = 0;
  uint8_t* info = nullptr;
  const uint8_t s = hooks.program_info(&length, &info);
  if (s != 0 || length == 0 || length > tuning_program_info_max || info == nullptr)
    return answered(tuning_st_no_program_info);
  frame_out f(tuning_rp_program_info, tag);
  f.u32(length);
  f.data(info, length);
  f.send();
  return silent();
}

stored_value read_value(bytes_reader& r) {
  const uint8_t* b = nullptr;
  if (!r.view(b, stored_value_bytes)) return stored_value{0, 0};
  return stored_value_decode(b);
}

// One complete frame of frame_len bytes (N >= 2).
outcome handle(const uint8_t* frame, uint32_t frame_len) {
  const uint8_t code = frame[2];
  const uint8_t tag = frame[3];
  const length_rule* rule = rule_of(code);
  if (!rule) return answered(tuning_st_unknown_code);
  if (rule->at_least ? frame_len < rule->length : frame_len != rule->length)
    return answered(tuning_st_bad_length);
  bytes_reader r(frame + 4, frame_len - 4);
  const stored_value none{0, 0};
  uint16_t id = 0;
  uint32_t arg = 0;
  switch (code) {
    case tuning_rq_download_first: {
      outcome o = download_first(tag, r, frame_len);
      return o.finish ? download_finish() : o;
    }
    case tuning_rq_download_next: {
      outcome o = download_next(tag, r, frame_len);
      return o.finish ? download_finish() : o;
    }
    case tuning_rq_upload_first: return upload_first(tag, r);
    case tuning_rq_upload_next: return upload_next(tag);
    case tuning_rq_restart:
      if (!hooks.restart) return answered(tuning_st_no_restart);
      return answered(hooks.restart());
    case tuning_rq_trace_realtime: return trace(tag, 1, 0, false);
    case tuning_rq_trace_off: return trace(tag, 0, 0, false);
    case tuning_rq_trace_by_time: r.u32(arg); return trace(tag, 2, arg, false);
    case tuning_rq_trace_by_tag: r.u32(arg); return trace(tag, 3, arg, false);
    case tuning_rq_trace_next: return trace(tag, 4, 0, false);
    case tuning_rq_break: r.u16(id); return trace(tag, 5, id, true);
    case tuning_rq_run_to: r.u16(id); return trace(tag, 6, id, false);
    case tuning_rq_set_options: {
      if (!hooks.set_prep_con) return answered(tuning_st_no_link_options);
      uint8_t options = 0;
      uint16_t mask = 0;
      r.u16(id);
      r.u8(options);
      r.u16(mask);
      return fail_only(hooks.set_prep_con(tag, id, 1, options, mask));
    }
    case tuning_rq_read_options:
      if (!hooks.set_prep_con) return answered(tuning_st_no_read_options);
      r.u16(id);
      return fail_only(hooks.set_prep_con(tag, id, 0, 0, 0));
    case tuning_rq_force: {
      if (!hooks.ctrl_forced_con) return answered(tuning_st_no_forced);
      r.u16(id);
      const stored_value v = read_value(r);
      return fail_only(hooks.ctrl_forced_con(tag, id, 1, &v));
    }
    case tuning_rq_release:
      if (!hooks.ctrl_forced_con) return answered(tuning_st_no_forced);
      r.u16(id);
      return fail_only(hooks.ctrl_forced_con(tag, id, 2, &none));
    case tuning_rq_read_forced:
      if (!hooks.ctrl_forced_con) return answered(tuning_st_no_forced);
      r.u16(id);
      return fail_only(hooks.ctrl_forced_con(tag, id, 0, &none));
    case tuning_rq_read_param: {
      if (!hooks.ctrl_tag_param) return answered(tuning_st_no_param_read);
      uint8_t no = 0;
      r.u16(id);
      r.u8(no);
      return fail_only(hooks.ctrl_tag_param(tag, id, no, 0, &none));
    }
    case tuning_rq_write_param: {
      if (!hooks.ctrl_tag_param) return answered(tuning_st_no_param_write);
      uint8_t no = 0;
      r.u16(id);
      r.u8(no);
      const stored_value v = read_value(r);
      return fail_only(hooks.ctrl_tag_param(tag, id, no, 1, &v));
    }
    case tuning_rq_trace_mode: {
      if (!hooks.trace_mode) return answered(tuning_st_no_trace_mode);
      frame_out f(tuning_rp_trace_mode, tag);
      f.u8(hooks.trace_mode());
      f.send();
      return silent();
    }
    case tuning_rq_select: {
      if (!hooks.config_select) return answered(tuning_st_no_select);
      uint8_t op = 0;
      r.u8(op);
      return answered(hooks.config_select(op));
    }
    case tuning_rq_program_info: return program_info(tag);
    case tuning_rq_status: send_status_reply(tag); return silent();
    case tuning_rq_target: send_target_reply(tag); return silent();
    default: return answered(tuning_st_unknown_code);
  }
}

}  // namespace

void tuning_set_hooks(const tuning_hooks* h) {
  hooks = h ? *h : tuning_hooks{};
  connected = 0;
}

int8_t tuning_process_frames(uint16_t length, const uint8_t* data, uint16_t* consumed) {
  uint32_t pos = 0;
  int32_t last = 0;
  auto done = [&](int32_t result) {
    if (consumed) *consumed = uint16_t(pos);
    return int8_t(result);
  };
  if (!data) length = 0;
  for (;;) {
    if (pos >= length) return done(last);
    const uint32_t left = length - pos;
    if (left < 2) return done(1);
    if (data[pos] != tuning_start_byte) return done(-1);
    const uint32_t frame_len = uint32_t(data[pos + 1]) + 2;
    if (left < frame_len) return done(1);
    if (frame_len < 4) {
      // No code: consumed without an answer, and no sign of a tool (no heartbeat).
      last = 0;
      pos += frame_len;
      continue;
    }
    const uint8_t tag = data[pos + 3];
    const outcome o = handle(data + pos, frame_len);
    pos += frame_len;
    // Only a request is a heartbeat: a frame of an unknown code asks nothing.
    if (o.status != tuning_st_unknown_code) {
      heartbeat_count = 0;
      last_request_ms = clock_ms();
    }
    if (o.status < 0) {
      if (o.from_hook) tuning_send_status(tag, uint8_t(o.status));
      log_printf("Receive critical error: %d\r\n", int(o.status));
      return done(o.status);
    }
    if (o.answer) tuning_send_status(tag, uint8_t(o.status));
    last = o.status;
  }
}

void tuning_client_start() {
  connected = 1;
  heartbeat_count = 0;
  last_request_ms = clock_ms();
  if (!heartbeat_timer) {
    heartbeat_timer = os_timer_create("client_timer", heartbeat_first_ms.load(), heartbeat_period_ms.load(),
                                      nullptr, client_timer);
    if (!heartbeat_timer) log_printf("Error starting Heartbeat Timer\n");
  }
}

void tuning_client_stop() {
  drop_transfer();
  connected = 0;
  if (heartbeat_timer) os_timer_stop(&heartbeat_timer);
  heartbeat_timer = nullptr;
  heartbeat_count = 0;
  if (hooks.trace_control) hooks.trace_control(0, 0, 0);
}

void client_timer(void*) {
  uint8_t c = heartbeat_count.load();
  if (c < 255) heartbeat_count.compare_exchange_strong(c, uint8_t(c + 1));
  if (heartbeat_count.load() > heartbeat_limit && hooks.close_client) hooks.close_client();
}

void tuning_free_transfer() {
  if (transfer.buffer) drop_transfer();
}

void tuning_set_heartbeat_timing(uint32_t first_ms, uint32_t period_ms) {
  heartbeat_first_ms = first_ms;
  heartbeat_period_ms = period_ms;
}

bool tuning_is_connected() { return connected.load() != 0; }
uint8_t tuning_heartbeat_ticks() { return heartbeat_count.load(); }
uint32_t tuning_request_idle_ms() { return clock_elapsed(clock_ms(), last_request_ms.load()); }

uint8_t tuning_send(uint16_t length, const uint8_t* frame, uint8_t flag) {
  if (!hooks.send || !connected.load()) return tuning_not_connected;
  return hooks.send(length, frame, flag);
}

uint8_t tuning_send_continue(uint8_t tag) { return frame_out(tuning_rp_continue, tag).send(); }

uint8_t tuning_send_status(uint8_t tag, uint8_t status) {
  frame_out f(status == 0 ? tuning_rp_done : tuning_rp_failed, tag);
  f.u8(status);
  return f.send();
}

uint8_t tuning_send_trace_value(uint16_t link_id, uint8_t forced, const value_cell* cell, uint8_t flag) {
  frame_out f(tuning_rp_trace_value, 0);
  f.u16(link_id);
  f.u8(forced);
  uint8_t b[value_cell_bytes];
  const value_cell zero{0, 0, 0};
  value_cell_encode(cell ? cell : &zero, b);
  f.data(b, value_cell_bytes);
  return f.send(flag);
}

uint8_t tuning_send_trace_block(uint16_t block_id) {
  frame_out f(tuning_rp_trace_block, 0);
  f.u16(block_id);
  return f.send();
}

uint8_t tuning_send_param(uint8_t tag, uint16_t block_id, uint8_t param_no, const stored_value* value) {
  frame_out f(tuning_rp_param, tag);
  f.u16(block_id);
  f.u8(param_no);
  f.value(value);
  return f.send();
}

uint8_t tuning_send_prep_con(uint8_t tag, uint16_t link_id, uint8_t options, uint16_t mask) {
  frame_out f(tuning_rp_link_options, tag);
  f.u16(link_id);
  f.u8(options);
  f.u16(mask);
  return f.send();
}

uint8_t tuning_send_forced_con(uint8_t tag, uint16_t link_id, const stored_value* value, uint8_t forced) {
  frame_out f(tuning_rp_forced, tag);
  f.u16(link_id);
  f.value(value);
  f.u8(forced);
  return f.send();
}

uint8_t tuning_send_trace_paused(uint8_t tag, uint16_t block_id) {
  frame_out f(tuning_rp_paused, tag);
  f.u16(block_id);
  return f.send();
}

const exsys_tuning_senders* tuning_engine_senders() {
  static const exsys_tuning_senders table{
      tuning_send_status,   tuning_send_trace_value, tuning_send_trace_block,  tuning_send_param,
      tuning_send_prep_con, tuning_send_forced_con,  tuning_send_trace_paused,
  };
  return &table;
}
