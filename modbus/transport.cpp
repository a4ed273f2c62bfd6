// The Modbus transports: RTU on a serial port, TCP on a stream, UDP as datagrams. The table
// says how each sends a master's request and a slave's answer; the readers below collect one
// MBAP frame from a stream (reassembled across data events, dropped when a partial frame
// outlives the channel's time-out or its length field fits no Modbus frame) and take one
// datagram. The serial receive entry (master and slave) is here: a frame ends with the
// serial driver's gap of silence. Everything runs under mb_mutex.
#include <cstring>

#include "modbus/driver_shared.h"
#include "modbus/frame.h"
#include "platform/bytebuf.h"
#include "platform/serial.h"

namespace mb_driver {

namespace {

int32_t rtu_send_request(mb_channel* h, const uint8_t* f, uint32_t n) {
  return h->port && serial_send(h->port, f, n) ? static_cast<int32_t>(n) : 0;
}
int32_t tcp_send_request(mb_channel* h, const uint8_t* f, uint32_t n) {
  if (!h->conn) return -1;
  return net->send(h->conn, f, n, 0);
}
int32_t udp_send_request(mb_channel* h, const uint8_t* f, uint32_t n) {
  if (!h->conn) return -1;
  return net->sendto(h->conn, f, n, &h->udp_dest);
}

void rtu_send_answer(mb_channel* h, const uint8_t* f, uint32_t n, uint32_t, const sock_address*) {
  if (h->port) serial_send(h->port, f, n);
}
void tcp_send_answer(mb_channel*, const uint8_t* f, uint32_t n, uint32_t conn_id, const sock_address*) {
  stage_answer(find_channel(conn_id), f, n, nullptr);  // the connection is gone: not sent
}
void udp_send_answer(mb_channel* h, const uint8_t* f, uint32_t n, uint32_t, const sock_address* from) {
  if (from) stage_answer(h, f, n, from);
}

const mb_transport rtu = {false, rtu_send_request, rtu_send_answer};
const mb_transport tcp = {true, tcp_send_request, tcp_send_answer};
const mb_transport udp = {true, udp_send_request, udp_send_answer};

}  // namespace

const mb_transport& transport_of(const mb_channel* h) {
  if (h->kind == mb_code_rtu_master || h->kind == mb_code_rtu_slave) return rtu;
  return h->udp == 0 ? tcp : udp;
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

}  // namespace mb_driver

using namespace mb_driver;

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
            modbus_rtu_response(h, f, n);
          else if (h->kind == mb_code_rtu_slave)
            modbus_rtu_request(h, f, n);
        }
        mb_buf_clear(h->rx);
        h->rx_overflow = false;
        if (h->kind == mb_code_rtu_master) modbus_rtu_send_next(h);
      }
      break;
    default: break;
  }
}
