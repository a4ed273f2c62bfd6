// libmodbus as the other end of a Modbus TCP link: a master (one connection) and a server that
// serves its connections from a register/coil mapping in a thread of its own.
#pragma once

#include <errno.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace mbtest {

struct libmodbus_master {
  modbus_t* ctx = nullptr;
  explicit libmodbus_master(uint16_t port) {
    ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_set_response_timeout(ctx, 0, 600000);
    for (int i = 0; i < 100 && modbus_connect(ctx) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~libmodbus_master() {
    modbus_close(ctx);
    modbus_free(ctx);
  }
};

// The smallest libmodbus server: one thread, select over the listener and every connection,
// modbus_receive and modbus_reply on a mapping of 32 coils and 20 holding registers.
struct libmodbus_server {
  modbus_t* ctx = nullptr;
  modbus_mapping_t* map = nullptr;
  int listen_fd = -1;
  uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> requests{0};
  std::atomic<bool> silent{false};
  std::thread thread;

  libmodbus_server() {
    ctx = modbus_new_tcp("127.0.0.1", 0);
    map = modbus_mapping_new(32, 0, 20, 0);
    listen_fd = modbus_tcp_listen(ctx, 64);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    thread = std::thread([this] { run(); });
  }
  ~libmodbus_server() {
    stop = true;
    thread.join();
    if (listen_fd >= 0) close(listen_fd);
    modbus_mapping_free(map);
    modbus_free(ctx);
  }
  void run() {
    if (listen_fd < 0) return;
    fd_set all;
    FD_ZERO(&all);
    FD_SET(listen_fd, &all);
    int top = listen_fd;
    uint8_t q[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stop) {
      fd_set rd = all;
      timeval tv{0, 50000};
      if (select(top + 1, &rd, nullptr, nullptr, &tv) <= 0) continue;
      for (int fd = 0; fd <= top; ++fd) {
        if (!FD_ISSET(fd, &rd)) continue;
        if (fd == listen_fd) {
          const int c = accept(listen_fd, nullptr, nullptr);
          if (c >= 0 && c < FD_SETSIZE) {
            FD_SET(c, &all);
            top = std::max(top, c);
          } else if (c >= 0) {
            close(c);
          }
          continue;
        }
        modbus_set_socket(ctx, fd);
        const int n = modbus_receive(ctx, q);
        if (n > 0) {
          ++requests;
          if (!silent) modbus_reply(ctx, q, n, map);
        } else if (n < 0) {
          close(fd);
          FD_CLR(fd, &all);
        }
      }
    }
    for (int fd = 0; fd <= top; ++fd)
      if (fd != listen_fd && FD_ISSET(fd, &all)) close(fd);
  }
};

}  // namespace mbtest
