// The Modbus slave: a request is checked against the channel's areas in the thread that
// received it; exceptions are answered there, and so are TCP/UDP reads while the area's task
// waits for work (answer_here); other accepted requests go to the area's task as a slave
// request message, whose callback has the reply built (frame.h) and sent to the connection (or
// datagram source) the request came from. A TCP/UDP slave channel has one
// exchange at a time: it is busy only while an area's reply is awaited (an exception or a
// dropped frame leaves it free at once). Requests that come meanwhile wait in the order they
// came (TCP: one whole request per connection, whose further bytes stay unread until it is
// done; UDP: the datagrams, each dropped once it has waited longer than the time-out) and the
// next is served as soon as the reply is out, by the thread that sent it, or, when no reply
// came within the time-out, by the channel's turn timer. A TCP listener keeps a table of its
// accepted connections (channel.h says who gives way when it is full). Everything runs under
// mb_mutex (channel.h).
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/exsys.h"
#include "modbus/driver_shared.h"
#include "modbus/frame.h"
#include "platform/bytebuf.h"
#include "platform/log.h"

namespace mb_driver {

namespace {

void send_exception(mb_channel* h, const mb_adu& a, bool mbap, uint8_t code, uint32_t conn_id,
                    const sock_address* from) {
  mb_build_exception(mbap, a.tid, a.unit, a.function, code, h->tx);
  uint32_t n = 0;
  const uint8_t* f = bytebuf_data(h->tx, &n);
  transport_of(h).send_answer(h, f, n, conn_id, from);
  mb_buf_clear(h->tx);
}

// A read of a TCP/UDP slave's area is answered here, in the thread that received it, when the
// area's task waits for work: the task would send the same registers (its exec changes them
// only under mb_mutex, held here), so the hand-over is saved. Writes, serial channels, a busy
// task and socket calls that may wait keep the way through the task.
bool answer_here(const mb_channel* h, const mb_request* area, uint8_t function) {
  return h->kind == mb_code_tcp_slave && net->sends_never_wait &&
         (function == MB_FC_READ_HOLDING_REGISTERS || function == MB_FC_READ_INPUT_REGISTERS) &&
         exsys_task_idle(area->hdr.task);
}

void send_reply(mb_channel* h, mb_request* area, bool mbap, const uint8_t tid[2], const uint8_t* d,
                uint32_t n, uint32_t conn_id, const sock_address* from) {
  if (mb_build_slave_reply(area, mbap, tid, d, n, h->tx)) {
    uint32_t len = 0;
    const uint8_t* f = bytebuf_data(h->tx, &len);
    transport_of(h).send_answer(h, f, len, conn_id, from);
  }
  mb_buf_clear(h->tx);
}

// Checks a request against the channel's areas: true when it was handed to an area's task
// (its reply is awaited), false when it was answered (here, or with an exception) or dropped.
bool serve(mb_channel* h, const mb_adu& a, bool mbap, uint32_t conn_id, const sock_address* from) {
  mb_slave_request q{};
  if (!mb_parse_slave_request(a, &q)) return false;  // fields outside the frame: no answer
  uint8_t result = 0;
  bool unit_known = false, ended = false;
  for (mb_request* area : h->children) {
    if (area->unit_id != a.unit) continue;
    if (result == 0) unit_known = true;
    if (area->function != a.function) continue;
    if (a.function != MB_FC_READ_HOLDING_REGISTERS && a.function != MB_FC_READ_INPUT_REGISTERS &&
        a.function != MB_FC_WRITE_MULTIPLE_REGISTERS && a.function != MB_FC_WRITE_AND_READ_REGISTERS)
      continue;
    result = mb_check_area(area, a.function, q);
    if (result == 0 && answer_here(h, area, a.function)) {
      send_reply(h, area, mbap, a.tid, a.pdu, q.copy_len, conn_id, from);
      return false;
    }
    if (result == 0) {
      mb_event_record rec{};
      rec.tid[0] = a.tid[0];
      rec.tid[1] = a.tid[1];
      rec.block = &area->hdr;
      rec.length = q.copy_len;
      rec.serving = h->serve_seq;
      rec.connection = conn_id;
      if (from) rec.from = *from;
      post(area->hdr.task, exsys_pdt_mb_slave_request, rec, a.pdu, q.copy_len, modbus_slave_on_exsys_event);
      ended = true;
      break;
    }
    if (result != 2) {
      ended = true;
      break;
    }
    unit_known = false;
  }
  const uint8_t code = ended ? result : unit_known ? 1 : result;
  if (code != 0) send_exception(h, a, mbap, code, conn_id, from);
  return ended && result == 0;
}

}  // namespace

void modbus_rtu_request(mb_channel* h, const uint8_t* f, uint32_t n) {
  mb_adu a{};
  if (mb_parse_rtu(f, n, &a)) serve(h, a, false, 0, nullptr);
}

namespace {

bool modbus_tcp_request(mb_channel* h, const uint8_t* f, uint32_t n, uint32_t conn_id,
                        const sock_address* from) {
  mb_adu a{};
  return mb_parse_mbap(f, n, &a) && serve(h, a, true, conn_id, from);
}

// One MBAP request of a TCP/UDP slave channel: the channel is busy (one exchange at a time)
// only while an area's reply to it is awaited.
void serve_one(mb_channel* h, const uint8_t* f, uint32_t n, uint32_t conn_id, const sock_address* from) {
  ++h->serve_seq;
  h->serving_conn = conn_id;
  if (modbus_tcp_request(h, f, n, conn_id, from)) timeout_start(h->timeout, &h->busy);
}

}  // namespace

// Serves the requests that wait for their turn, oldest first, while no reply is awaited.
// TCP: each waiting connection holds one whole request; its further data, left unread
// meanwhile, is offered again once that request is done. UDP: a datagram that waited longer
// than the time-out is dropped (its master has given up on it).
void serve_waiting(mb_channel* h) {
  while (idle(h)) {
    if (h->udp == 0) {
      if (h->waiting.empty()) return;
      mb_channel* rec = find_channel(h->waiting.front());
      h->waiting.pop_front();
      if (!rec || !rec->has_request) continue;
      uint32_t n = 0;
      const uint8_t* f = bytebuf_data(rec->rx, &n);
      serve_one(h, f, n, rec->id, nullptr);
      mb_buf_clear(rec->rx);
      rec->has_request = false;
      if (rec->held_back && rec->conn) {
        rec->held_back = false;
        net->reoffer(rec->conn);
      }
    } else {
      if (h->datagrams.empty()) return;
      waiting_datagram d = std::move(h->datagrams.front());
      h->datagrams.pop_front();
      if (h->timeout != 0 && clock_elapsed(clock_ms(), d.since) >= h->timeout) continue;
      serve_one(h, d.frame.data(), static_cast<uint32_t>(d.frame.size()), 0, &d.from);
    }
  }
}

namespace {

// A master that has just connected has not sent its first request yet: its connection is not
// taken for a quiet one this soon (a flood of short-lived peers would otherwise push it out).
constexpr uint32_t new_connection_grace_ms = 250;

// The accepted connection of listener l that has been quiet longest and has no request in
// progress (none waiting for its turn, none being served, no frame being received within the
// time-out, none just connected); NULL when every one has.
mb_channel* idle_longest(mb_channel* l) {
  mb_channel* pick = nullptr;
  const uint32_t now = clock_ms();
  for (mb_channel* c : mb_channels) {
    if (c->listener != l || c->has_request || (buffered(c) != 0 && !stale_partial(c))) continue;
    if (!c->spoke && clock_elapsed(now, c->last_active) < new_connection_grace_ms) continue;
    if (c->id == l->serving_conn && !idle(l)) continue;
    if (!pick || clock_elapsed(now, c->last_active) > clock_elapsed(now, pick->last_active)) pick = c;
  }
  return pick;
}

uint32_t connections_of(const mb_channel* l) {
  return static_cast<uint32_t>(std::count_if(mb_channels.begin(), mb_channels.end(),
                                             [l](const mb_channel* c) { return c->listener == l; }));
}

// Closes an accepted connection of the driver's own accord and frees its record. mb_mutex held.
void drop_connection(mb_channel* rec) {
  mb_channels.erase(std::remove(mb_channels.begin(), mb_channels.end(), rec), mb_channels.end());
  if (mb_channel* l = rec->listener)
    l->waiting.erase(std::remove(l->waiting.begin(), l->waiting.end(), rec->id), l->waiting.end());
  // An answer on its way to it goes out first; no new one is made (mb_mutex is held).
  { std::lock_guard<std::mutex> wait_for_send(rec->send_lock); }
  if (rec->conn) net->close(rec->conn);  // no further event comes for it
  rec->conn = nullptr;
  free_channel(rec);
}

// The lines about connections of a TCP slave listener: at most conn_lines_per_s a second,
// then, once that second is over, one line with how many were left out.
constexpr uint32_t conn_lines_per_s = 5;

void tell_left_out(mb_channel* l) {
  if (l->log_left_out == 0) return;
  if (log_is_info())
    log_printf("Modbus slave port:%u: %u lines about connections left out\n",
               static_cast<unsigned>(reinterpret_cast<const mb_tcp_slave_block*>(l->block)->port),
               l->log_left_out);
  l->log_left_out = 0;
}

// True when a line about a connection of listener l may go out now.
bool conn_line_allowed(mb_channel* l) {
  const uint32_t now = clock_ms();
  if (clock_elapsed(now, l->log_since) >= 1000) {
    tell_left_out(l);
    l->log_since = now;
    l->log_lines = 0;
  }
  if (l->log_lines < conn_lines_per_s) {
    ++l->log_lines;
    return true;
  }
  ++l->log_left_out;
  return false;
}

}  // namespace

// The turn timer of a TCP/UDP slave channel: a reply that never comes (or comes after the
// time-out) must not leave the requests behind it waiting for some later data. Ticks often
// enough that the next one is served within a few ms of the time-out's end.
const uint32_t turn_tick_ms = 10;

void turn_tick(void* ctx) {
  if (stop_set()) return;
  entry_guard g;
  if (!active()) return;
  auto* h = static_cast<mb_channel*>(ctx);
  if (!h->waiting.empty() || !h->datagrams.empty()) serve_waiting(h);
  if (h->log_left_out != 0 && clock_elapsed(clock_ms(), h->log_since) >= 1000) {
    tell_left_out(h);
    h->log_since = clock_ms();
    h->log_lines = 0;
  }
}

}  // namespace mb_driver

