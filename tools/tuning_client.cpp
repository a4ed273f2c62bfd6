// The tuning protocol's client: frames to the runtime and back on the socket layer, one request
// and its reply at a time, downloads and uploads in blocks, and the trace notifications kept
// until the caller takes them.
#include "tools/tuning_client.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "host/tuning.h"
#include "platform/bytes.h"
#include "platform/log.h"
#include "platform/sock.h"
#include "platform/thread.h"
#include "platform/time.h"

namespace mvtune {

namespace {

constexpr uint8_t start_byte = tuning_start_byte;
// Keeps a block within the one-byte frame length: the first block carries 2 + 4 + 4 + 1 header
// bytes plus 240 of data, 251 in all, and the code and tag make it 253.
constexpr uint32_t download_block = 240;

bool is_notification(uint8_t code) {
  return code == tuning_rp_trace_value || code == tuning_rp_trace_block || code == tuning_rp_paused;
}

void layer_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!sys_stop_event) event_create(&sys_stop_event, 0);
    log_init();
    // No line of the socket layer reaches the console of a tool: the client says its own faults.
    log_set_destination(empty_string(), 0, nullptr);
    log_set_level(0);
    sock_init_once();
    sock_start(thread_prio_normal(), 64, 64, 0, 0);
  });
}

uint16_t rd16(const bytes& b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }
uint32_t rd32(const bytes& b, size_t at) {
  return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) |
         (uint32_t(b[at + 3]) << 24);
}
void put16(bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void put32(bytes& b, uint32_t v) {
  put16(b, uint16_t(v));
  put16(b, uint16_t(v >> 16));
}
// A payload that begins with a block or link id (or another 16-bit value).
bytes with16(uint16_t v) {
  bytes b;
  put16(b, v);
  return b;
}
void put_value(bytes& b, value v) {
  b.push_back(v.type);
  put32(b, v.bits);
}
value get_value(const bytes& b, size_t at) { return value{b[at], rd32(b, at + 1)}; }

int failure_of(const frame& f) {
  if (f.code == tuning_rp_failed && f.payload.size() == 1) return f.payload[0] ? f.payload[0] : tc_bad_reply;
  return tc_bad_reply;
}

}  // namespace

struct client::state {
  std::mutex m;
  std::condition_variable cv;
  std::deque<uint8_t> rx;
  std::vector<notification> notes;
  bool connected = false;
  uint32_t drops = 0;
  sock_connection* conn = nullptr;
  uint8_t tag = 0;

  static void callback(sock_connection* c, sock_event* ev) {
    auto* self = static_cast<state*>(c->descriptor.ctx);
    if (ev->code == SOCK_EV_CONNECTED) {
      std::lock_guard<std::mutex> g(self->m);
      self->connected = true;
      self->cv.notify_all();
    } else if (ev->code == SOCK_EV_DISCONNECTED) {
      std::lock_guard<std::mutex> g(self->m);
      self->connected = false;
      self->drops++;
      self->cv.notify_all();
    } else if (ev->code == SOCK_EV_DATA) {
      uint8_t buf[2048];
      for (;;) {
        uint32_t len = sizeof buf;
        const int32_t n = sock_recv(c, buf, &len, 0);
        if (n <= 0 || uint32_t(n) > sizeof buf) break;
        std::lock_guard<std::mutex> g(self->m);
        self->rx.insert(self->rx.end(), buf, buf + n);
        self->cv.notify_all();
      }
    }
  }
};

client::client() : s_(new state) {}

client::~client() {
  close();
  delete s_;
}

bool client::connect(const std::string& address, uint16_t port, uint32_t wait_ms) {
  close();
  layer_once();
  sock_descriptor d;
  if (!sock_descriptor_init(SOCK_AF_INET, SOCK_KIND_CLIENT, SOCK_ROLE_CLIENT, port, nullptr, address.c_str(),
                            0, &state::callback, s_, &d))
    return false;
  {
    std::lock_guard<std::mutex> g(s_->m);
    s_->rx.clear();
    s_->notes.clear();
    s_->connected = false;
    s_->drops = 0;
  }
  s_->conn = sock_open(&d, nullptr);
  if (!s_->conn) return false;
  std::unique_lock<std::mutex> l(s_->m);
  return s_->cv.wait_for(l, std::chrono::milliseconds(wait_ms), [&] { return s_->connected; });
}

void client::close() {
  if (s_->conn) {
    sock_close(s_->conn);
    s_->conn = nullptr;
  }
  std::lock_guard<std::mutex> g(s_->m);
  s_->connected = false;
}

bool client::connected() const {
  std::lock_guard<std::mutex> g(s_->m);
  return s_->connected;
}

