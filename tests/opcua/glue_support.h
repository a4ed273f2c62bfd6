// Support of the OPC UA glue tests: the socket layer started for one test process, a free
// loopback port, a project image loaded with the real loader and every type registered, and a
// node script's JSON lines read until one that matches.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/instance.h"
#include "engine/link.h"
#include "engine/loader.h"
#include "engine/registry.h"
#include "platform/log.h"
#include "platform/queue.h"
#include "platform/sock.h"
#include "platform/thread.h"
#include "test_ports.h"
#include "tests/opcua/ua_test_net.h"
#include "tools/image_builder.h"

namespace gluetest {

// A loopback port below the ephemeral range, so that no outgoing connection takes it while a
// peer or a restarted peer is about to bind it; held for the rest of the test process, so that
// no other test picks it before the peer has bound it or while the peer restarts on it.
inline uint16_t free_port() { return testports::hold(); }

using uatest::patience_ms;
using uatest::peer_start_ms;

// The socket layer for one test (each test runs in its own process: the stop event is set once).
struct socket_layer {
  socket_layer() {
    if (!sys_stop_event) event_create(&sys_stop_event, 0);
    if (event_poll(&sys_stop_event)) ADD_FAILURE() << "run one socket-layer test per process";
    log_init();
    sock_init_once();
    started = sock_start(thread_prio_highest(), 32, 64, 0, 0);
  }
  ~socket_layer() {
    event_set(&sys_stop_event);
    sock_close_all();
    sock_stop();
    queue_wait_finishers();
  }
  int started = 0;
};

// Registers every block type and loads the image; false when it does not load.
inline bool load(const imgb::image& img) {
  static bool registered = false;
  if (!registered) {
    fb_types_clear();
    fb_register_all_types();
    registered = true;
  }
  static std::vector<uint8_t> bytes;  // the loaded program keeps pointers into its image
  std::string error;
  if (!img.build(bytes, error)) return false;
  return fb_load_program(bytes.data(), static_cast<uint32_t>(bytes.size())) == 0;
}

inline fb_instance* block(uint16_t id) { return fb_find_instance(id, nullptr); }

// The link from src output to dst input.
inline fb_link* link_of(uint16_t src, uint8_t out, uint16_t dst, uint8_t in) {
  fb_instance* s = block(src);
  if (!s) return nullptr;
  for (fb_iter it = fb_out_links_begin(s); !fb_out_links_end(&it); it = fb_out_links_next(&it)) {
    fb_link* l = fb_iter_link(it);
    if (l->cfg.src_out == out && l->cfg.dst_block == dst && l->cfg.dst_in == in) return l;
  }
  return nullptr;
}

inline value_cell cell(uint8_t type, uint16_t q, uint32_t v) {
  value_cell c{};
  c.type = type;
  c.quality = q;
  c.value = v;
  return c;
}

// Reads lines until one contains every piece; false (with what was seen) on time-out.
inline bool wait_line(uatest::NodeScript& s, const std::vector<std::string>& pieces, int timeout_ms,
                      std::string* seen = nullptr) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string line;
  while (std::chrono::steady_clock::now() < deadline) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count());
    if (!s.line(line, left > 0 ? left : 1)) break;
    if (seen) *seen += line + "\n";
    bool all = true;
    for (const std::string& p : pieces) all = all && line.find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}

// Polls cond every 20 ms, running step first, until it holds or ms pass.
inline bool eventually(const std::function<void()>& step, const std::function<bool()>& cond, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    step();
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace gluetest