using namespace mb_driver;

void modbus_slave_on_accept(sock_connection* c, sock_event* ev) {
  if (stop_set() || !c || !ev) return;
  entry_guard g;
  if (!active()) return;
  auto* l = static_cast<mb_channel*>(c->descriptor.ctx);
  char addr[64];
  if (ev->code == SOCK_EV_ACCEPT && ev->descriptor) {
    // A full table makes room: the connection quiet longest goes. When every one is in the
    // middle of a request the newcomer is not taken (the socket layer closes it).
    const uint32_t max =
        std::max<uint32_t>(1, reinterpret_cast<const mb_tcp_slave_block*>(l->block)->max_connections);
    if (connections_of(l) >= max) {
      mb_channel* victim = idle_longest(l);
      if (!victim) return;
      drop_connection(victim);
    }
    mb_channel* rec = new_channel(l->block, l->kind);
    rec->last_active = clock_ms();
    rec->listener = l;
    rec->timeout = l->timeout;
    rec->udp = 0;
    sock_descriptor_set_callback(SOCK_ROLE_SERVER, modbus_slave_conn_on_event, rec, ev->descriptor);
    rec->conn = net->adopt(ev->descriptor, nullptr, static_cast<int32_t>(ev->value));
    timeout_clear(&rec->busy);
    mb_channels.push_back(rec);
    if (log_is_info() && conn_line_allowed(l))
      log_printf("Modbus slave connected addr:%s port:%d\n", sockaddr_text(&ev->address, addr, sizeof addr),
                 sockaddr_port(&ev->address));
  } else if (ev->code == SOCK_EV_PEER_GONE) {
    if (log_is_info() && conn_line_allowed(l))
      log_printf("Modbus slave disconnected addr:%s port:%d\n",
                 sockaddr_text(&ev->address, addr, sizeof addr), sockaddr_port(&ev->address));
  }
}

