// The Modbus driver: one channel record per channel block (and per accepted TCP slave
// connection), opened by modbus_init and closed by modbus_done. It has no thread of its own:
// it runs in the serial receive threads, the socket event thread, the request blocks' calls of
// their send function and the ExSys callbacks of events 202-204. Every entry tests the stop
// event, then holds mb_mutex for its whole run; mb_mutex is taken after mutexCallCB and before
// the socket layer's, the serial driver's and the queues' own locks. What an entry hands on
// (messages for tasks, slave answers) goes out right after it has released mb_mutex; an answer
// holds its connection record's send lock (taken after mb_mutex) until it is sent.
#pragma once

#include <cstdint>
#include <mutex>

#include "engine/exsys.h"
#include "engine/instance.h"
#include "modbus/blocks.h"
#include "platform/serial.h"
#include "platform/sock.h"
#include "platform/sysinfo.h"

struct mb_channel;

// The Modbus mutex: it guards every channel record, the channel list and the ranges and status
// bytes of the request and area blocks. Recursive, since a block's exec holds it while it calls
// its send function, a driver entry.
std::recursive_mutex& mb_mutex();

// The driver's kinds of ExSys invoke messages (within the engine's driver range).
enum mb_exsys_kind : uint8_t {
  exsys_pdt_mb_response = 202,
  exsys_pdt_mb_exception = 203,
  exsys_pdt_mb_slave_request = 204,
};
static_assert(exsys_pdt_mb_response >= exsys_pdt_driver_first &&
              exsys_pdt_mb_slave_request <= exsys_pdt_driver_last);

// What the driver hands to exsys_invoke (202 response data, 203 exception, 204 slave request);
// the data bytes follow the record in the same copy, so nothing is left to free when a
// message cannot be queued.
struct mb_event_record {
  uint8_t tid[2];       // 204: the transaction id as received (0 on RTU)
  fb_instance* block;   // the request or area block
  uint16_t length;      // data bytes after the record (202, 204) or the exception code (203)
  uint32_t serving;     // 204: number of the request being served on its channel
  uint32_t connection;  // 204 over TCP: the record of the connection that delivered it
  sock_address from;    // 204 over UDP: the source of the datagram
};

// The socket calls of the driver, the socket layer's own unless modbus_set_sock_ops put others
// in their place (a fuzz target or a test playing the socket layer; NULL puts the socket
// layer's back). Set before modbus_init, restored after modbus_done.
struct mb_sock_ops {
  sock_connection* (*open)(const sock_descriptor* d, sock_tls* tls);
  sock_connection* (*adopt)(const sock_descriptor* d, sock_tls* tls, int32_t socket);
  void (*close)(sock_connection* c);
  void (*disconnect)(sock_connection* c);
  int32_t (*send)(sock_connection* c, const void* data, uint32_t len, uint32_t ignored);
  int32_t (*sendto)(sock_connection* c, const void* data, uint32_t len, const sock_address* to);
  int32_t (*recvfrom)(sock_connection* c, void* buf, uint32_t* len, sock_address* from, uint32_t timeout_ms);
  int32_t (*read_stream)(sock_connection* c, uint8_t* buf, uint32_t n, uint32_t timeout_ms);
  void (*reoffer)(sock_connection* c);
  // send and sendto return at once, whatever the peer does (the socket layer's do: its sockets
  // do not block). Only then does a slave answer a read in the thread that received it; with
  // calls that may wait, every answer is sent from the area's task.
  bool sends_never_wait = false;
};
void modbus_set_sock_ops(const mb_sock_ops* ops);

// A TCP slave channel holds at most its block's maximum connections. A live connection is
// never closed for being quiet (the operating system's keep-alive finds dead peers); a new
// master that finds the table full takes the place of the connection quiet longest, unless
// every one is in the middle of a request.

// What the driver needs of the start-up sizing for the loaded program: a stream connection per
// TCP master channel and per connection a TCP slave channel may take, a datagram socket per UDP
// master and slave channel; in a task, a message per request block and, per slave area block,
// as many as the connections of its slave channel (1 for a serial slave).
extern const sizing_needs modbus_sizing;

void modbus_init();
void modbus_done();
// Channels open now (accepted TCP slave connections included).
uint32_t modbus_channel_count();

bool modbus_send_request(fb_instance* request, mb_channel* channel);

void modbus_rtu_on_receive(serial_event* ev, void* user);
void modbus_master_tcp_on_event(sock_connection* c, sock_event* ev);
void modbus_master_udp_on_event(sock_connection* c, sock_event* ev);
void modbus_slave_on_accept(sock_connection* c, sock_event* ev);
void modbus_slave_conn_on_event(sock_connection* c, sock_event* ev);
void modbus_slave_udp_on_event(sock_connection* c, sock_event* ev);
int8_t modbus_master_on_exsys_event(uint8_t task, uint8_t pre_data_type, uint32_t size, void* data);
int8_t modbus_slave_on_exsys_event(uint8_t task, uint8_t pre_data_type, uint32_t size, void* data);

// The inter-frame gap in character times of a serial channel block: with the gap-in-ms flag
// (baud / (data bits + 2 + e)) x gap / 1000 + 1, e = 1 for stop bits "1,5" and "2", held to
// 65535; without it the gap value itself.
uint16_t mb_serial_gap(const mb_serial_channel_block* b);
