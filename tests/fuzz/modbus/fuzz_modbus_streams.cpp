// The Modbus driver's stream and datagram paths on arbitrary traffic: a project with a TCP and
// a UDP slave (areas of every kind) and a TCP and a UDP master (request blocks of every kind)
// runs on a socket layer played by this target. The input is a script of deliveries: bytes of
// a TCP stream cut anywhere (so frames arrive split and merged), datagrams, new and lost
// connections, task passes (request blocks send, replies are built). Every frame the driver
// sends is read whole here, so a send past a buffer shows under the sanitizers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "engine/exsys_testing.h"
#include "engine/loader.h"
#include "engine/registry.h"
#include "engine/task_block.h"
#include "modbus/channel.h"
#include "platform/log.h"
#include "tools/image_builder.h"

namespace {

using imgb::u16;
using imgb::u8;

struct fake_conn {
  sock_connection c;
  std::deque<uint8_t> stream;
  std::deque<std::vector<uint8_t>> datagrams;
  bool offered_again = false;
  bool gone = false;  // disconnected by the driver: its disconnected event is due
};
std::vector<std::unique_ptr<fake_conn>> conns;

fake_conn* fake(sock_connection* c) {
  for (auto& f : conns)
    if (&f->c == c) return f.get();
  __builtin_trap();  // the driver used a connection it was never given
}

sock_connection* fake_open(const sock_descriptor* d, sock_tls*) {
  conns.push_back(std::make_unique<fake_conn>());
  conns.back()->c.descriptor = *d;
  conns.back()->c.socket = 1;
  return &conns.back()->c;
}
sock_connection* fake_adopt(const sock_descriptor* d, sock_tls* t, int32_t) { return fake_open(d, t); }
void fake_close(sock_connection* c) { fake(c)->c.socket = 0; }
void fake_disconnect(sock_connection* c) { fake(c)->gone = true; }
uint32_t sink = 0;
int32_t take_frame(const void* data, uint32_t len) {
  if (len > 260) __builtin_trap();  // no Modbus frame is longer
  const auto* p = static_cast<const uint8_t*>(data);
  for (uint32_t i = 0; i < len; ++i) sink += p[i];
  return static_cast<int32_t>(len);
}
int32_t fake_send(sock_connection* c, const void* data, uint32_t len, uint32_t) {
  fake(c);
  return take_frame(data, len);
}
int32_t fake_sendto(sock_connection* c, const void* data, uint32_t len, const sock_address*) {
  fake(c);
  return take_frame(data, len);
}
int32_t fake_recvfrom(sock_connection* c, void* buf, uint32_t* len, sock_address* from, uint32_t) {
  fake_conn* f = fake(c);
  if (f->datagrams.empty()) return 0;
  const uint32_t n = static_cast<uint32_t>(f->datagrams.front().size());
  if (buf != nullptr) {
    if (n > *len) {
      *len = n;
      return static_cast<int32_t>(n);
    }
    std::memcpy(buf, f->datagrams.front().data(), n);
  }
  if (from) *from = sock_address{2, 0x1234, {127, 0, 0, 1}};
  f->datagrams.pop_front();
  return static_cast<int32_t>(n);
}
int32_t fake_read_stream(sock_connection* c, uint8_t* buf, uint32_t n, uint32_t) {
  fake_conn* f = fake(c);
  uint32_t k = 0;
  for (; k < n && !f->stream.empty(); ++k) {
    buf[k] = f->stream.front();
    f->stream.pop_front();
  }
  return static_cast<int32_t>(k);
}
void fake_reoffer(sock_connection* c) { fake(c)->offered_again = true; }

const mb_sock_ops fake_layer = {fake_open,   fake_adopt,    fake_close,       fake_disconnect, fake_send,
                                fake_sendto, fake_recvfrom, fake_read_stream, fake_reoffer};

imgb::block blk(uint8_t type, uint16_t id, std::vector<imgb::field> data) {
  imgb::block b;
  b.type = type;
  b.id = id;
  b.data = std::move(data);
  return b;
}
imgb::link lnk(uint16_t id, uint16_t src, uint16_t dst) {
  return {.id = id, .src = src, .src_out = 1, .dst = dst, .dst_in = 1};
}

std::vector<uint8_t> image;

// Slaves 10 (TCP) and 20 (UDP) with areas; masters 30 (TCP) and 40 (UDP) with requests.
bool load_project() {
  log_init();
  log_set_destination("", 0, nullptr);  // the console, at the level below
  log_set_level(0);
  fb_register_all_types();
  std::vector<imgb::block> blocks = {imgb::task_block(1, 10)};
  std::vector<imgb::link> links;
  uint16_t link_id = 1;
  for (uint16_t base : {10, 20}) {
    blocks.push_back(blk('p', base, {u16(502), u8(base == 20), u8(4), u16(100)}));
    blocks.push_back(blk('t', base + 1, {u8(1), u8(1), u16(0), u16(20)}));
    blocks.push_back(blk('t', base + 2, {u8(1), u8(0), u16(0), u16(125)}));
    blocks.push_back(blk('s', base + 3, {u8(1), u16(0), u16(20)}));
    blocks.push_back(blk('r', base + 4, {u8(1), u16(100), u16(10), u16(200), u16(10)}));
    blocks.push_back(blk('t', base + 5, {u8(2), u8(1), u16(5), u16(3)}));
    for (uint16_t k = 1; k <= 5; ++k) links.push_back(lnk(link_id++, base, base + k));
  }
  for (uint16_t base : {30, 40}) {
    blocks.push_back(blk('m', base, {imgb::text("127.0.0.1"), u16(502), u8(base == 40), u16(100)}));
    blocks.push_back(blk('l', base + 1, {u8(1), u8(1), u16(0), u16(10), u8(3)}));
    blocks.push_back(blk('x', base + 2, {u8(1), u8(1), u16(0), u16(20), u8(3)}));
    blocks.push_back(blk('k', base + 3, {u8(1), u16(0), u16(4), u8(0), u8(3)}));
    blocks.push_back(blk('w', base + 4, {u8(1), u16(0), u16(12), u8(0), u8(3)}));
    blocks.push_back(blk('j', base + 5, {u8(1), u16(0), u16(3), u16(10), u16(2), u8(3)}));
    for (uint16_t k = 1; k <= 5; ++k) links.push_back(lnk(link_id++, base, base + k));
  }
  imgb::image img;
  img.blocks(blocks).links(links);
  image = img.bytes();
  if (image.empty() || fb_load_program(image.data(), static_cast<uint32_t>(image.size())) != 0) return false;
  exsys_task_def defs[exsys_max_tasks];
  exsys_prepare_tasks(exsys_build_task_defs(defs), defs);
  modbus_set_sock_ops(&fake_layer);
  return true;
}

// The connections the driver opened, by the channel block they belong to.
fake_conn* channel_conn(uint16_t block_id) {
  for (auto& f : conns) {
    if (f->c.socket == 0 || f->c.descriptor.kind == SOCK_KIND_ACCEPTED) continue;
    const bool udp = f->c.descriptor.kind == SOCK_KIND_UDP;
    const bool master = f->c.descriptor.role == SOCK_ROLE_CLIENT;
    if ((block_id == 10 && !udp && !master) || (block_id == 20 && udp && !master) ||
        (block_id == 30 && !udp && master) || (block_id == 40 && udp && master))
      return f.get();
  }
  return nullptr;
}

void deliver(fake_conn* f, uint32_t code) {
  if (f == nullptr || f->c.socket == 0 || f->c.descriptor.callback == nullptr) return;
  sock_event ev{};
  ev.code = code;
  f->c.descriptor.callback(&f->c, &ev);
}

// What the socket layer does after a data callback: data that is left is offered again,
// unless the callback put it off; put-off data comes again when the driver says so.
void offer_data(fake_conn* f) {
  for (int i = 0; i < 8 && f->c.socket != 0 && !f->gone; ++i) {
    if (f->stream.empty() && f->datagrams.empty()) return;
    sock_event ev{};
    ev.code = SOCK_EV_DATA;
    ev.value = 1;
    f->c.descriptor.callback(&f->c, &ev);
    if (ev.code == 0) return;
  }
}

void settle() {
  for (int round = 0; round < 4; ++round)
    for (size_t i = 0; i < conns.size(); ++i) {
      fake_conn* f = conns[i].get();
      if (f->gone && f->c.socket != 0) {
        // Accepted connections end here; a master's connection is made again.
        f->gone = false;
        deliver(f, SOCK_EV_DISCONNECTED);
        f->stream.clear();
        if (f->c.descriptor.kind == SOCK_KIND_ACCEPTED) f->c.socket = 0;
        continue;
      }
      if (f->offered_again) {
        f->offered_again = false;
        offer_data(f);
      }
    }
}

}  // namespace

