// The in-process runtime of tests and benchmarks: the rig's own two block types (a cycle meter
// and a crossing writer), the program it builds for them, its start and stop of the engine,
// the socket layer, the project storage and the tuning port, and its raw tool connection.
#include "tools/runtime_rig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/exsys.h"
#include "engine/loader.h"
#include "engine/module.h"
#include "engine/registry.h"
#include "engine/system_block.h"
#include "host/startup.h"
#include "host/storage.h"
#include "host/tuning.h"
#include "host/tuning_port.h"
#include "platform/log.h"
#include "platform/sock.h"
#include "platform/sysinfo.h"
#include "platform/thread.h"
#include "tools/image_builder.h"
#include "tools/tuning_client.h"

namespace rig {
namespace {

using steady = std::chrono::steady_clock;

// ---- the meter and the writer -----------------------------------------------------------------

constexpr size_t meter_capacity = 1u << 21;
std::vector<int64_t> meter_times(meter_capacity);  // run times in us, written by the meter only
// Number of valid entries in meter_times. It is stored with release after an entry is written and
// loaded with acquire by the reader, so entries below the count are complete.
std::atomic<size_t> meter_count{0};
std::atomic<bool> meter_restart{false};
std::atomic<bool> writer_on{false};

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(steady::now().time_since_epoch()).count();
}

struct plain_inst {
  fb_instance hdr;
};
fb_pool meter_pool{meter_code, sizeof(plain_inst), 1, 0};
fb_pool writer_pool{writer_code, sizeof(plain_inst), 1, 0};

// Output 1 is a constant 1: it runs the sine generators.
void meter_exec(fb_instance* inst, uint32_t) {
  fb_write_int(inst, 1, 1, 0);
  if (meter_restart.exchange(false)) meter_count.store(0, std::memory_order_release);
  const size_t n = meter_count.load(std::memory_order_relaxed);
  // A full buffer ends the recording instead of wrapping: 2097152 entries last about 35 minutes at
  // a 1 ms cycle.
  if (n >= meter_capacity) return;
  meter_times[n] = now_us();
  meter_count.store(n + 1, std::memory_order_release);
}

void writer_exec(fb_instance* inst, uint32_t) {
  static uint32_t value = 0;
  if (!writer_on.load(std::memory_order_relaxed)) return;
  fb_write_int(inst, 1, static_cast<int32_t>(++value), 0);
}

const fb_type_desc meter_desc = {
    meter_code,
    meter_exec,
    [](const uint8_t* r, uint16_t n) { return fb_pool_create(&meter_pool, r, n, 0); },
    [](uint8_t c) { fb_pool_count(&meter_pool, c); },
    [](uint8_t c, uint16_t* i, uint16_t* w, uint16_t* p) { fb_pool_alloc(&meter_pool, c, i, w, p); },
    nullptr,
    nullptr,
    0};
const fb_type_desc writer_desc = {
    writer_code,
    writer_exec,
    [](const uint8_t* r, uint16_t n) { return fb_pool_create(&writer_pool, r, n, 0); },
    [](uint8_t c) { fb_pool_count(&writer_pool, c); },
    [](uint8_t c, uint16_t* i, uint16_t* w, uint16_t* p) { fb_pool_alloc(&writer_pool, c, i, w, p); },
    nullptr,
    nullptr,
    0};

const system_services services = {
    nullptr, log_get_level, nullptr, flash_state_get, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Owns the bytes that sys_image points into, so it must not be resized while the engine runs.
std::vector<uint8_t> image;

}  // namespace

std::vector<uint8_t> build_program(const program_shape& s) {
  constexpr uint16_t id_system = 1, id_task0 = 2, id_task1 = 3, id_meter = 10, id_sink = 12,
                     id_cross_sink = 13, id_writer = 14, id_sines = 100;
  std::vector<imgb::block> blocks;
  if (s.system_block) blocks.push_back(imgb::system_block(id_system, 100));
  blocks.push_back(imgb::task_block(id_task0, s.cycle_ms));
  if (s.crossing_links != 0) {
    imgb::block t1 = imgb::task_block(id_task1, s.cycle_ms);
    t1.task = 1;
    blocks.push_back(t1);
  }
  blocks.push_back({.type = meter_code, .task = 0, .id = id_meter, .period = 0});
  blocks.push_back({.type = 0x15, .task = 0, .id = id_sink, .period = 0});
  std::vector<imgb::link> links;
  std::vector<imgb::param> params;
  uint16_t link_id = 1, param_id = 1;
  for (uint16_t i = 0; i < s.param_blocks; ++i) {
    const uint16_t id = static_cast<uint16_t>(id_sines + i);
    blocks.push_back({.type = 0x08, .task = 0, .id = id, .period = 0});
    links.push_back({.id = link_id++, .src = id_meter, .src_out = 1, .dst = id, .dst_in = 1});
    params.push_back(imgb::param_float(param_id++, id, 1, 10.0f + i));
    params.push_back(imgb::param_uint(param_id++, id, 2, 1000u + i));
    params.push_back(imgb::param_float(param_id++, id, 3, 0.1f * i));
  }
  for (uint16_t k = 0; k < s.traced_links && s.param_blocks != 0; ++k) {
    const uint16_t src = static_cast<uint16_t>(id_sines + k % s.param_blocks);
    links.push_back({.id = link_id++,
                     .src = src,
                     .src_out = 1,
                     .dst = id_sink,
                     .dst_in = static_cast<uint8_t>(1 + k % 250)});
  }
  if (s.crossing_links != 0) {
    blocks.push_back({.type = 0x15, .task = 0, .id = id_cross_sink, .period = 0});
    blocks.push_back({.type = writer_code, .task = 1, .id = id_writer, .period = 0});
    for (uint16_t k = 0; k < s.crossing_links; ++k)
      links.push_back({.id = link_id++,
                       .src = id_writer,
                       .src_out = 1,
                       .dst = id_cross_sink,
                       .dst_in = static_cast<uint8_t>(1 + k % 250)});
  }
  imgb::image img;
  img.blocks(blocks);
  img.links(links);
  img.params(params);
  return img.bytes();
}

// The order matters: the image is copied before sys_image points at it, the rig's two block types
// are registered before loading because the image holds blocks of those codes, and tasks and
// tuning port start only after a successful load.
bool start(const std::vector<uint8_t>& bytes, uint16_t port, const std::string& folder) {
  if (sys_stop_event == nullptr) event_create(&sys_stop_event, 0);
  if (::chdir(folder.c_str()) != 0) return false;
  log_init();
  sock_init_once();
  sysinfo_init();
  flash_mutex_create();
  flash_state_fresh();
  image = bytes;
  sys_image = image.data();
  sys_image_size = static_cast<uint32_t>(image.size());
  fb_register_all_types();
  fb_register_type(&meter_desc);
  fb_register_type(&writer_desc);
  exsys_install_hooks();
  fb_system_set_services(&services);
  if (fb_load_program(sys_image, sys_image_size) != 0) return false;
  sock_start(thread_prio_highest(), 32, 64, 0, 0);
  exsys_start_from_program();
  tuning_port = port;
  tuning_start(0);
  return true;
}

void stop() {
  event_set(&sys_stop_event);
  exsys_stop_tasks();
  sock_stop();
}

// Waits for the meter to take the request in one of its runs. The task holding it must be running,
// because only meter_exec() clears the flag.
void meter_reset() {
  meter_restart.store(true);
  while (meter_restart.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::vector<int64_t> meter_intervals_us() {
  const size_t n = meter_count.load(std::memory_order_acquire);
  std::vector<int64_t> out;
  for (size_t i = 1; i < n; ++i) out.push_back(meter_times[i] - meter_times[i - 1]);
  return out;
}

void writer_enable(bool on) { writer_on.store(on); }

// Early runs count as 0, so they do not offset late ones. With a 1 ms cycle, intervals of 900,
// 1000 and 1200 become 0, 0 and 200: p50 is entry 1, which is 0, and p99 is entry 3 * 99 / 100 =
// 2, which is 200.
lateness lateness_of(const std::vector<int64_t>& intervals, uint32_t cycle_ms) {
  lateness l;
  if (intervals.empty()) return l;
  std::vector<int64_t> late;
  late.reserve(intervals.size());
  for (int64_t v : intervals) late.push_back(std::max<int64_t>(0, v - int64_t(cycle_ms) * 1000));
  std::sort(late.begin(), late.end());
  l.cycles = late.size();
  l.p50 = late[late.size() / 2];
  l.p99 = late[std::min(late.size() - 1, late.size() * 99 / 100)];
  l.max = late.back();
  return l;
}

// ---- the tool -----------------------------------------------------------------------------------

tool::~tool() { close(); }

bool tool::connect(uint16_t port, uint32_t limit_ms) {
  const auto end = steady::now() + std::chrono::milliseconds(limit_ms);
  while (steady::now() < end) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    // Set before connecting, because the receive buffer bounds the window TCP offers when the
    // connection is set up.
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    close();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool tool::send_frame(uint8_t code, uint8_t tag, const std::vector<uint8_t>& payload) {
  const std::vector<uint8_t> f = mvtune::make_frame(code, tag, payload);
  return fd_ >= 0 && ::send(fd_, f.data(), f.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(f.size());
}

bool tool::drain() {
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    rx_.insert(rx_.end(), buf, buf + n);
  }
}

// Walks the frames by their length byte, which counts what follows it: a length of 3 moves on by 5
// bytes. Frames before the wanted one are dropped, those after it stay in rx_ for the next call,
// and an incomplete one waits for more bytes.
bool tool::wait_frame(uint8_t code, uint32_t limit_ms) {
  const auto end = steady::now() + std::chrono::milliseconds(limit_ms);
  while (steady::now() < end && fd_ >= 0) {
    if (!drain()) return false;
    size_t at = 0;
    while (at + 2 <= rx_.size() && at + 2 + rx_[at + 1] <= rx_.size()) {
      const bool hit = rx_[at] == tuning_start_byte && rx_[at + 1] >= 1 && rx_[at + 2] == code;
      at += 2 + rx_[at + 1];
      if (hit) {
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<ptrdiff_t>(at));
        return true;
      }
    }
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<ptrdiff_t>(at));
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, 20);
  }
  return false;
}

// Resetting fd_ lets the destructor follow an explicit close(), and clearing rx_ keeps old bytes
// out of the next connection.
void tool::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  rx_.clear();
}

}  // namespace rig
