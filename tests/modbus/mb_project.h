// Modbus projects for tests and benchmarks: block records of every Modbus type for the image
// builder, and a project that is loaded with the real loader and run with the socket layer,
// the driver (modbus_init) and the ExSys task threads, stopped as the program's stop sequence
// does. The stop event is set once per process, so one such project runs per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/exsys_testing.h"
#include "engine/instance.h"
#include "engine/link.h"
#include "engine/loader.h"
#include "engine/registry.h"
#include "modbus/blocks.h"
#include "modbus/channel.h"
#include "platform/log.h"
#include "platform/queue.h"
#include "platform/sock.h"
#include "tests/test_support.h"
#include "platform/thread.h"
#include "tools/image_builder.h"

namespace mbtest {

using imgb::u16;
using imgb::u8;

// Fields are stored in the order given, so a helper's list must follow the record layout of its
// block type. A helper that passes no period leaves it at 0.
inline imgb::block blk(uint8_t type, uint16_t id, std::vector<imgb::field> data, uint16_t period = 0) {
  imgb::block b;
  b.type = type;
  b.id = id;
  b.period = period;
  b.data = std::move(data);
  return b;
}

inline imgb::block tcp_slave(uint16_t id, uint16_t port, uint8_t udp, uint8_t max_conn, uint16_t timeout) {
  return blk(mb_code_tcp_slave, id, {u16(port), u8(udp), u8(max_conn), u16(timeout)});
}
inline imgb::block tcp_master(uint16_t id, const std::string& host, uint16_t port, uint8_t udp,
                              uint16_t timeout) {
  return blk(mb_code_tcp_master, id, {imgb::text(host), u16(port), u8(udp), u16(timeout)});
}
// baud index 3 = 9600, 8 data bits, parity "none", stop bits "1"
inline imgb::block rtu_channel(uint8_t code, uint16_t id, const std::string& port, uint16_t timeout,
                               uint8_t gap_ms = 0, uint16_t gap = 4, uint8_t baud_index = 3,
                               uint8_t stop_index = 0) {
  return blk(code, id,
             {imgb::text(port), u8(baud_index), u8(8), u8(0), u8(stop_index), u16(timeout), u8(gap_ms),
              u16(gap), u8(0)});
}
inline imgb::block read_regs(uint16_t id, uint8_t unit, bool holding, uint16_t start, uint16_t count,
                             uint8_t limit, uint16_t period) {
  return blk(mb_code_read_regs, id, {u8(unit), u8(holding ? 1 : 0), u16(start), u16(count), u8(limit)},
             period);
}
inline imgb::block read_bits(uint16_t id, uint8_t unit, bool coils, uint16_t start, uint16_t count,
                             uint8_t limit, uint16_t period) {
  return blk(mb_code_read_bits, id, {u8(unit), u8(coils ? 1 : 0), u16(start), u16(count), u8(limit)}, period);
}
inline imgb::block write_regs(uint16_t id, uint8_t unit, uint16_t start, uint16_t count, uint8_t on_change,
                              uint8_t limit, uint16_t period) {
  return blk(mb_code_write_regs, id, {u8(unit), u16(start), u16(count), u8(on_change), u8(limit)}, period);
}
inline imgb::block write_coils(uint16_t id, uint8_t unit, uint16_t start, uint16_t count, uint8_t on_change,
                               uint8_t limit, uint16_t period) {
  return blk(mb_code_write_coils, id, {u8(unit), u16(start), u16(count), u8(on_change), u8(limit)}, period);
}
inline imgb::block rw_regs(uint16_t id, uint8_t unit, uint16_t rs, uint16_t rc, uint16_t ws, uint16_t wc,
                           uint8_t limit, uint16_t period) {
  return blk(mb_code_rw_regs, id, {u8(unit), u16(rs), u16(rc), u16(ws), u16(wc), u8(limit)}, period);
}
inline imgb::block read_area(uint16_t id, uint8_t unit, bool holding, uint16_t start, uint16_t count) {
  return blk(mb_code_read_area, id, {u8(unit), u8(holding ? 1 : 0), u16(start), u16(count)});
}
inline imgb::block write_area(uint16_t id, uint8_t unit, uint16_t start, uint16_t count) {
  return blk(mb_code_write_area, id, {u8(unit), u16(start), u16(count)});
}
inline imgb::block rw_area(uint16_t id, uint8_t unit, uint16_t ws, uint16_t wc, uint16_t rs, uint16_t rc) {
  return blk(mb_code_rw_area, id, {u8(unit), u16(ws), u16(wc), u16(rs), u16(rc)});
}
inline imgb::block reg_in(uint16_t id, uint16_t addr, uint8_t wide = 0, uint8_t type = 3,
                          uint8_t no_swap = 0) {
  return blk(mb_code_reg_in, id, {u16(addr), u8(wide), u8(type), u8(no_swap)});
}
inline imgb::block reg_out(uint16_t id, uint16_t addr, uint8_t wide = 0, uint8_t no_swap = 0) {
  return blk(mb_code_reg_out, id, {u16(addr), u8(wide), u8(no_swap)});
}
inline imgb::block bit_in(uint16_t id, uint16_t addr) { return blk(mb_code_bit_in, id, {u16(addr)}); }
inline imgb::block bit_out(uint16_t id, uint16_t addr) { return blk(mb_code_bit_out, id, {u16(addr)}); }
inline imgb::block sensor(uint16_t id, uint16_t addr, uint16_t sensor_id, uint8_t channel, uint8_t ident,
                          uint16_t timeout_s) {
  return blk(mb_code_sensor_frame, id, {u16(addr), u16(sensor_id), u8(channel), u8(ident), u16(timeout_s)});
}
constexpr uint8_t passive_code = 0x15;  // does nothing: the test writes its output links
inline imgb::block passive(uint16_t id) { return blk(passive_code, id, {}); }

inline imgb::link lnk(uint16_t id, uint16_t src, uint8_t out, uint16_t dst, uint8_t in) {
  // Arguments run from source to destination: lnk(7, 21, 1, 24, 2) carries output 1 of block 21 to
  // input 2 of block 24.
  return {.id = id, .src = src, .src_out = out, .dst = dst, .dst_in = in};
}

using testsupport::wait_until;

inline value_cell seen(uint16_t link_id) {
  fb_link* l = fb_find_link_by_id(link_id);
  // A missing link yields a marker cell whose value reads as -1 when cast to int32_t, so a check
  // for status -1 should compare the type as well.
  return l ? fb_link_seen(l) : value_cell{0x7F, 0xFFFF, 0xFFFFFFFF};
}

// The loaded program with the socket layer, the driver and the task threads running.
struct mb_project {
  std::vector<uint8_t> image;
  bool started = false;
  // "" when the project runs, else what failed.
  std::string start(std::vector<imgb::block> blocks, std::vector<imgb::link> links,
                    uint16_t task_period = 10) {
    if (!sys_stop_event) event_create(&sys_stop_event, 0);
    if (event_poll(&sys_stop_event)) return "run one Modbus project per process";
    log_init();
    fb_reset_program();
    fb_types_clear();
    fb_register_all_types();
    imgb::image img;
    std::vector<imgb::block> all = {imgb::task_block(1, task_period)};
    for (auto& b : blocks) all.push_back(b);
    img.blocks(all).links(std::move(links));
    image = img.bytes();
    if (image.empty()) return "the image builder made no image";
    if (fb_load_program(image.data(), static_cast<uint32_t>(image.size())) != 0)
      return "the loader refused the image";
    sock_init_once();
    // The event queue as the runtime sizes it for this project.
    sizing_unregister_all();
    sizing_register(&modbus_sizing);
    if (sock_start(thread_prio_highest(), 32, sock_event_queue_size(), 0, 0) != 1)
      return "the socket layer did not start";
    exsys_install_hooks();
    modbus_init();
    exsys_start_from_program();
    started = true;
    return "";
  }
  void stop() {
    if (!started) return;
    started = false;
    event_set(&sys_stop_event);
    exsys_stop_tasks();
    modbus_done();
    sock_close_all();
    sock_stop();
    queue_wait_finishers();
    exsys_reset();
    fb_reset_program();
    fb_types_clear();
  }
  ~mb_project() { stop(); }
};

}  // namespace mbtest
