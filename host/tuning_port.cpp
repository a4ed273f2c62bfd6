// The tuning port (tuning_port.h): the listener and its socket callback, the served and the
// waiting tool, the reassembly of received bytes into frames, and the outgoing ring that only
// tuning_send_task sends from; tuning_start installs the protocol's hooks here.
#include "host/tuning_port.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/exsys.h"
#include "host/startup.h"
#include "host/storage.h"
#include "host/tuning.h"
#include "platform/bytebuf.h"
#include "platform/log.h"
#include "platform/sock.h"
#include "platform/thread.h"
#include "platform/time.h"

namespace {

constexpr uint32_t listen_retry_ms = 5000;
// A tool that has taken nothing of what waits for it for this long is dropped: the heartbeat's
// time (it drops a tool that has sent nothing for more than ten ticks of 1000 ms).
constexpr uint32_t behind_limit_ms = 10000;
constexpr uint32_t out_capacity = 64 * 1024;  // bytes of frames waiting for the tool
// Trace notifications leave this much room for the replies.
constexpr uint32_t out_reply_room = 4 * 1024;
constexpr uint32_t writer_chunk = 4096;
constexpr uint32_t writer_idle_ms = 100;  // the writer's longest wait (it watches the stop event)
constexpr uint32_t writer_retry_ms = 2;   // while the connection takes nothing
// While trace notifications come (the last within writer_trace_span_ms), the writer looks for
// them every writer_trace_poll_ms instead of being woken by the task that queued them: a wake-up
// from a task pass would be answered by the writer taking that task's processor in mid-pass.
constexpr uint32_t writer_trace_poll_ms = 2;
constexpr uint32_t writer_trace_span_ms = 1000;
constexpr uint32_t finish_flush_ms = 2000;  // the stop waits this long for the last answers
// The served tool and one that waits for the place.
constexpr uint16_t listener_places = 2;
// A tool that has asked nothing for this long gives its place to a tool that connects.
constexpr uint32_t yield_place_ms = 10000;

// The current connection; guarded by client_lock, taken before mutexSocket. The writer holds
// it for one send that does not wait.
std::mutex client_lock;
sock_connection* listener = nullptr;
sock_connection* client = nullptr;
bool client_broken = false;  // the tool stayed behind: nothing more goes to it
// A tool that connected while the place was held: it is served once the place is free (its
// data waits in its connection meanwhile). Under client_lock.
sock_connection* waiting = nullptr;
// "address port" of the served and the waiting tool, for the log. Under client_lock.
char client_peer[64] = "";
char waiting_peer[64] = "";
bool client_dropped = false;  // the served tool is being dropped for asking nothing

// The served tool is dropped for asking nothing (client_lock held); next: the waiting tool
// that gets the place, or none.
void log_no_request(const char* next) {
  if (!log_is_info()) return;
  if (next)
    log_printf("Client from %s closed: no request for %u s, the place goes to %s\n", client_peer,
               unsigned(yield_place_ms / 1000), next);
  else
    log_printf("Client from %s closed: no request for %u s\n", client_peer, unsigned(yield_place_ms / 1000));
}

// The frames waiting for the tool: a ring of whole frames, appended by every sender (tasks,
// the socket event thread) and taken by the writer thread "tuning_send_task", which alone
// sends on the connection. out_lock guards the ring and nothing else, so a sender never waits
// for the network; it is taken after client_lock.
struct out_ring {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(out_capacity);
  uint32_t head = 0;          // next byte to send
  uint32_t count = 0;         // bytes waiting
  uint32_t generation = 0;    // changes when the ring is emptied for a new connection
  bool open = false;          // a connection takes frames
  uint32_t progress = 0;      // clock_ms when a byte was last taken, or the empty ring filled
  uint32_t trace_ms = 0;      // clock_ms when a notification last came into the empty ring
  bool waiting_long = false;  // the writer waits writer_idle_ms: a notification wakes it
};
struct out_state {
  std::mutex lock;
  std::condition_variable ready;
  out_ring ring;
};
// Never destroyed: the writer thread is detached and may still wait on it while the process
// ends.
out_state& outq = *new out_state();
std::mutex& out_lock = outq.lock;
std::condition_variable& out_ready = outq.ready;
out_ring& out = outq.ring;

// Held while received frames are handled and answered; taken before client_lock.
std::mutex request_lock;

// Socket event thread only.
bytebuf rx_buf{};
bool last_parse_empty = false;  // the last parse consumed nothing (a frame waits for its rest)
std::vector<uint8_t> rx_scratch;

bool stopping() { return sys_stop_event && event_poll(&sys_stop_event); }

void rx_empty() {
  rx_buf.length = 0;
  rx_buf.read_pos = 0;
  last_parse_empty = false;
}

void rx_release() {
  std::free(rx_buf.data);
  rx_buf = bytebuf{};
  last_parse_empty = false;
}

uint32_t rx_unhandled() { return rx_buf.length - rx_buf.read_pos; }

void peer_text(const sock_event* ev, char* out, uint32_t size) { sockaddr_text(&ev->address, out, size); }

void receive_failed(sock_connection* conn) {
  if (log_is_error()) log_printf("Error tuning received block\n");
  sock_disconnect(conn);
  rx_empty();
}

// Drops what waits and lets frames in (a new connection) or keeps them out (none). Under
// out_lock.
void out_reset(bool open) {
  out.head = 0;
  out.count = 0;
  ++out.generation;
  out.open = open;
}

void out_set(bool open) {
  std::lock_guard<std::mutex> g(out_lock);
  out_reset(open);
}

bool is_trace_notification(const uint8_t* frame, uint16_t length) {
  return length > 2 && (frame[2] == tuning_rp_trace_value || frame[2] == tuning_rp_trace_block);
}

// The waiting tool takes the free place (socket event thread): it is served from now on, and
// what it has sent meanwhile is offered again.
void serve_waiting() {
  sock_connection* next = nullptr;
  char peer[64];
  {
    std::lock_guard<std::mutex> g(client_lock);
    if (client || !waiting || stopping()) return;
    next = client = waiting;
    waiting = nullptr;
    client_broken = false;
    client_dropped = false;
    std::memcpy(client_peer, waiting_peer, sizeof client_peer);
    std::memcpy(peer, client_peer, sizeof peer);
    out_set(true);
  }
  rx_empty();
  tuning_client_start();
  if (log_is_info()) log_printf("Client from %s connected\n", peer);
  sock_reoffer(next);
}

// The connection has ended: nothing may reach its record any more. A tool that waited for the
// place takes it.
void forget_client(sock_connection* conn) {
  bool was = false;
  {
    std::lock_guard<std::mutex> g(client_lock);
    if (client == conn) {
      client = nullptr;
      client_broken = false;
      out_set(false);
      was = true;
    } else if (waiting == conn) {
      waiting = nullptr;
    }
  }
  if (!was) return;
  tuning_client_stop();
  rx_release();
  serve_waiting();
}

// The writer's view of the ring: up to `max` bytes from the head, copied.
uint32_t out_peek(uint8_t* buf, uint32_t max, uint32_t* generation) {
  std::unique_lock<std::mutex> g(out_lock);
  while (out.count == 0) {
    if (stopping()) return 0;
    const bool tracing = clock_elapsed(clock_ms(), out.trace_ms) < writer_trace_span_ms;
    out.waiting_long = !tracing;
    out_ready.wait_for(g, std::chrono::milliseconds(tracing ? writer_trace_poll_ms : writer_idle_ms));
    out.waiting_long = false;
  }
  uint32_t n = out.count < max ? out.count : max;
  const uint32_t first = out_capacity - out.head < n ? out_capacity - out.head : n;
  std::memcpy(buf, out.bytes.data() + out.head, first);
  std::memcpy(buf + first, out.bytes.data(), n - first);
  *generation = out.generation;
  return n;
}

constexpr int32_t send_stale = -2;

// Sends on the connection without waiting: the bytes taken, 0 when it takes nothing now, -1
// when there is no connection to send on, send_stale when the bytes were taken from the ring
// of a connection that has ended since (the connection changes under client_lock).
int32_t send_now(const uint8_t* buf, uint32_t n, uint32_t generation) {
  std::lock_guard<std::mutex> g(client_lock);
  {
    std::lock_guard<std::mutex> o(out_lock);
    if (generation != out.generation) return send_stale;
  }
  if (!client || client_broken) return -1;
  const int32_t sent = sock_send(client, buf, n, 0);
  if (sent > 0) return sent;
  return sock_get_status(client).connected ? 0 : -1;
}

// A tool that stays behind is dropped; frames are never cut, so it must reconnect.
void drop_behind_tool() {
  std::lock_guard<std::mutex> g(client_lock);
  if (!client || client_broken) return;
  client_broken = true;
  out_set(false);
  sock_disconnect(client);
}

// "tuning_send_task": the one thread that sends to the tool. It ends with the stop, once
// nothing waits any more (the last answers go out first).
uint32_t tuning_send_task(void*) {
  std::vector<uint8_t> chunk(writer_chunk);
  for (;;) {
    uint32_t generation = 0;
    const uint32_t n = out_peek(chunk.data(), writer_chunk, &generation);
    if (n == 0) return 0;  // stopping, nothing waits
    const int32_t sent = send_now(chunk.data(), n, generation);
    if (sent == send_stale) continue;
    bool behind = false;
    {
      std::lock_guard<std::mutex> g(out_lock);
      if (generation == out.generation) {
        const uint32_t now = clock_ms();
        if (sent > 0) {
          out.head = (out.head + uint32_t(sent)) % out_capacity;
          out.count -= uint32_t(sent);
          out.progress = now;
        } else if (sent < 0) {
          out_reset(false);  // nobody to send to: the disconnected events follow
        } else {
          behind = clock_elapsed(now, out.progress) >= behind_limit_ms;
        }
      }
    }
    if (behind) drop_behind_tool();
    if (sent == 0) thread_sleep(writer_retry_ms);
  }
}

}  // namespace

