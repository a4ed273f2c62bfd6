// Diagnostic output: one formatted line per call, printed on the console or, once the project
// has named a debug address and port and the log socket is open, sent as one UDP datagram.
// Every thread logs. The log mutex guards the destination state and is a leaf: it is never
// held while the socket layer is called (the socket layer itself logs under its own mutex).
// Levels: 0 nothing wanted, 1 errors, 2 information, 3+ verbose; every level test passes until
// the project's level is applied (the first level set after the destination), so no start-up
// line falls between the destination and the level.
#pragma once

#include <cstdint>

// Set by the host when the program runs as a service. Lines go to standard output all the
// same: that is where a service's log goes (the journal, or the instance's service.log).
extern uint8_t sys_service_mode;

constexpr uint32_t log_line_size = 1024;

void log_init();
// Keeps the text by pointer (it must outlive the logging), the port and the level-change
// callback; the next log_set_level ends the pass-all.
void log_set_destination(const char* address, uint16_t port, void (*on_level)());
// 1 when the log socket is open after the call. Opens nothing for port 0, an absent or empty
// text, or a text that is not a numeric IPv4 address (lines then stay on the console).
int log_open();
// 1 when a log socket was open: it is closed once no line is being sent through it, so the
// caller must not hold a lock that the transport's send waits for (the stop sequence calls it
// holding nothing).
int log_close();
uint8_t log_set_level(uint8_t level);  // returns 0
uint8_t log_get_level();
bool log_is_error();
bool log_is_info();
bool log_is_verbose();

// Formats one line into at most 1024 bytes; a longer text is cut to its first 1023 bytes and
// a line feed. Adds nothing to the text. Does not test the level.
void log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The datagram side, provided by the socket layer. open: an IPv4 datagram socket on any local
// address and port, NULL on failure. send: one datagram to the socket address given (a
// struct sockaddr of addr_len bytes). close: closes what open returned. Called without any
// lock of the log held.
struct log_transport {
  void* (*open)();
  void (*send)(void* sock, const void* addr, uint32_t addr_len, const char* data, uint32_t len);
  void (*close)(void* sock);
};
// The record is copied. NULL removes the transport (log_open then opens nothing).
void log_set_transport(const log_transport* t);