void modbus_slave_conn_on_event(sock_connection* c, sock_event* ev) {
  if (stop_set() || !c || !ev) return;
  entry_guard g;
  if (!active()) return;
  auto* rec = static_cast<mb_channel*>(c->descriptor.ctx);
  mb_channel* l = rec->listener;
  if (ev->code == SOCK_EV_DISCONNECTED) {
    mb_channels.erase(std::remove(mb_channels.begin(), mb_channels.end(), rec), mb_channels.end());
    if (l) l->waiting.erase(std::remove(l->waiting.begin(), l->waiting.end(), rec->id), l->waiting.end());
    free_channel(rec);  // the socket layer closes the connection itself after this event
    return;
  }
  if (ev->code != SOCK_EV_DATA || !l) return;
  rec->last_active = clock_ms();
  rec->spoke = true;
  serve_waiting(l);  // a time-out that ran out meanwhile frees the channel
  if (rec->has_request) {
    // Its request still waits for its turn: what follows stays unread until then.
    rec->held_back = true;
    ev->code = 0;
    return;
  }
  const int r = read_mbap(rec, c);
  if (r < 0) {
    mb_buf_clear(rec->rx);
    net->disconnect(c);
    return;
  }
  if (r == 0) return;
  rec->has_request = true;
  l->waiting.push_back(rec->id);
  serve_waiting(l);
}

