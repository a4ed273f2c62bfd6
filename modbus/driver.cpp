// The Modbus driver: channels, master and slave.
//
// Master: a request block's send function builds its frame and sends it at once when the
// channel is idle (busy timer not running), or queues it; every received frame sends the next
// queued one. Responses are checked against the request in flight and handed to the block's
// task as events 202/203. A block keeps at most one frame in the queue: a newer frame of the
// same block replaces its queued one in place, so a silent device never collects a backlog of
// old writes.
//
// Slave: a request is checked against the channel's areas in the thread that received it;
// exceptions are answered there, accepted requests go to the area's task as event 204, whose
// reply is built there and sent to the connection (or datagram source) the request came from.
// A TCP/UDP slave channel has one exchange at a time: it is busy only while an area's reply is
// awaited (an exception or a dropped frame leaves it free at once). Requests that come
// meanwhile wait in the order they came (TCP: one whole request per connection, whose further
// bytes stay unread until it is done; UDP: the datagrams, each dropped once it has waited
// longer than the time-out) and the next is served as soon as the reply is out, by the thread
// that sent it, or, when no reply came within the time-out, by the channel's turn timer.
//
// TCP streams are reassembled across data events (a response or request may arrive in several
// segments); a partial frame older than the channel's time-out, or a length field that no
// Modbus frame can have, drops the connection.
#include "modbus/channel.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "engine/exsys.h"
#include "engine/link.h"
#include "modbus/frame.h"
#include "platform/bytebuf.h"
#include "platform/log.h"
#include "platform/thread.h"
#include "platform/time.h"

namespace {

constexpr uint32_t queue_capacity = 128;
constexpr uint32_t rtu_max = 256;   // longest RTU frame
constexpr uint32_t mbap_max = 260;  // longest MBAP frame

constexpr uint32_t datagrams_waiting_max = 64;  // UDP slave: requests waiting for their turn

struct queued_frame {
  fb_instance* block;
  std::vector<uint8_t> frame;
};

// A UDP slave request that waits for its turn, with the time it was taken from the socket.
struct waiting_datagram {
  uint32_t since;
  sock_address from;
  std::vector<uint8_t> frame;
};

}  // namespace

struct mb_channel {
  tick_timeout busy{0, 0};
  uint32_t timeout = 0;
  bool has_queue = false;
  std::deque<queued_frame> queue;
  bytebuf* rx = nullptr;
  bytebuf* tx = nullptr;
  serial_port* port = nullptr;
  sock_connection* conn = nullptr;
  fb_instance* block = nullptr;
  fb_instance* in_flight = nullptr;
  mb_channel* listener = nullptr;  // accepted connection: its listener's record
  std::deque<uint32_t> waiting;    // TCP listener: accepted records holding a whole request, oldest first
  std::deque<waiting_datagram> datagrams;  // UDP slave: requests waiting, oldest first
  sock_address udp_dest{};         // UDP master: where requests go
  uint32_t id = 0;
  uint32_t serve_seq = 0;
  uint32_t rx_since = 0;
  bool rx_overflow = false;
  bool has_request = false;  // accepted connection: rx holds a whole request waiting for its turn
  uint32_t last_active = 0;  // accepted connection: when its master last sent something (or connected)
  bool spoke = false;        // accepted connection: its master has sent something
  uint32_t serving_conn = 0;  // TCP listener: the record whose request is being served
  bool held_back = false;    // accepted connection: data of its was left unread meanwhile
  uint8_t kind = 0;
  uint8_t udp = 0;
  // TCP slave listener: its lines about connections in the current second, and those left out.
  uint32_t log_since = 0;
  uint32_t log_lines = 0;
  uint32_t log_left_out = 0;
  os_timer* turn_timer = nullptr;  // TCP/UDP slave: serves the next waiting request once the busy time-out ends
  std::vector<mb_request*> children;  // request blocks (masters) or area blocks (slaves)
  std::vector<uint16_t> request_ids;
  // Held from the moment a slave answer on this record's connection is made (under mb_mutex)
  // until it has been sent (without mb_mutex); the record and its connection are given up
  // only with it taken.
  std::mutex send_lock;
};

