// Logging (log.h): the console or the UDP log socket as destination, the level with its
// pass-all until the project's level is applied, and one line per call under the log mutex.
#include "platform/log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

uint8_t sys_service_mode = 0;

namespace {

std::mutex g_log_m;  // guards everything below except the atomics
const char* g_address = nullptr;
uint16_t g_port = 0;
sockaddr_in g_dest{};
bool g_dest_numeric = false;
void (*g_on_level)() = nullptr;
void* g_sock = nullptr;
log_transport g_transport{};
bool g_have_transport = false;

std::atomic<uint8_t> g_level{0};
std::atomic<bool> g_pass_all{true};
bool g_dest_set = false;             // a destination was set: the next level set ends the pass-all
std::atomic<uint32_t> g_sending{0};  // lines being handed to the socket right now

thread_local bool t_in_send = false;  // a line logged by the socket layer while sending

void console_write(const char* p, uint32_t n) {
  while (n > 0) {
    ssize_t w = ::write(1, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= uint32_t(w);
  }
}

}  // namespace

void log_init() {
  // The log mutex is a static object, valid before this call; nothing else to create.
}

void log_set_destination(const char* address, uint16_t port, void (*on_level)()) {
  std::lock_guard<std::mutex> l(g_log_m);
  g_dest_set = true;
  g_address = address;
  g_port = port;
  g_on_level = on_level;
  g_dest = sockaddr_in{};
  g_dest.sin_family = AF_INET;
  g_dest.sin_port = htons(port);
  g_dest_numeric = address && inet_pton(AF_INET, address, &g_dest.sin_addr) == 1;
  if (!g_dest_numeric) g_dest.sin_addr.s_addr = htonl(INADDR_ANY);
}

void log_set_transport(const log_transport* t) {
  std::lock_guard<std::mutex> l(g_log_m);
  if (t && t->open && t->send && t->close) {
    g_transport = *t;
    g_have_transport = true;
  } else {
    g_transport = log_transport{};
    g_have_transport = false;
  }
}

int log_open() {
  log_transport tr;
  std::string refused;
  {
    std::lock_guard<std::mutex> l(g_log_m);
    if (g_sock) return 1;
    if (g_port == 0 || !g_address || !g_address[0] || !g_have_transport) return 0;
    if (!g_dest_numeric) refused = g_address;
    tr = g_transport;
  }
  if (!refused.empty()) {
    // A start-up line: it goes out whatever the level. Lines stay on the console.
    log_printf("Error: debug address \"%s\" is not an IPv4 address\n", refused.c_str());
    return 0;
  }
  void* s = tr.open();
  if (!s) return 0;
  {
    std::lock_guard<std::mutex> l(g_log_m);
    if (!g_sock) {
      g_sock = s;
      return 1;
    }
  }
  tr.close(s);  // another thread opened one meanwhile
  return 1;
}

int log_close() {
  void* s;
  log_transport tr;
  {
    std::lock_guard<std::mutex> l(g_log_m);
    s = g_sock;
    g_sock = nullptr;
    tr = g_transport;
  }
  if (!s) return 0;
  while (g_sending.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  tr.close(s);
  return 1;
}

uint8_t log_set_level(uint8_t level) {
  void (*cb)() = nullptr;
  {
    std::lock_guard<std::mutex> l(g_log_m);
    g_level.store(level);
    // The project's level is applied: from now on it governs the level tests.
    if (g_dest_set) g_pass_all.store(false);
    cb = g_on_level;
  }
  if (level != 0 && cb) cb();
  return 0;
}

uint8_t log_get_level() { return g_level.load(); }

bool log_is_error() { return g_pass_all.load() || log_get_level() > 0; }
bool log_is_info() { return g_pass_all.load() || log_get_level() > 1; }
bool log_is_verbose() { return g_pass_all.load() || log_get_level() > 2; }

void log_printf(const char* format, ...) {
  char line[log_line_size];
  va_list ap;
  va_start(ap, format);
  int r = std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  if (r <= 0) return;  // nothing, or the formatter failed: nothing is emitted
  uint32_t len = uint32_t(r);
  if (len > log_line_size - 1) {
    // The formatter kept the first 1023 bytes; the last byte ends the cut line.
    len = log_line_size;
    line[log_line_size - 1] = '\n';
  }

  void* sock = nullptr;
  log_transport tr{};
  sockaddr_in dest{};
  if (!t_in_send) {
    std::lock_guard<std::mutex> l(g_log_m);
    if (g_sock) {
      sock = g_sock;
      tr = g_transport;
      dest = g_dest;
      g_sending.fetch_add(1);
    }
  }
  if (!sock) {
    console_write(line, len);
    return;
  }
  t_in_send = true;
  tr.send(sock, &dest, sizeof dest, line, len);
  t_in_send = false;
  g_sending.fetch_sub(1);
}