void modbus_slave_udp_on_event(sock_connection* c, sock_event* ev) {
  if (stop_set() || !c || !ev) return;
  entry_guard g;
  if (!active() || ev->code != SOCK_EV_DATA) return;
  auto* h = static_cast<mb_channel*>(c->descriptor.ctx);
  // Every datagram is taken at once and waits for its turn here, with the time it came.
  for (;;) {
    uint8_t buf[mbap_max];
    sock_address from{};
    const int32_t n = take_datagram(c, buf, &from);
    if (n == 0) break;
    if (n < 0) continue;
    if (h->datagrams.size() >= datagrams_waiting_max) h->datagrams.pop_front();  // the oldest goes
    h->datagrams.push_back(waiting_datagram{clock_ms(), from, std::vector<uint8_t>(buf, buf + n)});
  }
  serve_waiting(h);
}

int8_t modbus_slave_on_exsys_event(uint8_t, uint8_t pdt, uint32_t size, void* data) {
  if (stop_set() || data == nullptr || size < sizeof(mb_event_record)) return -1;
  entry_guard g;
  mb_event_record rec;
  std::memcpy(&rec, data, sizeof rec);
  if (pdt != exsys_pdt_mb_slave_request) return 0;
  if (rec.length == 0 || size < sizeof rec + rec.length) return -1;
  if (!active() || !mb_is_area_block(rec.block)) return 0;
  auto* a = reinterpret_cast<mb_request*>(rec.block);
  mb_channel* h = a->channel;
  if (!h) return 0;
  const uint8_t* d = static_cast<const uint8_t*>(data) + sizeof rec;
  const uint32_t n = rec.length;
  const bool mbap = h->kind == mb_code_tcp_slave;
  // The exchange ends with this reply, made or not; a reply to a request served before the
  // current one (it came after the time-out) leaves the current one alone.
  if (mbap && rec.serving == h->serve_seq) timeout_clear(&h->busy);
  send_reply(h, a, mbap, rec.tid, d, n, rec.connection, &rec.from);
  if (mbap) serve_waiting(h);  // the next request in turn, from this thread
  return 0;
}