void tuning_start(uint8_t lock) {
  tuning_lock = lock;
  tuning_hooks h{};
  h.send = tuning_socket_send;
  h.read_area = flash_area_read;
  h.write_area = flash_area_write;
  h.max_write_size = flash_max_write_size;
  h.restart = sys_restart_by_tool;
  h.trace_mode = exsys_get_trace_mode;
  h.config_select = flash_config_select;
  h.program_info = sys_program_info;
  h.close_client = tuning_close_client;
  if (!lock) {
    // Only a program that was built completely is acted on.
    h.trace_control = exsys_ctrl_trace;
    h.set_prep_con = exsys_set_prep_con;
    h.ctrl_forced_con = exsys_ctrl_forced_con;
    h.ctrl_tag_param = exsys_ctrl_tag_param;
  }
  tuning_set_hooks(&h);
  exsys_set_tuning_senders(tuning_engine_senders());
  rx_empty();
  // One writer for the life of the process (it ends with the stop).
  static std::atomic<bool> writer_started{false};
  if (!writer_started.exchange(true) &&
      !thread_start_detached("tuning_send_task", 256, thread_prio_normal(), tuning_send_task, nullptr) &&
      log_is_error())
    log_printf("Error create tuning send task\n");
  // The thread ends by itself once the listener is open (or at stop): nobody joins it.
  thread_start_detached("turning_socket_task", 256, thread_prio_highest(), turning_socket_task, nullptr);
}