namespace {

const mb_sock_ops socket_layer = {sock_open,     sock_adopt,   sock_close,      sock_disconnect, sock_send,
                                  sock_sendto,   sock_recvfrom, sock_read_stream, sock_reoffer};
const mb_sock_ops* net = &socket_layer;

std::vector<mb_channel*> channels;
bool running = false;
bool stopping = false;
uint32_t next_id = 1;

bool stop_set() { return sys_stop_event != nullptr && event_poll(&sys_stop_event) != 0; }
bool active() { return running && !stopping; }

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

// Every driver entry holds mb_mutex for its whole run; the answers and messages it made go out
// once the outermost entry of the thread has released it.
class entry_guard {
 public:
  entry_guard() {
    mb_lock();
    ++entry_depth;
  }
  ~entry_guard() {
    --entry_depth;
    mb_unlock();
    if (entry_depth == 0) mb_flush_posts();
  }
  entry_guard(const entry_guard&) = delete;
  entry_guard& operator=(const entry_guard&) = delete;
};

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

mb_channel* find_channel(uint32_t id) {
  for (mb_channel* c : channels)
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

void count_unanswered(mb_request* r) {
  r->unanswered = r->unanswered == 255 ? r->error_limit : static_cast<uint8_t>(r->unanswered + 1);
}

// ---- master: sending --------------------------------------------------------------------------

int32_t send_frame(mb_channel* h, const uint8_t* f, uint32_t n) {
  if (h->kind == mb_code_rtu_master) return h->port && serial_send(h->port, f, n) ? static_cast<int32_t>(n) : 0;
  if (!h->conn) return -1;
  if (h->udp == 0) return net->send(h->conn, f, n, 0);
  return net->sendto(h->conn, f, n, &h->udp_dest);
}

// The oldest queued frame goes out; its length, or 0 when the queue is empty (the channel is
// idle then).
uint32_t send_next(mb_channel* h) {
  if (h->kind == mb_code_tcp_master && h->udp > 1) return 0;
  if (h->queue.empty()) {
    timeout_clear(&h->busy);
    return 0;
  }
  queued_frame q = std::move(h->queue.front());
  h->queue.pop_front();
  h->in_flight = q.block;
  send_frame(h, q.frame.data(), static_cast<uint32_t>(q.frame.size()));
  timeout_start(h->timeout, &h->busy);
  return static_cast<uint32_t>(q.frame.size());
}

void enqueue(mb_channel* h, fb_instance* block, const uint8_t* f, uint32_t n) {
  for (queued_frame& q : h->queue)
    if (q.block == block) {
      q.frame.assign(f, f + n);
      return;
    }
  if (h->queue.size() < queue_capacity) h->queue.push_back(queued_frame{block, std::vector<uint8_t>(f, f + n)});
}

// A partial TCP frame that outlived the time-out: the stream cannot be trusted any more.
bool stale_partial(mb_channel* h) {
  return buffered(h) != 0 && h->timeout != 0 && clock_elapsed(clock_ms(), h->rx_since) >= h->timeout;
}

// Reads from the stream what the frame being collected still needs: 1 when a whole MBAP
// frame is in rx, 0 when more must come, -1 when the stream is broken.
int read_mbap(mb_channel* h, sock_connection* c) {
  if (stale_partial(h)) return -1;
  for (;;) {
    uint32_t have = 0;
    uint8_t* p = bytebuf_data(h->rx, &have);
    uint32_t want = 6;
    if (have >= 6) {
      const uint32_t len = be16(p + 4);
      if (len < 2 || len + 6 > mbap_max) return -1;
      want = 6 + len;
    }
    if (have >= want) return 1;
    uint8_t buf[mbap_max];
    const int32_t got = net->read_stream(c, buf, want - have, 0);
    if (got <= 0) return 0;
    if (have == 0) h->rx_since = clock_ms();
    bytebuf_append(h->rx, buf, static_cast<uint32_t>(got));
  }
}

// Takes the oldest datagram into buf (mbap_max bytes): its length, 0 when there is none, -1
// when it was longer than any Modbus frame (it is removed unread).
int32_t take_datagram(sock_connection* c, uint8_t* buf, sock_address* from) {
  uint32_t len = mbap_max;
  const int32_t n = net->recvfrom(c, buf, &len, from, 0);
  if (n <= 0) return 0;
  if (static_cast<uint32_t>(n) <= mbap_max) return n;
  len = 0;
  net->recvfrom(c, nullptr, &len, nullptr, 0);
  return -1;
}

// Sends a slave answer on the connection of record via (TCP), or from via's socket to `to`
// (UDP, to not NULL): after the driver entry, or at once outside one. mb_mutex held.
void send_answer(mb_channel* via, const uint8_t* f, uint32_t n, const sock_address* to) {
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

bool dispatch_response(mb_channel* h, const mb_adu& a) {
  fb_instance* b = h->in_flight;
  if (!b) return false;
  const mb_response res = mb_check_response(reinterpret_cast<mb_request*>(b), a);
  mb_event_record rec{};
  rec.block = b;
  switch (res.kind) {
    case mb_resp_exception:
      rec.length = res.code;
      post(b->task, exsys_pdt_mb_exception, rec, nullptr, 0, modbus_master_on_exsys_event);
      return false;
    case mb_resp_data:
      rec.length = res.length;
      post(b->task, exsys_pdt_mb_response, rec, res.data, res.length, modbus_master_on_exsys_event);
      return true;
    case mb_resp_echo:
      post(b->task, exsys_pdt_mb_response, rec, nullptr, 0, modbus_master_on_exsys_event);
      return true;
    default:
      return false;
  }
}

bool rtu_response(mb_channel* h, const uint8_t* f, uint32_t n) {
  mb_adu a{};
  if (!h->in_flight || !mb_parse_rtu(f, n, &a)) return false;
  return dispatch_response(h, a);
}

bool tcp_response(mb_channel* h, const uint8_t* f, uint32_t n) {
  mb_adu a{};
  if (!h->in_flight || !mb_parse_mbap(f, n, &a)) return false;
  // Any transaction id is accepted, except the id of another request block of this channel:
  // a late answer to that block must not be taken as the data of the one in flight.
  const uint16_t tid = static_cast<uint16_t>((a.tid[0] << 8) | a.tid[1]);
  if (tid != h->in_flight->block_id &&
      std::find(h->request_ids.begin(), h->request_ids.end(), tid) != h->request_ids.end())
    return false;
  return dispatch_response(h, a);
}

// ---- slave: serving -------------------------------------------------------------------------------

void send_exception(mb_channel* h, const mb_adu& a, bool mbap, uint8_t code, uint32_t conn_id,
                    const sock_address* from) {
  mb_build_exception(mbap, a.tid, a.unit, a.function, code, h->tx);
  uint32_t n = 0;
  const uint8_t* f = bytebuf_data(h->tx, &n);
  if (!mbap) {
    if (h->port) serial_send(h->port, f, n);
  } else if (h->udp == 0) {
    send_answer(find_channel(conn_id), f, n, nullptr);
  } else if (from) {
    send_answer(h, f, n, from);
  }
  mb_buf_clear(h->tx);
}

// Checks a request against the channel's areas: true when it was handed to an area's task
// (its reply is awaited), false when it was answered with an exception or dropped.
bool serve(mb_channel* h, const mb_adu& a, bool mbap, uint32_t conn_id, const sock_address* from) {
  mb_slave_request q{};
  if (!mb_parse_slave_request(a, &q)) return false;  // fields outside the frame: no answer
  uint8_t result = 0;
  bool unit_known = false, ended = false;
  for (mb_request* area : h->children) {
    if (area->unit_id != a.unit) continue;
    if (result == 0) unit_known = true;
    if (area->function != a.function) continue;
    if (a.function != 3 && a.function != 4 && a.function != 16 && a.function != 23) continue;
    result = mb_check_area(area, a.function, q);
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

void rtu_request(mb_channel* h, const uint8_t* f, uint32_t n) {
  mb_adu a{};
  if (mb_parse_rtu(f, n, &a)) serve(h, a, false, 0, nullptr);
}

bool tcp_request(mb_channel* h, const uint8_t* f, uint32_t n, uint32_t conn_id, const sock_address* from) {
  mb_adu a{};
  return mb_parse_mbap(f, n, &a) && serve(h, a, true, conn_id, from);
}

// One MBAP request of a TCP/UDP slave channel: the channel is busy (one exchange at a time)
// only while an area's reply to it is awaited.
void serve_one(mb_channel* h, const uint8_t* f, uint32_t n, uint32_t conn_id, const sock_address* from) {
  ++h->serve_seq;
  h->serving_conn = conn_id;
  if (tcp_request(h, f, n, conn_id, from)) timeout_start(h->timeout, &h->busy);
}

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

// ---- slave: the connection table -----------------------------------------------------------------

// A master that has just connected has not sent its first request yet: its connection is not
// taken for a quiet one this soon (a flood of short-lived peers would otherwise push it out).
constexpr uint32_t new_connection_grace_ms = 250;

// The accepted connection of listener l that has been quiet longest and has no request in
// progress (none waiting for its turn, none being served, no frame being received within the
// time-out, none just connected); NULL when every one has.
mb_channel* idle_longest(mb_channel* l) {
  mb_channel* pick = nullptr;
  const uint32_t now = clock_ms();
  for (mb_channel* c : channels) {
    if (c->listener != l || c->has_request || (buffered(c) != 0 && !stale_partial(c))) continue;
    if (!c->spoke && clock_elapsed(now, c->last_active) < new_connection_grace_ms) continue;
    if (c->id == l->serving_conn && !idle(l)) continue;
    if (!pick || clock_elapsed(now, c->last_active) > clock_elapsed(now, pick->last_active)) pick = c;
  }
  return pick;
}

uint32_t connections_of(const mb_channel* l) {
  return static_cast<uint32_t>(std::count_if(channels.begin(), channels.end(),
                                             [l](const mb_channel* c) { return c->listener == l; }));
}

// Closes an accepted connection of the driver's own accord and frees its record. mb_mutex held.
void drop_connection(mb_channel* rec) {
  channels.erase(std::remove(channels.begin(), channels.end(), rec), channels.end());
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
               static_cast<unsigned>(reinterpret_cast<const mb_tcp_slave_block*>(l->block)->port), l->log_left_out);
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

// The turn timer of a TCP/UDP slave channel: a reply that never comes (or comes after the
// time-out) must not leave the requests behind it waiting for some later data. Ticks often
// enough that the next one is served within a few ms of the time-out's end.
constexpr uint32_t turn_tick_ms = 10;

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

// ---- start ------------------------------------------------------------------------------------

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
      ch->has_queue = true;
      ch->udp = b->udp;
      if (b->udp == 0) {
        if (sock_descriptor_auto(SOCK_KIND_CLIENT, SOCK_ROLE_CLIENT, b->port, b->host, modbus_master_tcp_on_event, ch, &d))
          ch->conn = net->open(&d, nullptr);
      } else if (sock_descriptor_auto(SOCK_KIND_UDP, SOCK_ROLE_CLIENT, 0, b->host, modbus_master_udp_on_event, ch, &d)) {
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
        if (sock_descriptor_auto(SOCK_KIND_LISTENER, SOCK_ROLE_SERVER, b->port, "0.0.0.0", modbus_slave_on_accept, ch, &d)) {
          // The listener keeps listening when the table is full: a new master gets the place of
          // the connection idle longest (modbus_slave_on_accept). Quiet connections are not closed.
          sock_set_max_connections(0, &d);
          d.poll_delivery = 1;  // requests are checked in the thread that read them
          ch->conn = net->open(&d, nullptr);
        }
      } else if (sock_descriptor_auto(SOCK_KIND_UDP, SOCK_ROLE_SERVER, b->port, "0.0.0.0", modbus_slave_udp_on_event, ch, &d)) {
        sock_set_max_connections(0, &d);
        d.poll_delivery = 1;
        ch->conn = net->open(&d, nullptr);
      }
      if (ch->conn) ch->turn_timer = os_timer_create("MbSlaveTurn", turn_tick_ms, turn_tick_ms, ch, turn_tick);
      break;
    }
    default: {
      auto* b = reinterpret_cast<mb_serial_channel_block*>(inst);
      ch->timeout = kind == mb_code_rtu_master ? b->response_timeout : 0;
      ch->has_queue = kind == mb_code_rtu_master;
      serial_settings s{serial_baud_by_index(b->baud_index), b->data_bits, serial_parity_name(b->parity_index),
                        serial_stop_bits_name(b->stop_bits_index), mb_serial_gap(b), b->serial_option};
      int32_t err = 0;
      ch->port = serial_open(b->port_name, modbus_rtu_on_receive, ch, &s, &err);
      if (!ch->port) log_printf("Error:%d on create port:\"%s\"\n", err, b->port_name);
      break;
    }
  }
  timeout_clear(&ch->busy);
  channels.push_back(ch);
}

}  // namespace

// ---- start-up sizing ----------------------------------------------------------------------------

namespace {

void sizing_sock(uint32_t* tcp, uint32_t* udp) {
  for (fb_iter it = fb_instances_begin(); !fb_instances_end(&it); it = fb_instances_next(&it)) {
    const fb_instance* inst = fb_iter_instance(it);
    if (inst == nullptr || inst->desc == nullptr) continue;
    const uint8_t kind = mb_type_code(inst);
    if (kind == mb_code_tcp_master) {
      const auto* b = reinterpret_cast<const mb_tcp_master_block*>(inst);
      if (b->udp == 0) ++*tcp;
      else if (b->udp == 1) ++*udp;
    } else if (kind == mb_code_tcp_slave) {
      const auto* b = reinterpret_cast<const mb_tcp_slave_block*>(inst);
      if (b->udp == 0) *tcp += b->max_connections;
      else if (b->udp == 1) ++*udp;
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
    all.swap(channels);
    for (mb_channel* ch : all)
      for (mb_request* r : ch->children) {
        r->channel = nullptr;
        r->send = nullptr;
      }
  }
  // Closed without mb_lock: a serial thread or the socket event thread that is waiting for it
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
  return static_cast<uint32_t>(channels.size());
}

uint16_t mb_serial_gap(const mb_serial_channel_block* b) {
  if (!b->gap_in_ms) return b->gap_value;
  const uint32_t baud = serial_baud_by_index(b->baud_index);
  const uint32_t e = std::strcmp(serial_stop_bits_name(b->stop_bits_index), "1") == 0 ? 0u : 1u;
  const uint64_t gap = static_cast<uint64_t>(baud / (b->data_bits + 2u + e)) * b->gap_value / 1000u + 1u;
  return gap > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(gap);
}

// ---- master ------------------------------------------------------------------------------------

bool modbus_send_request(fb_instance* block, mb_channel* h) {
  if (stop_set()) return false;
  entry_guard g;
  if (!active() || !block || !h || !mb_is_request_block(block)) return false;
  auto* r = reinterpret_cast<mb_request*>(block);
  bool mbap = false;
  if (h->kind == mb_code_tcp_master)
    mbap = true;
  else if (h->kind != mb_code_rtu_master)
    return false;
  if (r->oversize) {  // nothing that could be sent: the block's status runs into the limit
    count_unanswered(r);
    return true;
  }
  if (mb_build_request(r, mbap, h->tx) != mb_built) {
    mb_buf_clear(h->tx);
    return false;
  }
  uint32_t n = 0;
  const uint8_t* f = bytebuf_data(h->tx, &n);
  if (mbap && h->udp == 0 && stale_partial(h)) {
    mb_buf_clear(h->rx);
    if (h->conn) net->disconnect(h->conn);
  }
  if (!(mbap && h->udp > 1)) {
    if (idle(h) && send_next(h) == 0) {
      h->in_flight = block;
      const int32_t sent = send_frame(h, f, n);
      if (sent > 0) timeout_start(h->timeout, &h->busy);
    } else {
      enqueue(h, block, f, n);
    }
  }
  mb_buf_clear(h->tx);
  count_unanswered(r);
  return true;
}

int8_t modbus_master_on_exsys_event(uint8_t, uint8_t pdt, uint32_t size, void* data) {
  if (stop_set() || data == nullptr || size < sizeof(mb_event_record)) return -1;
  entry_guard g;
  mb_event_record rec;
  std::memcpy(&rec, data, sizeof rec);
  if (!mb_is_request_block(rec.block)) return 0;
  auto* r = reinterpret_cast<mb_request*>(rec.block);
  const uint8_t* d = static_cast<const uint8_t*>(data) + sizeof rec;
  if (pdt == exsys_pdt_mb_response) {
    if (size < sizeof rec + rec.length) return 0;
    if (rec.length != 0) {
      if (r->function == 1 || r->function == 2) {
        if (r->bits.data) std::memcpy(r->bits.data, d, std::min<uint32_t>(rec.length, r->bits.bytes));
      } else if (r->function == 3 || r->function == 4 || r->function == 23) {
        if (r->read.data) std::memcpy(r->read.data, d, std::min<uint32_t>(rec.length, 2u * r->read.count));
      }
    }
    r->last_status = 0;
    r->unanswered = 0;
    r->answered = 1;
    r->unconfirmed = 0;
  } else if (pdt == exsys_pdt_mb_exception) {
    r->unanswered = 0;
    r->last_status = static_cast<uint8_t>(rec.length);
    r->answered = 1;
    r->unconfirmed = 0;
  }
  return 0;
}

void modbus_rtu_on_receive(serial_event* ev, void* user) {
  if (stop_set() || ev == nullptr) return;
  entry_guard g;
  if (!active()) return;
  auto* h = static_cast<mb_channel*>(user);
  switch (ev->kind) {
    case SERIAL_EV_DATA:
    case SERIAL_EV_FRAME_END:
      if (ev->length != 0 && ev->data != nullptr) {
        if (buffered(h) + ev->length > rtu_max)
          h->rx_overflow = true;  // longer than any RTU frame: dropped at its end
        else
          bytebuf_append(h->rx, ev->data, ev->length);
      }
      if (ev->kind == SERIAL_EV_DATA) break;
      {
        uint32_t n = 0;
        const uint8_t* f = bytebuf_data(h->rx, &n);
        if (!h->rx_overflow) {
          if (h->kind == mb_code_rtu_master)
            rtu_response(h, f, n);
          else if (h->kind == mb_code_rtu_slave)
            rtu_request(h, f, n);
        }
        mb_buf_clear(h->rx);
        h->rx_overflow = false;
        if (h->kind == mb_code_rtu_master) send_next(h);
      }
      break;
    default:
      break;
  }
}

void modbus_master_tcp_on_event(sock_connection* c, sock_event* ev) {
  if (stop_set() || !c || !ev) return;
  entry_guard g;
  if (!active()) return;
  auto* h = static_cast<mb_channel*>(c->descriptor.ctx);
  if (ev->code == SOCK_EV_DISCONNECTED) {
    mb_buf_clear(h->rx);  // a partial answer of the lost connection
    return;
  }
  if (ev->code != SOCK_EV_DATA || !h->rx) return;
  for (;;) {
    const int r = read_mbap(h, c);
    if (r < 0) {
      mb_buf_clear(h->rx);
      net->disconnect(c);
      return;
    }
    if (r == 0) return;
    uint32_t n = 0;
    const uint8_t* f = bytebuf_data(h->rx, &n);
    tcp_response(h, f, n);
    mb_buf_clear(h->rx);
    send_next(h);
  }
}

void modbus_master_udp_on_event(sock_connection* c, sock_event* ev) {
  if (stop_set() || !c || !ev) return;
  entry_guard g;
  if (!active() || ev->code != SOCK_EV_DATA) return;
  auto* h = static_cast<mb_channel*>(c->descriptor.ctx);
  uint8_t buf[mbap_max];
  sock_address from{};
  const int32_t n = take_datagram(c, buf, &from);
  if (n <= 0) return;
  tcp_response(h, buf, static_cast<uint32_t>(n));
  send_next(h);
}

// ---- slave ------------------------------------------------------------------------------------

void modbus_slave_on_accept(sock_connection* c, sock_event* ev) {
  if (stop_set() || !c || !ev) return;
  entry_guard g;
  if (!active()) return;
  auto* l = static_cast<mb_channel*>(c->descriptor.ctx);
  char addr[64];
  if (ev->code == SOCK_EV_ACCEPT && ev->descriptor) {
    // A full table makes room: the connection quiet longest goes. When every one is in the
    // middle of a request the newcomer is not taken (the socket layer closes it).
    const uint32_t max = std::max<uint32_t>(1, reinterpret_cast<const mb_tcp_slave_block*>(l->block)->max_connections);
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
    channels.push_back(rec);
    if (log_is_info() && conn_line_allowed(l))
      log_printf("Modbus slave connected addr:%s port:%d\n", sockaddr_text(&ev->address, addr, sizeof addr),
                 sockaddr_port(&ev->address));
  } else if (ev->code == SOCK_EV_PEER_GONE) {
    if (log_is_info() && conn_line_allowed(l))
      log_printf("Modbus slave disconnected addr:%s port:%d\n", sockaddr_text(&ev->address, addr, sizeof addr),
                 sockaddr_port(&ev->address));
  }
}

void modbus_slave_conn_on_event(sock_connection* c, sock_event* ev) {
  if (stop_set() || !c || !ev) return;
  entry_guard g;
  if (!active()) return;
  auto* rec = static_cast<mb_channel*>(c->descriptor.ctx);
  mb_channel* l = rec->listener;
  if (ev->code == SOCK_EV_DISCONNECTED) {
    channels.erase(std::remove(channels.begin(), channels.end(), rec), channels.end());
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
  bytebuf* tx = h->tx;
  mb_buf_clear(tx);
  if (mbap) {
    const uint8_t head[8] = {rec.tid[0], rec.tid[1], 0, 0, 0, 0, a->unit_id, a->function};
    bytebuf_append(tx, head, 8);
  } else {
    const uint8_t head[2] = {a->unit_id, a->function};
    bytebuf_append(tx, head, 2);
  }
  // The request was checked against this area before it was posted; the offsets are checked
  // again here, so a record that does not fit the area is never copied.
  auto inside = [](const mb_range& range, uint32_t start, uint32_t count) {
    return range.data != nullptr && mb_range_inside(start, count, range.start, range.count);
  };
  bool ok = false;
  switch (a->function) {
    case 16: {
      if (n < 5) break;
      const uint32_t s = be16(d), q = be16(d + 2), bc = d[4];
      if (5 + bc > n || bc != 2 * q || !inside(a->write, s, q)) break;
      std::memcpy(a->write.data + 2 * (s - a->write.start), d + 5, bc);
      bytebuf_append(tx, d, 4);
      ok = true;
      break;
    }
    case 3:
    case 4: {
      if (n < 4) break;
      const uint32_t s = be16(d), q = be16(d + 2);
      if (!inside(a->read, s, q) || q > 125) break;
      const uint8_t bc = static_cast<uint8_t>(2 * q);
      bytebuf_append(tx, &bc, 1);
      bytebuf_append(tx, a->read.data + 2 * (s - a->read.start), 2 * q);
      ok = true;
      break;
    }
    case 23: {
      if (n < 9) break;
      const uint32_t rs = be16(d), rq = be16(d + 2), ws = be16(d + 4), wq = be16(d + 6), bc = d[8];
      if (9 + bc > n || bc != 2 * wq || rq > 125 || !inside(a->read, rs, rq) || !inside(a->write, ws, wq)) break;
      const uint8_t rbc = static_cast<uint8_t>(2 * rq);
      bytebuf_append(tx, &rbc, 1);
      bytebuf_append(tx, a->read.data + 2 * (rs - a->read.start), 2 * rq);  // read before the write
      std::memcpy(a->write.data + 2 * (ws - a->write.start), d + 9, bc);
      ok = true;
      break;
    }
    default:
      break;
  }
  if (ok) {
    uint32_t len = 0;
    uint8_t* f = nullptr;
    if (mbap) {
      mb_fill_mbap_length(tx);
      f = bytebuf_data(tx, &len);
      if (h->udp == 0) {
        mb_channel* via = find_channel(rec.connection);  // gone: the reply is not sent
        send_answer(via, f, len, nullptr);
      } else {
        send_answer(h, f, len, &rec.from);
      }
    } else {
      mb_append_crc(tx);
      f = bytebuf_data(tx, &len);
      if (h->port) serial_send(h->port, f, len);
    }
  }
  mb_buf_clear(tx);
  if (mbap) serve_waiting(h);  // the next request in turn, from this thread
  return 0;
}
