// The Modbus master: a request block's send function builds its frame and sends it at once
// when the channel is idle (busy timer not running), or queues it; every received frame sends
// the next queued one. Responses are checked against the request in flight and handed to the
// block's task as response or exception messages, whose callback copies them into the block. A
// block keeps at most one frame in the queue: a newer frame of the same block replaces its
// queued one in place, so a silent device never collects a backlog of old writes. Everything
// runs under mb_mutex (channel.h).
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/exsys.h"
#include "modbus/driver_shared.h"
#include "modbus/frame.h"
#include "platform/bytebuf.h"

namespace mb_driver {

namespace {

void count_unanswered(mb_request* r) {
  r->unanswered = r->unanswered == 255 ? r->error_limit : static_cast<uint8_t>(r->unanswered + 1);
}

// A request frame out by the channel's transport.
int32_t send_frame(mb_channel* h, const uint8_t* f, uint32_t n) {
  return transport_of(h).send_request(h, f, n);
}

void enqueue(mb_channel* h, fb_instance* block, const uint8_t* f, uint32_t n) {
  for (queued_frame& q : h->queue)
    if (q.block == block) {
      q.frame.assign(f, f + n);
      return;
    }
  if (h->queue.size() < queue_capacity)
    h->queue.push_back(queued_frame{block, std::vector<uint8_t>(f, f + n)});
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
    default: return false;
  }
}

}  // namespace

// The oldest queued frame goes out, by the channel's transport; its length, or 0 when the queue
// is empty (the channel is idle then).
uint32_t modbus_rtu_send_next(mb_channel* h) {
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

// The same on a TCP or UDP master channel; one of an unknown transport (its UDP flag above 1)
// sends nothing.
uint32_t modbus_ip_send_next(mb_channel* h) { return h->udp > 1 ? 0 : modbus_rtu_send_next(h); }

bool modbus_rtu_response(mb_channel* h, const uint8_t* f, uint32_t n) {
  mb_adu a{};
  if (!h->in_flight || !mb_parse_rtu(f, n, &a)) return false;
  return dispatch_response(h, a);
}

namespace {

bool modbus_tcp_response(mb_channel* h, const uint8_t* f, uint32_t n) {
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

}  // namespace

}  // namespace mb_driver

using namespace mb_driver;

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
    if (idle(h) && (mbap ? modbus_ip_send_next(h) : modbus_rtu_send_next(h)) == 0) {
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
      if (r->function == MB_FC_READ_COILS || r->function == MB_FC_READ_DISCRETE_INPUTS) {
        if (r->bits.data) std::memcpy(r->bits.data, d, std::min<uint32_t>(rec.length, r->bits.bytes));
      } else if (r->function == MB_FC_READ_HOLDING_REGISTERS || r->function == MB_FC_READ_INPUT_REGISTERS ||
                 r->function == MB_FC_WRITE_AND_READ_REGISTERS) {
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
    modbus_tcp_response(h, f, n);
    mb_buf_clear(h->rx);
    modbus_ip_send_next(h);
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
  modbus_tcp_response(h, buf, static_cast<uint32_t>(n));
  modbus_ip_send_next(h);
}
