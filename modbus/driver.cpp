// The Modbus driver's core: the channel list and records, mb_mutex and the entry guard every
// entry holds, what an entry hands on once it has released mb_mutex (the slave answers, then the
// messages for the tasks), opening the channels at start and closing them at stop, and the
// start-up sizing. The master, the slave and the transports are in master.cpp, slave.cpp and
// transport.cpp.
//
// The driver has no thread of its own: every entry (the serial and socket callbacks, the request
// blocks' send function, the ExSys callbacks, the slave's turn timer) tests the stop event, then
// holds mb_mutex for its whole run (entry_guard); the answers and messages it made go out once
// the outermost entry of its thread has released it.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/exsys.h"
#include "engine/link.h"
#include "modbus/driver_shared.h"
#include "modbus/frame.h"
#include "platform/bytebuf.h"
#include "platform/log.h"
#include "platform/thread.h"
#include "platform/time.h"

namespace mb_driver {

namespace {

const mb_sock_ops socket_layer = {sock_open,   sock_adopt,    sock_close,       sock_disconnect, sock_send,
                                  sock_sendto, sock_recvfrom, sock_read_stream, sock_reoffer,    true};

bool running = false;
bool stopping = false;
uint32_t next_id = 1;

// A message for a task, made during a driver entry and handed over once that entry has
// released mb_mutex: the task it wakes takes the mutex at once and would otherwise wake only to
// wait for it.
struct staged_post {
  uint8_t task;
  uint8_t pdt;
  exsys_callback callback;
  uint32_t size;
  uint8_t data[sizeof(mb_event_record) + mbap_max];
};
thread_local std::vector<staged_post> staged;
thread_local uint32_t entry_depth = 0;

// A slave answer made during a driver entry and sent once the entry has released mb_mutex,
// so the socket event thread and the other tasks do not wait for the send. It holds the
// send lock of the record whose connection it goes to (taken under mb_mutex).
struct staged_send {
  mb_channel* via;
  bool owns_lock;  // the first answer of this entry to via took its lock
  bool udp;
  sock_address to;
  uint32_t len;
  uint8_t frame[mbap_max];
};
thread_local std::vector<staged_send> staged_sends;

void mb_flush_posts() {
  // The answers first: an exchange is over only once its answer is out, so the next request
  // goes to its area only after that.
  for (size_t i = 0; i < staged_sends.size(); ++i) {
    staged_send& s = staged_sends[i];
    if (s.udp)
      net->sendto(s.via->conn, s.frame, s.len, &s.to);
    else
      net->send(s.via->conn, s.frame, s.len, 0);
  }
  for (staged_send& s : staged_sends)
    if (s.owns_lock) s.via->send_lock.unlock();
  staged_sends.clear();
  // Then the messages, in the order they were made.
  for (size_t i = 0; i < staged.size(); ++i) {
    const staged_post& s = staged[i];
    exsys_invoke(s.task, s.pdt, s.size, s.data, s.callback);
  }
  staged.clear();
}

}  // namespace

const mb_sock_ops* net = &socket_layer;
std::vector<mb_channel*> mb_channels;

bool stop_set() { return sys_stop_event != nullptr && event_poll(&sys_stop_event) != 0; }
bool active() { return running && !stopping; }

entry_guard::entry_guard() {
  mb_mutex().lock();
  ++entry_depth;
}
entry_guard::~entry_guard() {
  --entry_depth;
  mb_mutex().unlock();
  if (entry_depth == 0) mb_flush_posts();
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

mb_channel* find_channel(uint32_t id) {
  for (mb_channel* c : mb_channels)
    if (c->id == id) return c;
  return nullptr;
}

mb_channel* new_channel(fb_instance* block, uint8_t kind) {
  auto* ch = new mb_channel;
  ch->rx = bytebuf_new(0);
  ch->tx = bytebuf_new(0);
  ch->block = block;
  ch->kind = kind;
  ch->id = next_id++;
  return ch;
}

void free_channel(mb_channel* ch) {
  { std::lock_guard<std::mutex> wait_for_send(ch->send_lock); }
  bytebuf_free(ch->rx);
  bytebuf_free(ch->tx);
  delete ch;
}

uint32_t buffered(mb_channel* ch) {
  uint32_t n = 0;
  bytebuf_data(ch->rx, &n);
  return n;
}

bool idle(mb_channel* h) { return timeout_expired(&h->busy) != 0; }

// Sends a slave answer on the connection of record via (TCP), or from via's socket to `to`
// (UDP, to not NULL): after the driver entry, or at once outside one. mb_mutex held.
void stage_answer(mb_channel* via, const uint8_t* f, uint32_t n, const sock_address* to) {
  if (!via || !via->conn || n > mbap_max) return;
  const bool held = std::any_of(staged_sends.begin(), staged_sends.end(),
                                [via](const staged_send& x) { return x.via == via; });
  if (!held) via->send_lock.lock();  // released by the flush, once it is sent
  staged_send& s = staged_sends.emplace_back();
  s.via = via;
  s.owns_lock = !held;
  s.udp = to != nullptr;
  if (to) s.to = *to;
  s.len = n;
  std::memcpy(s.frame, f, n);
  if (entry_depth == 0) mb_flush_posts();
}

void post(uint8_t task, uint8_t pdt, const mb_event_record& rec, const uint8_t* data, uint32_t n,
          exsys_callback callback) {
  if (n > mbap_max) return;
  staged_post& s = staged.emplace_back();
  s.task = task;
  s.pdt = pdt;
  s.callback = callback;
  s.size = static_cast<uint32_t>(sizeof rec + n);
  std::memcpy(s.data, &rec, sizeof rec);
  if (n) std::memcpy(s.data + sizeof rec, data, n);
  if (entry_depth == 0) mb_flush_posts();  // not inside an entry: at once
}

namespace {

void tie_children(mb_channel* ch, bool master) {
  fb_instance* inst = ch->block;
  for (fb_iter it = fb_out_links_begin(inst); !fb_out_links_end(&it); it = fb_out_links_next(&it)) {
    fb_link* l = fb_iter_link(it);
    fb_instance* child = l->dest;
    if (l->cfg.src_out != 1 || child == nullptr) continue;
    // Only request and area blocks have the head the driver writes; other children are left alone.
    const bool request = mb_is_request_block(child);
    if (!request && !mb_is_area_block(child)) continue;
    auto* r = reinterpret_cast<mb_request*>(child);
    if (std::find(ch->children.begin(), ch->children.end(), r) != ch->children.end()) continue;
    r->channel = ch;
    if (master && request) {
      r->send = modbus_send_request;
      ch->request_ids.push_back(child->block_id);
      if (mb_write_data_bytes(r) > 255) {
        r->oversize = 1;
        if (log_is_error())
          log_printf("Modbus request %d: %u bytes of write data do not fit a frame\n", child->block_id,
                     mb_write_data_bytes(r));
      }
    }
    // The slave searches areas only; a request block under a slave gets its channel, no more.
    if (master || !request) ch->children.push_back(r);
  }
}

void open_channel(fb_instance* inst) {
  const uint8_t kind = mb_type_code(inst);
  mb_channel* ch = new_channel(inst, kind);
  const bool master = kind == mb_code_rtu_master || kind == mb_code_tcp_master;
  tie_children(ch, master);
  sock_descriptor d;
  switch (kind) {
    case mb_code_tcp_master: {
      auto* b = reinterpret_cast<mb_tcp_master_block*>(inst);
      ch->timeout = b->response_timeout;
      ch->udp = b->udp;
      if (b->udp == 0) {
        if (sock_descriptor_auto(SOCK_KIND_CLIENT, SOCK_ROLE_CLIENT, b->port, b->host,
                                 modbus_master_tcp_on_event, ch, &d))
          ch->conn = net->open(&d, nullptr);
      } else if (sock_descriptor_auto(SOCK_KIND_UDP, SOCK_ROLE_CLIENT, 0, b->host, modbus_master_udp_on_event,
                                      ch, &d)) {
        ch->conn = net->open(&d, nullptr);
        if (ch->conn) sockaddr_remote_port(&ch->conn->descriptor, b->port, &ch->udp_dest);
      }
      break;
    }
    case mb_code_tcp_slave: {
      auto* b = reinterpret_cast<mb_tcp_slave_block*>(inst);
      ch->timeout = b->timeout;
      ch->udp = b->udp;
      if (b->udp == 0) {
        if (sock_descriptor_auto(SOCK_KIND_LISTENER, SOCK_ROLE_SERVER, b->port, "0.0.0.0",
                                 modbus_slave_on_accept, ch, &d)) {
          // The listener keeps listening when the table is full: a new master gets the place of
          // the connection idle longest (modbus_slave_on_accept). Quiet connections are not closed.
          sock_set_max_connections(0, &d);
          d.poll_delivery = 1;  // requests are checked in the thread that read them
          ch->conn = net->open(&d, nullptr);
        }
      } else if (sock_descriptor_auto(SOCK_KIND_UDP, SOCK_ROLE_SERVER, b->port, "0.0.0.0",
                                      modbus_slave_udp_on_event, ch, &d)) {
        sock_set_max_connections(0, &d);
        d.poll_delivery = 1;
        ch->conn = net->open(&d, nullptr);
      }
      if (ch->conn)
        ch->turn_timer = os_timer_create("MbSlaveTurn", turn_tick_ms, turn_tick_ms, ch, turn_tick);
      break;
    }
    default: {
      auto* b = reinterpret_cast<mb_serial_channel_block*>(inst);
      ch->timeout = kind == mb_code_rtu_master ? b->response_timeout : 0;
      serial_settings s{
          serial_baud_by_index(b->baud_index),       b->data_bits,     serial_parity_name(b->parity_index),
          serial_stop_bits_name(b->stop_bits_index), mb_serial_gap(b), b->serial_option};
      int32_t err = 0;
      ch->port = serial_open(b->port_name, modbus_rtu_on_receive, ch, &s, &err);
      if (!ch->port) log_printf("Error:%d on create port:\"%s\"\n", err, b->port_name);
      break;
    }
  }
  timeout_clear(&ch->busy);
  mb_channels.push_back(ch);
}

void sizing_sock(uint32_t* tcp, uint32_t* udp) {
  for (fb_iter it = fb_instances_begin(); !fb_instances_end(&it); it = fb_instances_next(&it)) {
    const fb_instance* inst = fb_iter_instance(it);
    if (inst == nullptr || inst->desc == nullptr) continue;
    const uint8_t kind = mb_type_code(inst);
    if (kind == mb_code_tcp_master) {
      const auto* b = reinterpret_cast<const mb_tcp_master_block*>(inst);
      if (b->udp == 0)
        ++*tcp;
      else if (b->udp == 1)
        ++*udp;
    } else if (kind == mb_code_tcp_slave) {
      const auto* b = reinterpret_cast<const mb_tcp_slave_block*>(inst);
      if (b->udp == 0)
        *tcp += b->max_connections;
      else if (b->udp == 1)
        ++*udp;
    }
  }
}

uint32_t sizing_exsys(uint8_t task) {
  uint32_t n = 0;
  for (fb_iter it = fb_instances_begin(); !fb_instances_end(&it); it = fb_instances_next(&it)) {
    const fb_instance* inst = fb_iter_instance(it);
    if (inst == nullptr || inst->desc == nullptr || inst->task != task) continue;
    if (mb_is_request_block(inst)) {
      ++n;
    } else if (mb_is_area_block(inst)) {
      fb_iter in = fb_in_links_begin(inst);
      if (fb_in_links_end(&in)) continue;
      const fb_instance* src = fb_iter_link(in)->source;
      if (src == nullptr || src->desc == nullptr) continue;
      if (mb_type_code(src) == mb_code_tcp_slave)
        n += reinterpret_cast<const mb_tcp_slave_block*>(src)->max_connections;
      else if (mb_type_code(src) == mb_code_rtu_slave)
        ++n;
    }
  }
  return n;
}

}  // namespace

}  // namespace mb_driver

using namespace mb_driver;

std::recursive_mutex& mb_mutex() {
  static std::recursive_mutex m;
  return m;
}

const sizing_needs modbus_sizing = {sizing_sock, sizing_exsys};

// ---- start and stop ---------------------------------------------------------------------------------

void modbus_init() {
  entry_guard g;
  if (running) return;
  running = true;
  stopping = false;
  for (fb_iter it = fb_instances_begin(); !fb_instances_end(&it); it = fb_instances_next(&it)) {
    fb_instance* inst = fb_iter_instance(it);
    if (mb_is_channel_block(inst)) open_channel(inst);
  }
}

void modbus_done() {
  std::vector<mb_channel*> all;
  {
    entry_guard g;
    if (!running) return;
    stopping = true;  // every callback from here on returns without touching anything
    all.swap(mb_channels);
    for (mb_channel* ch : all)
      for (mb_request* r : ch->children) {
        r->channel = nullptr;
        r->send = nullptr;
      }
  }
  // Closed without mb_mutex: a serial thread or the socket event thread that is waiting for it
  // in a callback must be able to return before its port or connection goes. Accepted
  // connections (added last) close before their listener.
  for (mb_channel* ch : all)
    if (ch->turn_timer) os_timer_stop(&ch->turn_timer);  // waits for a tick that runs
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    mb_channel* ch = *it;
    { std::lock_guard<std::mutex> wait_for_send(ch->send_lock); }  // no new answer is made now
    if (ch->port) serial_close(&ch->port);
    if (ch->conn) net->close(ch->conn);
    ch->conn = nullptr;
  }
  entry_guard g;
  for (mb_channel* ch : all) free_channel(ch);
  running = false;
  stopping = false;
}

void modbus_set_sock_ops(const mb_sock_ops* ops) {
  entry_guard g;
  net = ops ? ops : &socket_layer;
}

uint32_t modbus_channel_count() {
  entry_guard g;
  return static_cast<uint32_t>(mb_channels.size());
}

uint16_t mb_serial_gap(const mb_serial_channel_block* b) {
  if (!b->gap_in_ms) return b->gap_value;
  const uint32_t baud = serial_baud_by_index(b->baud_index);
  const uint32_t e = std::strcmp(serial_stop_bits_name(b->stop_bits_index), "1") == 0 ? 0u : 1u;
  const uint64_t gap = static_cast<uint64_t>(baud / (b->data_bits + 2u + e)) * b->gap_value / 1000u + 1u;
  return gap > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(gap);
}
