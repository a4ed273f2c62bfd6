// The socket layer started for one test (each test runs in a process of its own, and the stop
// event is set once per process), and a recorder of the events that reach a callback.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "platform/queue.h"
#include "platform/sock.h"
#include "platform/thread.h"
#include "platform/sock_peer.h"

namespace sock_test {

// Starts the layer; at the end sets the stop event, closes every connection and stops it,
// as the program's stop sequence does.
struct sock_layer {
  explicit sock_layer(uint32_t event_entries = 64, uint32_t rx_entries = 32, uint32_t rx_idle_ms = 0) {
    if (!sys_stop_event) event_create(&sys_stop_event, 0);
    // The stop event is set once per process: ctest runs every test in a process of its own.
    if (event_poll(&sys_stop_event)) ADD_FAILURE() << "run one socket-layer test per process";
    log_init();
    sock_init_once();
    started = sock_start(thread_prio_highest(), rx_entries, event_entries, rx_idle_ms, 0);
  }
  ~sock_layer() {
    event_set(&sys_stop_event);
    sock_close_all();
    sock_stop();
    queue_wait_finishers();  // closed receive queues are released before the test ends
  }
  int started = 0;
};

struct recorded_event {
  sock_connection* conn;
  uint32_t code;
  uint32_t value;
  std::string data;  // what the callback read (when it reads)
  std::thread::id thread;
  sock_address address;
  uint64_t seq;  // order of delivery across all recorders
};

inline std::atomic<uint64_t> event_seq{0};

// A callback context that records every event; what it does on each event is up to the test.
struct recorder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<recorded_event> events;
  // Called inside the callback after recording (may read, adopt, close ...).
  std::function<void(sock_connection*, sock_event*, recorded_event&)> on_event;

  static void callback(sock_connection* c, sock_event* ev) {
    auto* self = static_cast<recorder*>(c->descriptor.ctx);
    recorded_event e{
        c, ev->code, ev->value, {}, std::this_thread::get_id(), ev->address, event_seq.fetch_add(1)};
    if (self->on_event) self->on_event(c, ev, e);
    std::lock_guard<std::mutex> l(self->m);
    self->events.push_back(e);
    self->cv.notify_all();
  }

  size_t count(uint32_t code) {
    std::lock_guard<std::mutex> l(m);
    size_t n = 0;
    for (auto& e : events)
      if (e.code == code) ++n;
    return n;
  }
  size_t count(uint32_t code, sock_connection* c) {
    std::lock_guard<std::mutex> l(m);
    size_t n = 0;
    for (auto& e : events)
      if (e.code == code && e.conn == c) ++n;
    return n;
  }
  bool wait_count(uint32_t code, size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] {
      size_t k = 0;
      for (auto& e : events)
        if (e.code == code) ++k;
      return k >= n;
    });
  }
  std::vector<recorded_event> snapshot() {
    std::lock_guard<std::mutex> l(m);
    return events;
  }
  std::string all_data(sock_connection* c = nullptr) {
    std::lock_guard<std::mutex> l(m);
    std::string s;
    for (auto& e : events)
      if (!c || e.conn == c) s += e.data;
    return s;
  }
};

// Reads every block waiting on c into e.data (inside a callback).
inline void read_all(sock_connection* c, recorded_event& e) {
  uint8_t buf[2048];
  for (;;) {
    uint32_t len = sizeof buf;
    int32_t n = sock_recv(c, buf, &len, 0);
    if (n <= 0 || static_cast<uint32_t>(n) > sizeof buf) break;
    e.data.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  }
}

// An on_event that reads the data of every data event.
inline void read_data(sock_connection* c, sock_event* ev, recorded_event& e) {
  if (ev->code == SOCK_EV_DATA) read_all(c, e);
}

inline sock_descriptor tcp_client(uint16_t port, recorder* rec, const char* text = "127.0.0.1") {
  sock_descriptor d;
  sock_descriptor_auto(SOCK_KIND_CLIENT, SOCK_ROLE_CLIENT, port, text, &recorder::callback, rec, &d);
  return d;
}

inline sock_descriptor tcp_listener(uint16_t port, recorder* rec, uint16_t max = 0) {
  sock_descriptor d;
  sock_descriptor_init(SOCK_AF_INET, SOCK_KIND_LISTENER, SOCK_ROLE_SERVER, port, "127.0.0.1", nullptr, 0,
                       &recorder::callback, rec, &d);
  sock_set_max_connections(max, &d);
  return d;
}

// An accept handler that adopts every socket with the given role and callback context; direct:
// the adopted connection's callbacks run in the poll thread too.
inline std::function<void(sock_connection*, sock_event*, recorded_event&)> adopt_into(
    recorder* conn_rec, std::vector<sock_connection*>* adopted, std::mutex* mu,
    uint32_t role = SOCK_ROLE_SERVER, bool direct = false) {
  return [=](sock_connection*, sock_event* ev, recorded_event&) {
    if (ev->code != SOCK_EV_ACCEPT) return;
    sock_descriptor_set_callback(role, &recorder::callback, conn_rec, ev->descriptor);
    if (direct) sock_set_direct_callback(1, ev->descriptor);
    sock_connection* c = sock_adopt(ev->descriptor, nullptr, static_cast<int32_t>(ev->value));
    std::lock_guard<std::mutex> l(*mu);
    adopted->push_back(c);
  };
}

// A listener of the layer on a free loopback port that adopts every peer into srec (queued
// callbacks). Declared before the sock_layer, opened after it.
struct adopting_listener {
  recorder lrec, srec;
  std::vector<sock_connection*> adopted;
  std::mutex mu;
  uint16_t port = 0;
  sock_connection* l = nullptr;

  // False (and the test failed) when it does not open.
  bool open(uint16_t max = 0) {
    lrec.on_event = adopt_into(&srec, &adopted, &mu);
    port = free_tcp_port();
    sock_descriptor d = tcp_listener(port, &lrec, max);
    l = sock_open(&d, nullptr);
    if (!l) ADD_FAILURE() << "the listener did not open";
    return l != nullptr;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(mu);
    return adopted.size();
  }
};

// A client of the layer connected to a plain listening socket of the test: connect() opens the
// client, accepts its peer end and waits for the client's connected event, failing the test
// (and returning false) when a step does not come within timeout_ms. Both sockets of the test
// are closed at the end.
struct client_and_peer {
  int listen_fd = -1;
  int peer = -1;
  sock_connection* client = nullptr;

  client_and_peer() = default;
  client_and_peer(const client_and_peer&) = delete;
  client_and_peer& operator=(const client_and_peer&) = delete;
  ~client_and_peer() {
    close_peer();
    close_fd(listen_fd);
  }

  bool connect(recorder* rec, int timeout_ms = 10000) {
    uint16_t port = 0;
    listen_fd = tcp_listen(&port);
    if (listen_fd < 0) {
      ADD_FAILURE() << "no listening socket";
      return false;
    }
    sock_descriptor d = tcp_client(port, rec);
    client = sock_open(&d, nullptr);
    if (!client) {
      ADD_FAILURE() << "the client did not open";
      return false;
    }
    peer = tcp_accept(listen_fd, timeout_ms);
    if (peer < 0) {
      ADD_FAILURE() << "the client did not come to the listener";
      return false;
    }
    if (!rec->wait_count(SOCK_EV_CONNECTED, 1, timeout_ms)) {
      ADD_FAILURE() << "no connected event";
      return false;
    }
    return true;
  }
  void close_peer() {
    close_fd(peer);
    peer = -1;
  }
};

}  // namespace sock_test
