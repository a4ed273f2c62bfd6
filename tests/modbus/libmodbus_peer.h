// libmodbus as the other end of a Modbus TCP link: a master (one connection) and a server that
// serves one connection at a time from a register/coil mapping in a thread of its own.
#pragma once

#include <errno.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace mbtest {

struct libmodbus_master {
  modbus_t* ctx = nullptr;
  explicit libmodbus_master(uint16_t port) {
    ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_set_response_timeout(ctx, 0, 600000);
    for (int i = 0; i < 100 && modbus_connect(ctx) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~libmodbus_master() {
    modbus_close(ctx);
    modbus_free(ctx);
  }
};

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
    listen_fd = modbus_tcp_listen(ctx, 1);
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
    while (!stop) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(listen_fd, &set);
      timeval tv{0, 50000};
      if (select(listen_fd + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
      int lfd = listen_fd;
      const int fd = modbus_tcp_accept(ctx, &lfd);
      if (fd < 0) continue;
      while (!stop) {
        fd_set rs;
        FD_ZERO(&rs);
        FD_SET(fd, &rs);
        timeval t2{0, 50000};
        if (select(fd + 1, &rs, nullptr, nullptr, &t2) <= 0) continue;
        uint8_t q[MODBUS_TCP_MAX_ADU_LENGTH];
        const int n = modbus_receive(ctx, q);
        if (n < 0) break;
        if (n == 0) continue;
        ++requests;
        if (!silent) modbus_reply(ctx, q, n, map);
      }
      close(fd);
    }
  }
};

}  // namespace mbtest
