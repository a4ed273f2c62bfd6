#include "host/tuning_port.h"

#include <cstdlib>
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

namespace {

constexpr uint32_t listen_retry_ms = 5000;
constexpr uint32_t send_limit_ms = 2000;  // a frame not sent whole by then drops the tool

// The current connection; guarded by client_lock, taken before mutexSocket.
std::mutex client_lock;
sock_connection* listener = nullptr;
sock_connection* client = nullptr;
bool client_broken = false;  // a frame could not be sent whole: nothing more goes to it

// Held while received frames are handled and answered; taken before client_lock.
std::mutex request_lock;

// Socket event thread only.
bytebuf rx_buf{};
bool last_parse_empty = false;  // the last parse consumed nothing (a frame waits for its rest)
std::vector<uint8_t> rx_scratch;

bool stopping() { return sys_stop_event && event_poll(&sys_stop_event); }

void rx_empty()
{
  rx_buf.length = 0;
  rx_buf.read_pos = 0;
  last_parse_empty = false;
}

void rx_release()
{
  std::free(rx_buf.data);
  rx_buf = bytebuf{};
  last_parse_empty = false;
}

uint32_t rx_unhandled() { return rx_buf.length - rx_buf.read_pos; }

void peer_text(const sock_event* ev, char* out, uint32_t size)
{
  sockaddr_text(&ev->address, out, size);
}

void receive_failed(sock_connection* conn)
{
  if (log_is_error()) log_printf("Error tuning received block\n");
  sock_disconnect(conn);
  rx_empty();
}

// The connection has ended: nothing may reach its record any more.
void forget_client(sock_connection* conn)
{
  bool was = false;
  {
    std::lock_guard<std::mutex> g(client_lock);
    if (client == conn) {
      client = nullptr;
      client_broken = false;
      was = true;
    }
  }
  if (was) tuning_client_stop();
}

}  // namespace

void tuning_start(uint8_t lock)
{
  tuning_lock = lock;
  tuning_hooks h{};
  h.send = tuning_socket_send;
  h.read_area = flash_area_read;
  h.write_area = flash_area_write;
  h.max_write_size = flash_max_write_size;
  h.restart = shutdown_task_start;
  h.trace_mode = exsys_get_trace_mode;
  h.config_select = flash_config_select;
  h.program_info = sys_program_info;
  h.close_client = tuning_close_client;
  if (!lock) {
    // Only a program that was built completely is acted on.
    h.trace_control = exsys_ctrl_trace;
    h.link_options = exsys_set_prep_con;
    h.forced_link = exsys_ctrl_forced_con;
    h.block_param = exsys_ctrl_tag_param;
  }
  tuning_set_hooks(&h);
  exsys_set_tuning_senders(tuning_engine_senders());
  rx_empty();
  // The thread ends by itself once the listener is open (or at stop): nobody joins it.
  thread_start_detached("turning_socket_task", 256, thread_prio_highest(), turning_socket_task, nullptr);
}

uint32_t turning_socket_task(void*)
{
  for (;;) {
    if (stopping()) return 0;
    {
      std::lock_guard<std::mutex> g(client_lock);
      if (listener) return 0;
    }
    sock_descriptor d;
    sock_descriptor_init(SOCK_AF_INET, SOCK_KIND_LISTENER, SOCK_ROLE_SERVER, tuning_port, nullptr,
                         nullptr, 0, tuning_on_accept, nullptr, &d);
    sock_set_max_connections(1, &d);
    sock_connection* c = sock_open(&d, nullptr);
    if (c) {
      std::lock_guard<std::mutex> g(client_lock);
      listener = c;
      return 0;
    }
    if (log_is_error()) log_printf("Error create tuning port\n");
    if (sys_stop_event) {
      if (event_wait(&sys_stop_event, listen_retry_ms)) return 0;
    } else {
      thread_sleep(listen_retry_ms);
    }
  }
}

void tuning_on_accept(sock_connection*, sock_event* ev)
{
  if (!ev) return;
  char peer[64] = "";
  if (ev->code == SOCK_EV_ACCEPT) {
    if (!ev->descriptor) return;
    sock_connection* c = nullptr;
    {
      std::lock_guard<std::mutex> g(client_lock);
      if (client) {
        if (log_is_error()) log_printf("Client socket is busy\n");
        return;
      }
      sock_descriptor_set_callback(SOCK_ROLE_SERVER, tuning_on_data, nullptr, ev->descriptor);
      c = sock_adopt(ev->descriptor, nullptr, int32_t(ev->value));
      if (!c) {
        if (log_is_error()) log_printf("Socket accept fail\n");
        return;
      }
      client = c;
      client_broken = false;
    }
    sock_set_block_size(c, 0);
    rx_empty();
    tuning_client_start();
    peer_text(ev, peer, sizeof peer);
    if (log_is_info()) log_printf("Client from %s %d connected\n", peer, int(sockaddr_port(&ev->address)));
  } else if (ev->code == SOCK_EV_PEER_GONE) {
    peer_text(ev, peer, sizeof peer);
    if (log_is_info())
      log_printf("Client from %s %d disconnected\n", peer, int(sockaddr_port(&ev->address)));
    tuning_client_stop();
    {
      std::lock_guard<std::mutex> g(client_lock);
      client = nullptr;
      client_broken = false;
    }
    rx_release();
  }
}

void tuning_on_data(sock_connection* conn, sock_event* ev)
{
  if (!ev || !conn) return;
  if (ev->code == SOCK_EV_DISCONNECTED) {
    forget_client(conn);
    return;
  }
  if (ev->code != SOCK_EV_DATA) return;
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

uint8_t tuning_socket_send(uint16_t length, const uint8_t* frame, uint8_t)
{
  std::lock_guard<std::mutex> g(client_lock);
  // (Also while the runtime stops: the answer to a restart goes out after the stop began. Once
  // the socket layer has closed every record, a send finds no socket and does nothing.)
  if (!client || client_broken || !frame) return 0;
  uint32_t sent = 0;
  tick_timeout limit;
  timeout_start(send_limit_ms, &limit);
  while (sent < length) {
    const int32_t n = sock_send(client, frame + sent, length - sent, 0);
    if (n > 0) {
      sent += uint32_t(n);
      continue;
    }
    if (!sock_get_status(client).connected) return 0;  // lost: the disconnected events follow
    if (timeout_left(&limit) == 0) break;
    thread_sleep(1);
  }
  if (sent < length) {
    // Half a frame would corrupt the stream: the tool must reconnect.
    client_broken = true;
    sock_disconnect(client);
  }
  return 0;
}

uint8_t tuning_close_client()
{
  std::lock_guard<std::mutex> g(client_lock);
  if (client && !stopping()) sock_disconnect(client);
  return 0;
}

void tuning_finish_requests() { std::lock_guard<std::mutex> g(request_lock); }
