// Serial ports for Modbus RTU: a port opens with its line settings and runs two threads,
// SerialThrRecv (reports received bytes, and the end of a frame once the line has been silent
// for the inter-frame gap) and SerialThrSend (writes one queued message at a time, raising RTS
// around it for RS-485 transceivers). The callback is entered from both threads, never with a
// lock of this driver held. One process-wide serial mutex serialises open, send and close;
// close joins the threads, so it must not be called from the callback. A line that hangs up
// (an unplugged USB adapter) is closed and opened again by its name every 5 s until it is back.
#pragma once

#include <cstdint>

struct serial_port;

struct serial_settings {
  uint32_t baud;
  uint8_t data_bits;
  const char* parity;     // "none", "even", "odd"
  const char* stop_bits;  // "1", "1,5", "2"
  uint16_t gap;           // inter-frame gap in character times
  uint8_t rs485;          // 1: RTS raised while writing
};

constexpr uint32_t SERIAL_EV_DATA = 1;
constexpr uint32_t SERIAL_EV_FRAME_END = 2;
constexpr uint32_t SERIAL_EV_SEND_START = 3;
constexpr uint32_t SERIAL_EV_SENT = 4;

struct serial_event {
  uint32_t kind;
  uint32_t length;
  uint8_t* data;  // valid during the call
};
using serial_callback = void (*)(serial_event* ev, void* user);

// Error codes of serial_open.
constexpr int32_t serial_ok = 0;
constexpr int32_t serial_err_memory = -1;
constexpr int32_t serial_err_open = -2;
constexpr int32_t serial_err_stop_bits = -3;
constexpr int32_t serial_err_parity = -4;

void serial_init();
// The port name is a device path ("/dev/ttyUSB0"), a name under /dev ("ttyS1"), or "COMn",
// which names /dev/ttyS(n-1). Only terminals are opened (anything else gives -2), and only
// the data bits 5 to 8 and the baud rates of the table below (else -2).
serial_port* serial_open(const char* port, serial_callback cb, void* user, const serial_settings* s,
                         int32_t* error);
// 1 when the message was queued; 0 while the previous one is still queued or being written,
// while the line is gone, for a NULL port and for length 0.
int serial_send(serial_port* p, const uint8_t* data, uint32_t len);
// 1 when a port was closed; the cell is cleared. Not from the callback.
int serial_close(serial_port** cell);

uint32_t serial_baud_by_index(uint32_t index);
const char* serial_parity_name(uint32_t index);
const char* serial_stop_bits_name(uint32_t index);
// Index of the first entry equal to text in a NULL-terminated table, or -1.
int32_t string_table_index(const char* const* table, const char* text);

// The inter-frame gap in microseconds: gap x 1000000 x character bits / baud (64-bit, cut to
// 32 bits); character bits are data bits + 2 for stop bits "1", + 3 otherwise. 0 for baud 0.
uint32_t serial_gap_us(uint32_t baud, uint8_t data_bits, const char* stop_bits, uint16_t gap);
// The gap in microseconds of an open port.
uint32_t serial_port_gap_us(const serial_port* p);