uint32_t turning_socket_task(void*) {
  for (;;) {
    if (stopping()) return 0;
    {
      std::lock_guard<std::mutex> g(client_lock);
      if (listener) return 0;
    }
    sock_descriptor d;
    sock_descriptor_init(SOCK_AF_INET, SOCK_KIND_LISTENER, SOCK_ROLE_SERVER, tuning_port, nullptr, nullptr, 0,
                         tuning_on_accept, nullptr, &d);
    sock_set_max_connections(listener_places, &d);
    sock_connection* c = sock_open(&d, nullptr);
    if (c) {
      // A port that is taken now: the socket layer listens on it as soon as it can.
      if (sock_get_status(c).socket < 0) log_printf("Error create tuning port\n");
      std::lock_guard<std::mutex> g(client_lock);
      listener = c;
      return 0;
    }
    log_printf("Error create tuning port\n");
    if (sys_stop_event) {
      if (event_wait(&sys_stop_event, listen_retry_ms)) return 0;
    } else {
      thread_sleep(listen_retry_ms);
    }
  }
}

void tuning_on_accept(sock_connection*, sock_event* ev) {
  if (!ev) return;
  char peer[64] = "";
  if (ev->code == SOCK_EV_ACCEPT) {
    if (!ev->descriptor) return;
    char addr[48] = "";
    peer_text(ev, addr, sizeof addr);
    std::snprintf(peer, sizeof peer, "%s %d", addr, int(sockaddr_port(&ev->address)));
    sock_connection* c = nullptr;
    bool served = false;
    {
      std::lock_guard<std::mutex> g(client_lock);
      if (waiting) {
        // (Not while the listener takes two at most.)
        if (log_is_error()) log_printf("Client socket is busy\n");
        return;
      }
      sock_descriptor_set_callback(SOCK_ROLE_SERVER, tuning_on_data, nullptr, ev->descriptor);
      c = sock_adopt(ev->descriptor, nullptr, int32_t(ev->value));
      if (!c) {
        if (log_is_error()) log_printf("Socket accept fail\n");
        return;
      }
      sock_set_block_size(c, 0);
      if (!client) {
        client = c;
        client_broken = false;
        client_dropped = false;
        std::memcpy(client_peer, peer, sizeof client_peer);
        out_set(true);
        served = true;
      } else {
        // The place is held: the newcomer waits for it. A tool that has asked nothing for the
        // heartbeat's time gives it up now (its disconnected event hands the place on).
        waiting = c;
        std::memcpy(waiting_peer, peer, sizeof waiting_peer);
        if (tuning_request_idle_ms() >= yield_place_ms) {
          if (!client_dropped) log_no_request(peer);
          client_dropped = true;
          sock_disconnect(client);
        } else if (log_is_error()) {
          log_printf("Client socket is busy\n");
        }
      }
    }
    if (!served) return;
    rx_empty();
    tuning_client_start();
    if (log_is_info()) log_printf("Client from %s connected\n", peer);
  } else if (ev->code == SOCK_EV_PEER_GONE) {
    // The connection's own disconnected event has already ended its service (forget_client).
    peer_text(ev, peer, sizeof peer);
    if (log_is_info()) log_printf("Client from %s %d disconnected\n", peer, int(sockaddr_port(&ev->address)));
  }
}