bool client::dropped() const {
  std::lock_guard<std::mutex> g(s_->m);
  return s_->drops > 0;
}

bool client::wait_disconnected(uint32_t wait_ms) {
  std::unique_lock<std::mutex> l(s_->m);
  return s_->cv.wait_for(l, std::chrono::milliseconds(wait_ms),
                         [&] { return s_->drops > 0 || !s_->connected; });
}

bool client::send_raw(const bytes& data) {
  if (!s_->conn) return false;
  uint32_t sent = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (sent < data.size()) {
    const int32_t n = sock_send(s_->conn, data.data() + sent, uint32_t(data.size() - sent), 0);
    if (n > 0) {
      sent += uint32_t(n);
      continue;
    }
    if (!connected() || std::chrono::steady_clock::now() > end) return false;
    thread_sleep(1);
  }
  return true;
}

bool client::send_frame(uint8_t code, uint8_t tag, const bytes& payload) {
  return send_raw(make_frame(code, tag, payload));
}

std::optional<frame> client::next_frame(uint32_t wait_ms) {
  std::unique_lock<std::mutex> l(s_->m);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    while (!s_->rx.empty() && s_->rx.front() != start_byte) s_->rx.pop_front();  // resynchronise
    if (s_->rx.size() >= 2) {
      const size_t len = size_t(s_->rx[1]) + 2;
      if (s_->rx.size() >= len) {
        frame f;
        if (len >= 4) {
          f.code = s_->rx[2];
          f.tag = s_->rx[3];
          f.payload.assign(s_->rx.begin() + 4, s_->rx.begin() + long(len));
        }
        s_->rx.erase(s_->rx.begin(), s_->rx.begin() + long(len));
        return f;
      }
    }
    if (s_->cv.wait_until(l, end) == std::cv_status::timeout) {
      // one last look at what came with the time-out
      if (s_->rx.size() >= 2 && s_->rx.front() == start_byte && s_->rx.size() >= size_t(s_->rx[1]) + 2)
        continue;
      return std::nullopt;
    }
  }
}

namespace {
std::optional<notification> decode_notification(const frame& f) {
  notification n;
  n.code = f.code;
  n.tag = f.tag;
  if (f.code == tuning_rp_trace_value && f.payload.size() == 10) {
    n.id = rd16(f.payload, 0);
    n.forced = f.payload[2];
    n.seen = cell{f.payload[3], rd16(f.payload, 4), rd32(f.payload, 6)};
    return n;
  }
  if ((f.code == tuning_rp_trace_block || f.code == tuning_rp_paused) && f.payload.size() == 2) {
    n.id = rd16(f.payload, 0);
    return n;
  }
  return std::nullopt;
}
}  // namespace

std::optional<frame> client::reply(uint8_t tag, uint32_t wait_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const uint32_t left =
        now >= end ? 0 : uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count());
    auto f = next_frame(left);
    if (!f) return std::nullopt;
    if (is_notification(f->code)) {
      if (auto n = decode_notification(*f)) {
        std::lock_guard<std::mutex> g(s_->m);
        s_->notes.push_back(*n);
      }
      continue;
    }
    if (f->tag == tag) return f;
  }
}

std::vector<notification> client::notifications(uint32_t wait_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const uint32_t left =
        now >= end ? 0 : uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count());
    auto f = next_frame(left);
    if (!f) break;
    if (auto n = decode_notification(*f)) {
      std::lock_guard<std::mutex> g(s_->m);
      s_->notes.push_back(*n);
    }
  }
  std::lock_guard<std::mutex> g(s_->m);
  auto out = std::move(s_->notes);
  s_->notes.clear();
  return out;
}

uint8_t client::next_tag() {
  s_->tag = uint8_t(s_->tag + 1);
  if (s_->tag == 0) s_->tag = 1;
  return s_->tag;
}

int client::request(uint8_t code, const bytes& payload, frame* out) {
  const uint8_t tag = next_tag();
  if (!send_frame(code, tag, payload)) return tc_no_answer;
  auto f = reply(tag, timeout_ms);
  if (!f) return tc_no_answer;
  *out = std::move(*f);
  return 0;
}

int client::query(uint8_t code, const bytes& payload, uint8_t reply_code, size_t size, frame* out) {
  if (int r = request(code, payload, out)) return r;
  return out->code == reply_code && out->payload.size() == size ? 0 : failure_of(*out);
}

int client::simple(uint8_t code, const bytes& payload) {
  frame f;
  if (int r = request(code, payload, &f)) return r;
  if (f.code == tuning_rp_done && f.payload.size() == 1 && f.payload[0] == 0) return 0;
  return failure_of(f);
}

