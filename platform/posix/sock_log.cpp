// The log's datagram destination: one UDP socket of the socket layer, one datagram per line.
#include <cstring>

#include "platform/log.h"
#include "platform/sock.h"

namespace {

void* log_sock_open() {
  sock_descriptor d;
  sock_descriptor_init(SOCK_AF_INET, SOCK_KIND_UDP, SOCK_ROLE_NONE, 0, nullptr, nullptr, 0, nullptr, nullptr,
                       &d);
  return sock_open(&d, nullptr);
}

void log_sock_send(void* sock, const void* addr, uint32_t addr_len, const char* data, uint32_t len) {
  if (!sock || !addr) return;
  sock_address to{};
  std::memcpy(&to, addr, addr_len < sizeof to ? addr_len : sizeof to);
  sock_sendto(static_cast<sock_connection*>(sock), data, len, &to);
}

void log_sock_close(void* sock) {
  if (sock) sock_close(static_cast<sock_connection*>(sock));
}

const log_transport transport = {log_sock_open, log_sock_send, log_sock_close};

}  // namespace

// Called once by sock_init_once: from then on log_open sends through the socket layer.
void sock_log_install() { log_set_transport(&transport); }