// The project stays loaded for the whole run (loaded before the first input, so that its
// memory is not taken for a leak of that input).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!load_project()) __builtin_trap();
  std::atexit([] {
    exsys_reset();
    fb_reset_program();
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  modbus_init();
  std::vector<fake_conn*> accepted;
  size_t i = 0;
  auto next = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
  while (i < size) {
    const uint8_t cmd = next();
    switch (cmd % 8) {
      case 0: {  // a master connects to the TCP slave
        fake_conn* l = channel_conn(10);
        if (!l || accepted.size() >= 4) break;
        sock_descriptor d = l->c.descriptor;
        d.kind = SOCK_KIND_ACCEPTED;
        sock_event ev{};
        ev.code = SOCK_EV_ACCEPT;
        ev.value = 7;
        ev.descriptor = &d;
        const size_t before = conns.size();
        l->c.descriptor.callback(&l->c, &ev);
        if (conns.size() > before) accepted.push_back(conns.back().get());
        break;
      }
      case 1:    // bytes of a TCP stream to one slave connection, or
      case 3: {  // to the TCP master
        const uint8_t which = next();
        const size_t n = next() % 64;
        fake_conn* f = cmd % 8 == 3       ? channel_conn(30)
                       : accepted.empty() ? nullptr
                                          : accepted[which % accepted.size()];
        for (size_t k = 0; k < n && i < size; ++k) {
          const uint8_t b = next();
          if (f) f->stream.push_back(b);
        }
        if (f) offer_data(f);
        break;
      }
      case 2:    // a datagram to the UDP slave, or
      case 4: {  // to the UDP master
        const size_t n = next();
        fake_conn* f = channel_conn(cmd % 8 == 2 ? 20 : 40);
        std::vector<uint8_t> d;
        for (size_t k = 0; k < n && i < size; ++k) d.push_back(next());
        if (f && !d.empty() && f->datagrams.size() < 32) {  // the socket layer queues no empty datagram
          f->datagrams.push_back(std::move(d));
          offer_data(f);
        }
        break;
      }
      case 5:  // a task pass: blocks run (requests go out), messages are handled (replies)
        exsys_run_phase(0);
        exsys_drain_messages(0);
        break;
      case 6: {  // a slave connection is lost
        if (accepted.empty()) break;
        const size_t k = next() % accepted.size();
        accepted[k]->gone = true;
        accepted.erase(accepted.begin() + static_cast<long>(k));
        break;
      }
      default: exsys_drain_messages(0); break;
    }
    settle();
  }
  exsys_drain_messages(0);
  settle();
  modbus_done();
  conns.clear();
  return 0;
}