int client::status(runtime_status* out) {
  frame f;
  if (int r = query(tuning_rq_status, {}, tuning_rp_status, 11, &f)) return r;
  if (out) *out = runtime_status{rd32(f.payload, 0), rd32(f.payload, 4), f.payload[8], rd16(f.payload, 9)};
  return 0;
}

int client::target(target_info* out) {
  frame f;
  if (int r = request(tuning_rq_target, {}, &f)) return r;
  if (f.code != tuning_rp_target || f.payload.size() < 7 || f.payload.size() < size_t(7) + f.payload[6])
    return failure_of(f);
  if (out) {
    out->number = rd32(f.payload, 0);
    out->version = rd16(f.payload, 4);
    out->identifier.assign(f.payload.begin() + 7, f.payload.begin() + 7 + f.payload[6]);
  }
  return 0;
}

int client::program_info(bytes* out) {
  frame f;
  if (int r = request(tuning_rq_program_info, {}, &f)) return r;
  if (f.code != tuning_rp_program_info || f.payload.size() < 4 ||
      f.payload.size() != size_t(4) + rd32(f.payload, 0))
    return failure_of(f);
  if (out) out->assign(f.payload.begin() + 4, f.payload.end());
  return 0;
}

int client::trace_mode(uint8_t* out) {
  frame f;
  if (int r = query(tuning_rq_trace_mode, {}, tuning_rp_trace_mode, 1, &f)) return r;
  if (out) *out = f.payload[0];
  return 0;
}

int client::download(uint16_t area, const bytes& image,
                     const std::function<void(uint32_t, uint32_t)>& progress) {
  const uint32_t total = uint32_t(image.size());
  uint32_t at = 0;
  bool first = true;
  for (;;) {
    const uint32_t n = std::min(download_block, total - at);
    const bool more = at + n < total;
    bytes p;
    if (first) {
      put16(p, area);
      put32(p, total);
    } else {
      put16(p, 0);
    }
    put32(p, n);
    p.push_back(more ? 1 : 0);
    p.insert(p.end(), image.begin() + at, image.begin() + at + n);
    frame f;
    if (int r = request(first ? tuning_rq_download_first : tuning_rq_download_next, p, &f)) return r;
    at += n;
    first = false;
    if (progress) progress(at, total);
    if (more) {
      if (f.code != tuning_rp_continue) return failure_of(f);
      continue;
    }
    if (f.code == tuning_rp_done && f.payload.size() == 1 && f.payload[0] == 0) return 0;
    return failure_of(f);
  }
}

int client::upload(uint16_t area, bytes* out, const std::function<void(uint32_t, uint32_t)>& progress) {
  bytes p;
  put16(p, area);
  frame f;
  if (int r = request(tuning_rq_upload_first, p, &f)) return r;
  if (f.code != tuning_rp_upload_first || f.payload.size() < 11) return failure_of(f);
  const uint32_t total = rd32(f.payload, 2);
  uint32_t n = rd32(f.payload, 6);
  bool more = f.payload[10] != 0;
  if (f.payload.size() != size_t(11) + n) return tc_bad_reply;
  bytes image(f.payload.begin() + 11, f.payload.end());
  if (progress) progress(uint32_t(image.size()), total);
  while (more) {
    if (int r = request(tuning_rq_upload_next, {}, &f)) return r;
    if (f.code != tuning_rp_upload_next || f.payload.size() < 7) return failure_of(f);
    n = rd32(f.payload, 2);
    more = f.payload[6] != 0;
    if (f.payload.size() != size_t(7) + n || image.size() + n > total) return tc_bad_reply;
    image.insert(image.end(), f.payload.begin() + 7, f.payload.end());
    if (progress) progress(uint32_t(image.size()), total);
  }
  if (image.size() != total) return tc_bad_reply;
  if (out) *out = std::move(image);
  return 0;
}

int client::restart() { return simple(tuning_rq_restart, {}); }
int client::confirm() { return simple(tuning_rq_select, {0}); }
int client::revert() { return simple(tuning_rq_select, {1}); }
int client::trace_realtime() { return simple(tuning_rq_trace_realtime, {}); }
int client::trace_off() { return simple(tuning_rq_trace_off, {}); }
int client::trace_by_time(uint32_t step_ms) {
  bytes p;
  put32(p, step_ms);
  return simple(tuning_rq_trace_by_time, p);
}
int client::trace_by_tag(uint32_t arg) {
  bytes p;
  put32(p, arg);
  return simple(tuning_rq_trace_by_tag, p);
}
int client::trace_next() { return simple(tuning_rq_trace_next, {}); }

