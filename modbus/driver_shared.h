// What the Modbus driver's sources share: the channel record and the driver's own functions
// (driver.cpp: the channel list, start and stop, the entry guard and what an entry hands on;
// transport.cpp: the RTU, TCP and UDP transports; master.cpp; slave.cpp). Not for use outside
// modbus/. Threads: those of channel.h. Locks: everything here runs with mb_mutex held, except
// stop_set and what says otherwise.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "engine/exsys.h"
#include "modbus/channel.h"
#include "platform/thread.h"
#include "platform/time.h"

struct bytebuf;

namespace mb_driver {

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

}  // namespace mb_driver

struct mb_channel {
  tick_timeout busy{0, 0};
  uint32_t timeout = 0;
  std::deque<mb_driver::queued_frame> queue;
  bytebuf* rx = nullptr;
  bytebuf* tx = nullptr;
  serial_port* port = nullptr;
  sock_connection* conn = nullptr;
  fb_instance* block = nullptr;
  fb_instance* in_flight = nullptr;
  mb_channel* listener = nullptr;  // accepted connection: its listener's record
  std::deque<uint32_t> waiting;    // TCP listener: accepted records holding a whole request, oldest first
  std::deque<mb_driver::waiting_datagram> datagrams;  // UDP slave: requests waiting, oldest first
  sock_address udp_dest{};                            // UDP master: where requests go
  uint32_t id = 0;
  uint32_t serve_seq = 0;
  uint32_t rx_since = 0;
  bool rx_overflow = false;
  bool has_request = false;   // accepted connection: rx holds a whole request waiting for its turn
  uint32_t last_active = 0;   // accepted connection: when its master last sent something (or connected)
  bool spoke = false;         // accepted connection: its master has sent something
  uint32_t serving_conn = 0;  // TCP listener: the record whose request is being served
  bool held_back = false;     // accepted connection: data of its was left unread meanwhile
  uint8_t kind = 0;
  uint8_t udp = 0;
  // TCP slave listener: its lines about connections in the current second, and those left out.
  uint32_t log_since = 0;
  uint32_t log_lines = 0;
  uint32_t log_left_out = 0;
  os_timer* turn_timer =
      nullptr;  // TCP/UDP slave: serves the next waiting request once the busy time-out ends
  std::vector<mb_request*> children;  // request blocks (masters) or area blocks (slaves)
  std::vector<uint16_t> request_ids;
  // Held from the moment a slave answer on this record's connection is made (under mb_mutex)
  // until it has been sent (without mb_mutex); the record and its connection are given up
  // only with it taken.
  std::mutex send_lock;
};

namespace mb_driver {

extern const mb_sock_ops* net;                // the socket calls (modbus_set_sock_ops)
extern std::vector<mb_channel*> mb_channels;  // every channel record and every accepted connection's

// The stop event is set (no lock needed); the driver is running and not stopping.
bool stop_set();
bool active();

// Every driver entry holds mb_mutex for its whole run; the answers and messages it made go out
// once the outermost entry of the thread has released it.
class entry_guard {
 public:
  entry_guard();
  ~entry_guard();
  entry_guard(const entry_guard&) = delete;
  entry_guard& operator=(const entry_guard&) = delete;
};

uint16_t be16(const uint8_t* p);
mb_channel* find_channel(uint32_t id);
mb_channel* new_channel(fb_instance* block, uint8_t kind);
void free_channel(mb_channel* ch);
uint32_t buffered(mb_channel* ch);
bool idle(mb_channel* h);
// A slave answer on the connection of record via (TCP), or from via's socket to `to` (UDP):
// sent after the driver entry, or at once outside one.
void stage_answer(mb_channel* via, const uint8_t* f, uint32_t n, const sock_address* to);
// A message for a task, handed over after the driver entry, or at once outside one.
void post(uint8_t task, uint8_t pdt, const mb_event_record& rec, const uint8_t* data, uint32_t n,
          exsys_callback callback);

// ---- transports (transport.cpp) -----------------------------------------------------------------

// How a channel's frames go out, by its transport: RTU on the serial port, TCP on the stream
// (a master's connection, or the accepted connection a slave request came on), UDP as
// datagrams (to the master's device, or back to the source of a slave request).
struct mb_transport {
  bool mbap;  // MBAP framing (TCP, UDP); RTU otherwise
  // Master: a request frame; the bytes sent, 0 or below when it did not go out.
  int32_t (*send_request)(mb_channel* h, const uint8_t* f, uint32_t n);
  // Slave: the answer to a request that came on connection record conn_id (TCP) or from `from` (UDP).
  void (*send_answer)(mb_channel* h, const uint8_t* f, uint32_t n, uint32_t conn_id,
                      const sock_address* from);
};
const mb_transport& transport_of(const mb_channel* h);
bool stale_partial(mb_channel* h);
int read_mbap(mb_channel* h, sock_connection* c);
int32_t take_datagram(sock_connection* c, uint8_t* buf, sock_address* from);

// ---- master (master.cpp) ------------------------------------------------------------------------

uint32_t modbus_rtu_send_next(mb_channel* h);
uint32_t modbus_ip_send_next(mb_channel* h);
bool modbus_rtu_response(mb_channel* h, const uint8_t* f, uint32_t n);

// ---- slave (slave.cpp) --------------------------------------------------------------------------

void modbus_rtu_request(mb_channel* h, const uint8_t* f, uint32_t n);
void serve_waiting(mb_channel* h);
// The turn timer of a TCP/UDP slave channel (ctx: its record) and its period.
void turn_tick(void* ctx);
extern const uint32_t turn_tick_ms;

}  // namespace mb_driver