void tuning_on_data(sock_connection* conn, sock_event* ev) {
  if (!ev || !conn) return;
  if (ev->code == SOCK_EV_DISCONNECTED) {
    forget_client(conn);
    return;
  }
  if (ev->code != SOCK_EV_DATA) return;
  {
    std::lock_guard<std::mutex> g(client_lock);
    if (conn != client) {
      // A tool waiting for the place: its data stays in its connection until it is served.
      ev->code = 0;
      return;
    }
  }
  bool failed = false;
  for (;;) {
    // 1: take a waiting block over.
    uint8_t* peeked = nullptr;
    const int32_t waiting = sock_peek(conn, &peeked, nullptr);
    if (waiting > 0) {
      rx_scratch.resize(size_t(waiting));
      uint32_t len = uint32_t(waiting);
      const int32_t got = sock_recv(conn, rx_scratch.data(), &len, 0);
      if (got <= 0 || uint32_t(got) > rx_scratch.size() ||
          !bytebuf_append(&rx_buf, rx_scratch.data(), uint32_t(got))) {
        receive_failed(conn);
        return;
      }
      if (log_is_verbose()) log_printf("receive block len: %d\n", int(got));
      last_parse_empty = false;
    } else {
      // 2: nothing more waiting.
      if (failed) {
        receive_failed(conn);
        return;
      }
      if (rx_unhandled() == 0) {
        rx_empty();
        return;
      }
      if (last_parse_empty) return;  // an incomplete frame waits for its rest
    }
    // 3: parse what is unhandled.
    const uint32_t unhandled = rx_unhandled();
    const uint16_t count = uint16_t(unhandled > 65535 ? 65535 : unhandled);
    uint16_t consumed = 0;
    int8_t r;
    {
      std::lock_guard<std::mutex> g(request_lock);
      r = tuning_process_frames(count, rx_buf.data + rx_buf.read_pos, &consumed);
    }
    // 4: what was handled is never handed in again, whatever the result.
    bytebuf_consume(&rx_buf, consumed);
    last_parse_empty = consumed == 0;
    if (r < 0) {
      if (failed) {
        receive_failed(conn);
        return;
      }
      failed = true;
      continue;
    }
    failed = false;
    if (log_is_verbose()) log_printf("unpack block len: %d\n", int(count));
    // 5
    if (rx_unhandled() == 0) {
      rx_empty();
      return;
    }
  }
}

uint8_t tuning_socket_send(uint16_t length, const uint8_t* frame, uint8_t) {
  // (Also while the runtime stops: the answer to a restart goes out after the stop began. Once
  // the socket layer has closed every record, the connection is gone and nothing is taken.)
  if (!frame || length == 0) return 0;
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(out_lock);
    if (!out.open) return tuning_not_connected;
    const uint32_t room = out_capacity - out.count;
    const bool notification = is_trace_notification(frame, length);
    const uint32_t keep = notification ? out_reply_room : 0;
    // A frame goes in whole or not at all: a report that does not fit stays pending.
    if (uint32_t(length) + keep > room) return tuning_not_connected;
    const uint32_t tail = (out.head + out.count) % out_capacity;
    const uint32_t first = out_capacity - tail < length ? out_capacity - tail : length;
    std::memcpy(out.bytes.data() + tail, frame, first);
    std::memcpy(out.bytes.data(), frame + first, length - first);
    if (out.count == 0) {
      out.progress = clock_ms();
      if (notification) out.trace_ms = out.progress;
      wake = !notification || out.waiting_long;
    }
    out.count += length;
  }
  if (wake) out_ready.notify_one();
  return 0;
}

uint8_t tuning_close_client() {
  std::lock_guard<std::mutex> g(client_lock);
  if (!client || stopping()) return 0;
  if (!client_dropped) {
    client_dropped = true;
    log_no_request(waiting ? waiting_peer : nullptr);
  }
  sock_disconnect(client);
  return 0;
}

void tuning_finish_requests() {
  { std::lock_guard<std::mutex> g(request_lock); }
  // ... and until their answers have left (or the tool is gone).
  tick_timeout limit;
  timeout_start(finish_flush_ms, &limit);
  while (timeout_left(&limit) != 0) {
    {
      std::lock_guard<std::mutex> g(out_lock);
      if (out.count == 0) return;
    }
    thread_sleep(writer_retry_ms);
  }
}