int client::trace_break(uint16_t block_id) {
  const uint8_t tag = next_tag();
  if (!send_frame(tuning_rq_break, tag, with16(block_id))) return tc_no_answer;
  // Success has no answer of its own; a refusal comes at once.
  auto f = reply(tag, 300);
  return f ? failure_of(*f) : 0;
}

int client::trace_run_to(uint16_t block_id) { return simple(tuning_rq_run_to, with16(block_id)); }

int client::force(uint16_t link_id, value v) {
  bytes p = with16(link_id);
  put_value(p, v);
  return simple(tuning_rq_force, p);
}

int client::release(uint16_t link_id) { return simple(tuning_rq_release, with16(link_id)); }

int client::read_forced(uint16_t link_id, value* v, uint8_t* forced) {
  frame f;
  if (int r = query(tuning_rq_read_forced, with16(link_id), tuning_rp_forced, 8, &f)) return r;
  if (v) *v = get_value(f.payload, 2);
  if (forced) *forced = f.payload[7];
  return 0;
}

int client::set_options(uint16_t link_id, uint8_t options, uint16_t mask) {
  bytes p = with16(link_id);
  p.push_back(options);
  put16(p, mask);
  return simple(tuning_rq_set_options, p);
}

int client::read_options(uint16_t link_id, uint8_t* options, uint16_t* mask) {
  frame f;
  if (int r = query(tuning_rq_read_options, with16(link_id), tuning_rp_link_options, 5, &f)) return r;
  if (options) *options = f.payload[2];
  if (mask) *mask = rd16(f.payload, 3);
  return 0;
}

int client::read_param(uint16_t block_id, uint8_t no, value* v) {
  bytes p = with16(block_id);
  p.push_back(no);
  frame f;
  if (int r = query(tuning_rq_read_param, p, tuning_rp_param, 8, &f)) return r;
  if (v) *v = get_value(f.payload, 3);
  return 0;
}

int client::write_param(uint16_t block_id, uint8_t no, value v) {
  bytes p = with16(block_id);
  p.push_back(no);
  put_value(p, v);
  return simple(tuning_rq_write_param, p);
}

bytes make_frame(uint8_t code, uint8_t tag, const bytes& payload) {
  bytes f{start_byte, uint8_t(payload.size() + 2), code, tag};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

std::string value_text(uint8_t type, uint32_t bits) {
  char buf[64];
  switch (type) {
    case 0: return bits ? "bool 1" : "bool 0";
    case 1: {
      float x = 0;
      std::memcpy(&x, &bits, 4);
      std::snprintf(buf, sizeof buf, "float %g", double(x));
      return buf;
    }
    case 2: std::snprintf(buf, sizeof buf, "int %d", int32_t(bits)); return buf;
    case 3: std::snprintf(buf, sizeof buf, "uint %u", bits); return buf;
    default: std::snprintf(buf, sizeof buf, "type%u 0x%08x", unsigned(type), bits); return buf;
  }
}

bool parse_value(const std::string& type, const std::string& text, value* out) {
  char* end = nullptr;
  errno = 0;
  if (type == "float") {
    const float x = std::strtof(text.c_str(), &end);
    if (end == text.c_str() || *end) return false;
    out->type = 1;
    std::memcpy(&out->bits, &x, 4);
    return true;
  }
  const bool is_int = type == "int";
  const long long v = std::strtoll(text.c_str(), &end, 0);
  if (end == text.c_str() || *end || errno) return false;
  if (type == "bool") {
    if (v != 0 && v != 1) return false;
    *out = value{0, uint32_t(v)};
  } else if (is_int) {
    if (v < INT32_MIN || v > INT32_MAX) return false;
    *out = value{2, uint32_t(int32_t(v))};
  } else if (type == "uint" || type == "any") {
    if (v < 0 || v > int64_t(UINT32_MAX)) return false;
    *out = value{uint8_t(type == "uint" ? 3 : 4), uint32_t(v)};
  } else {
    return false;
  }
  return true;
}

std::string notification_text(const notification& n) {
  char buf[160];
  if (n.code == tuning_rp_trace_value) {
    std::snprintf(buf, sizeof buf, "link %u%s = %s quality 0x%x", unsigned(n.id), n.forced ? " (forced)" : "",
                  value_text(n.seen.type, n.seen.bits).c_str(), unsigned(n.seen.quality));
  } else if (n.code == tuning_rp_trace_block) {
    std::snprintf(buf, sizeof buf, "block %u runs", unsigned(n.id));
  } else {
    std::snprintf(buf, sizeof buf, "paused at block %u (tag %u)", unsigned(n.id), unsigned(n.tag));
  }
  return buf;
}

}  // namespace mvtune
