// The socket layer's records, descriptor builders and API.
#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/log.h"
#include "platform/posix/sock_internal.h"
#include "platform/posix/sock_tls_session.h"
#include "platform/queue.h"
#include "platform/sock.h"

void sock_log_install();  // sock_log.cpp

namespace {

std::once_flag init_once;

bool stopping() { return event_poll(&sys_stop_event) != 0; }

// The handle given to callers is the base part of a sock_record, so this downcast holds just for
// pointers that came from this layer's table.
sock_record* as_record(sock_connection* c) { return static_cast<sock_record*>(c); }

// A free record (socket 0), else a new one at the end of the table. NULL when none can be had.
sock_record* take_record() {
  sock_module& m = sock_mod();
  for (auto& r : m.table)
    if (r->socket == 0) return r.get();
  try {
    auto r = std::make_unique<sock_record>();
    r->index = static_cast<uint32_t>(m.table.size());
    m.table.push_back(std::move(r));
    return m.table.back().get();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Back to a free record; its counters go on, so older event entries and threads see the change.
void free_record(sock_record* r) {
  uint32_t index = r->index, instance = r->instance + 1, epoch = r->epoch + 1, gen = r->gen + 1;
  *r = sock_record{};
  r->index = index;
  r->instance = instance;
  r->epoch = epoch;
  r->gen = gen;
}

bool parse_address(uint32_t family, const char* text, uint8_t out[16]) {
  std::memset(out, 0, 16);
  if (!text) return false;
  if (family == SOCK_AF_INET) return inet_pton(AF_INET, text, out) == 1;
  if (family == SOCK_AF_INET6) return inet_pton(AF_INET6, text, out) == 1;
  return false;
}

bool addr_is_zero(const uint8_t a[16]) {
  for (int i = 0; i < 16; ++i)
    if (a[i]) return false;
  return true;
}

int new_socket(uint32_t family, int type) {
  int af = sock_native_family(family);
  if (af < 0) return -1;
  return socket(af, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

bool bind_local(int fd, const sock_descriptor& d, uint16_t port) {
  sock_address a = sock_make_address(d.family, port, d.local_addr, d.scope);
  return bind(fd, reinterpret_cast<const sockaddr*>(&a), sockaddr_len(d.family)) == 0;
}

// Moves the TLS settings of the caller into the record (the caller's record is cleared).
void take_tls(sock_record* r, sock_tls* tls) {
  if (!tls) return;
  r->tls.context = tls->context;
  r->tls.requested = tls->requested;
  *tls = sock_tls{};
}

void release_tls(sock_tls* tls) {
  if (!tls) return;
  tls_context_free(tls->context);
  *tls = sock_tls{};
}

}  // namespace

// ---- module ------------------------------------------------------------------------------------

sock_module& sock_mod() {
  // Never destroyed: threads that outlive a test's scope may still take its mutexes.
  static sock_module* m = new sock_module();
  return *m;
}

thread_local bool sock_delivers_itself = false;

void sock_lock() { mutex_lock(&sock_mod().mutexSocket); }
void sock_unlock() {
  sock_module& m = sock_mod();
  mutex_unlock(&m.mutexSocket);
  // Whoever queued an entry checks the flag at its own last release; a release that finds
  // it taken leaves the wake-up to the one that took it. A poll thread in its pass delivers
  // what it queued at the pass's end, or wakes the event thread then.
  if (sock_delivers_itself) return;
  if (m.wake_events.load(std::memory_order_acquire) && !mutex_is_owned(&m.mutexSocket) &&
      m.wake_events.exchange(false, std::memory_order_acq_rel)) {
    event_set(&m.events_ready);
  }
}

void sock_init_once() {
  std::call_once(init_once, [] {
    sock_module& m = sock_mod();
    mutex_create(&m.mutexSocket);
    mutex_create(&m.mutexCallCB);
    event_create(&m.events_ready, 0);
    m.rx_notifier = notifier{notifier_release_mutex, &m.mutexSocket};
    // The platform needs no socket-library start; open and close one stream socket so a
    // system without sockets shows at once.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) close(fd);
    sock_log_install();
    m.initialised = true;
  });
}

void sock_set_restart_hook(void (*hook)()) {
  sock_init_once();
  sock_lock();
  sock_mod().restart_hook = hook;
  sock_unlock();
}

int sock_start(int32_t priority, uint32_t rx_entries, uint32_t event_entries, uint32_t rx_idle_ms,
               uint32_t send_ms) {
  sock_init_once();
  sock_module& m = sock_mod();
  sock_lock();
  if (m.started) {
    sock_unlock();
    return 0;
  }
  m.priority = priority;
  m.rx_entries = rx_entries ? rx_entries : 32;
  m.event_entries = event_entries ? event_entries : 1;
  m.rx_idle_ms = rx_idle_ms;
  m.send_ms = send_ms;
  sock_events_clear();
  m.started = true;
  m.event_thread = thread_start("SockThrEvnt", 512, priority, SockThrEvnt, nullptr);
  sock_start_poll_thread(0);
  sock_unlock();
  return 1;
}

int sock_stop() {
  if (!stopping()) return 0;
  sock_module& m = sock_mod();
  if (!m.initialised) return 1;
  mutex_lock(&m.mutexCallCB);
  sock_lock();
  m.started = false;
  std::vector<thread_handle> threads = std::move(m.poll_threads);
  m.poll_threads.clear();
  thread_handle ev = m.event_thread;
  m.event_thread = nullptr;
  sock_unlock();
  mutex_unlock(&m.mutexCallCB);
  thread_close(ev);
  for (thread_handle t : threads) thread_close(t);
  sock_join_reaped();
  sock_lock();
  sock_events_clear();
  for (int fd : m.wake_fds) close(fd);
  m.wake_fds.clear();
  sock_unlock();
  return 1;
}

// ---- descriptors ------------------------------------------------------------------------------

sock_descriptor* sock_descriptor_init(uint32_t family, uint32_t kind, uint32_t role, uint16_t port,
                                      const char* local_text, const char* remote_text, uint32_t scope,
                                      sock_callback cb, void* ctx, sock_descriptor* out) {
  if (!out) return nullptr;
  *out = sock_descriptor{};
  out->family = family;
  out->kind = kind;
  out->role = role;
  out->port = port;
  parse_address(family, local_text, out->local_addr);
  parse_address(family, remote_text, out->remote_addr);
  out->scope = scope;
  out->callback = cb;
  out->ctx = ctx;
  return out;
}

sock_descriptor* sock_descriptor_host(uint32_t family, uint32_t kind, uint32_t role, uint16_t port,
                                      const char* host, sock_callback cb, void* ctx, sock_descriptor* out) {
  if (!out || kind != SOCK_KIND_CLIENT || !host || !*host) return nullptr;
  sock_descriptor_init(family, kind, role, port, nullptr, nullptr, 0, cb, ctx, out);
  out->host = host;
  return out;
}

sock_descriptor* sock_descriptor_auto(uint32_t kind, uint32_t role, uint16_t port, const char* text,
                                      sock_callback cb, void* ctx, sock_descriptor* out) {
  if (!out || !text) return nullptr;
  if (std::strchr(text, ':'))
    return sock_descriptor_init(SOCK_AF_INET6, kind, role, port, nullptr, text, 0, cb, ctx, out);
  if (sockaddr_is_numeric(SOCK_AF_INET, text))
    return sock_descriptor_init(SOCK_AF_INET, kind, role, port, nullptr, text, 0, cb, ctx, out);
  return sock_descriptor_host(SOCK_AF_INET, kind, role, port, text, cb, ctx, out);
}

sock_descriptor* sock_descriptor_set_callback(uint32_t role, sock_callback cb, void* ctx,
                                              sock_descriptor* d) {
  if (!d) return nullptr;
  d->role = role;
  d->callback = cb;
  d->ctx = ctx;
  return d;
}

sock_descriptor* sock_set_max_connections(uint16_t max, sock_descriptor* d) {
  if (d) d->max_connections = max;
  return d;
}

sock_descriptor* sock_set_direct_callback(uint8_t flag, sock_descriptor* d) {
  if (d) d->direct = flag;
  return d;
}

sock_descriptor* sock_set_rx_idle(uint32_t ms, sock_descriptor* d) {
  if (d) d->rx_idle_ms = ms;
  return d;
}

// ---- socket addresses ---------------------------------------------------------------------------

sock_address* sockaddr_from_text(uint32_t family, uint16_t port, const char* text, uint32_t scope,
                                 sock_address* out) {
  if (!out) return nullptr;
  uint8_t a[16];
  parse_address(family, text, a);
  *out = sock_make_address(family, port, a, scope);
  return out;
}

sock_address* sockaddr_remote_port(const sock_descriptor* d, uint16_t port, sock_address* out) {
  if (!out) return nullptr;
  if (!d) {
    *out = sock_address{};
    return out;
  }
  *out = sock_make_address(d->family, port, d->remote_addr, d->scope);
  return out;
}

uint32_t sockaddr_len(uint32_t family) {
  if (family == SOCK_AF_INET) return sizeof(sockaddr_in);
  if (family == SOCK_AF_INET6) return sizeof(sockaddr_in6);
  return 0;
}

int sockaddr_is_numeric(uint32_t family, const char* text) {
  uint8_t a[16];
  return parse_address(family, text, a) ? 1 : 0;
}

uint32_t sockaddr_family(const sock_address* a) {
  if (!a) return 0;
  if (a->family == AF_INET) return SOCK_AF_INET;
  if (a->family == AF_INET6) return SOCK_AF_INET6;
  return 0;
}

// The port is stored in network byte order. Port 8080 is 0x1F90, held as the bytes 1F 90; a
// little-endian machine reads them as 0x901F, and ntohs turns that back into 8080.
uint16_t sockaddr_port(const sock_address* a) { return a ? ntohs(a->port) : 0; }

char* sockaddr_text(const sock_address* a, char* out, uint32_t size) {
  if (!out || size == 0) return out;
  out[0] = 0;
  if (!a) return out;
  if (a->family == AF_INET) {
    sockaddr_in s;
    std::memcpy(&s, a, sizeof s);
    if (!inet_ntop(AF_INET, &s.sin_addr, out, size)) out[0] = 0;
  } else if (a->family == AF_INET6) {
    sockaddr_in6 s;
    std::memcpy(&s, a, sizeof s);
    if (!inet_ntop(AF_INET6, &s.sin6_addr, out, size)) out[0] = 0;
  }
  return out;
}

// ---- opening ----------------------------------------------------------------------------------

sock_connection* sock_open(const sock_descriptor* d, sock_tls* tls) {
  if (!d) return nullptr;
  sock_init_once();
  sock_module& m = sock_mod();
  bool tls_wanted = tls && (tls->requested || tls->context);
  if (tls_wanted && !tls->context) return nullptr;  // TLS asked for, never plain text
  if (d->kind > SOCK_KIND_CLIENT || d->kind == SOCK_KIND_ACCEPTED || sock_native_family(d->family) < 0) {
    if (d->kind != SOCK_KIND_UDP) release_tls(tls);
    return nullptr;
  }
  if (d->kind == SOCK_KIND_CLIENT && d->host.empty() && addr_is_zero(d->remote_addr) && tls_wanted) {
    // A TLS client needs a peer to verify; an all-zero address names none.
    release_tls(tls);
    return nullptr;
  }
  sock_lock();
  sock_record* r = take_record();
  if (!r) {
    sock_unlock();
    if (d->kind != SOCK_KIND_UDP) release_tls(tls);
    return nullptr;
  }
  int fd = -1;
  bool ok = false;
  queue* rx = nullptr;
  r->descriptor = *d;
  r->descriptor.accept_count = 0;
  switch (d->kind) {
    case SOCK_KIND_UDP: {
      fd = new_socket(d->family, SOCK_DGRAM);
      int one = 1;
      ok = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) == 0 &&
           bind_local(fd, *d, d->port);
      if (ok) {
        rx = queue_create(m.rx_entries, sizeof(sock_address));
        ok = rx != nullptr;
      }
      break;
    }
    case SOCK_KIND_LISTENER:
      r->socket = -1;
      fd = sock_open_listening(r);
      ok = true;  // a port that cannot be had now is tried again
      break;
    case SOCK_KIND_CLIENT:
      fd = new_socket(d->family, SOCK_STREAM);
      ok = fd >= 0 && bind_local(fd, *d, 0);
      break;
  }
  if (!ok) {
    if (fd >= 0) close(fd);
    free_record(r);
    sock_unlock();
    if (d->kind != SOCK_KIND_UDP) release_tls(tls);
    return nullptr;
  }
  r->socket = fd;
  r->rx = rx;
  if (d->kind == SOCK_KIND_UDP) sock_open_io(r);
  r->state = d->kind == SOCK_KIND_CLIENT ? SOCK_STATE_WAIT : 0;
  r->timer = tick_timeout{0, 0};
  if (d->kind == SOCK_KIND_UDP)
    release_tls(tls);  // datagram sockets carry no TLS
  else
    take_tls(r, tls);
  if (d->kind == SOCK_KIND_LISTENER && fd < 0) sock_listener_failed(r);
  sock_wake_poll(r);
  sock_unlock();
  return r;
}

sock_connection* sock_adopt(const sock_descriptor* d, sock_tls* tls, int32_t fd) {
  if (!d || fd <= 0) return nullptr;
  sock_init_once();
  sock_module& m = sock_mod();
  sock_lock();
  auto pa = m.accepts.find(fd);
  sock_pending_accept link = pa != m.accepts.end() ? pa->second : sock_pending_accept{nullptr, 0, 0};
  sock_record* r = nullptr;
  // Accepted connections run without TLS: a request for TLS cannot be served here.
  if (!(tls && (tls->requested || tls->context))) r = take_record();
  if (!r) {
    release_tls(tls);
    if (pa != m.accepts.end())
      sock_reject_accepted(fd);  // closes it and releases its listener
    else
      close(fd);
    sock_unlock();
    return nullptr;
  }
  if (pa != m.accepts.end()) m.accepts.erase(pa);
  r->descriptor = *d;
  r->descriptor.kind = SOCK_KIND_ACCEPTED;
  r->descriptor.host.clear();
  r->socket = fd;
  r->listener = link.listener;
  r->listener_instance = link.listener_instance;
  release_tls(tls);
  sock_establish(r, false);
  sock_unlock();
  return r;
}

void sock_set_block_size(sock_connection*, uint32_t) {}

int sock_set_send_buffer(sock_connection* c, uint32_t bytes) {
  if (!c) return -1;
  sock_init_once();
  sock_lock();
  int r = -1;
  if (c->socket > 0) {
    const int v = static_cast<int>(std::min<uint32_t>(bytes, 0x7FFFFFFF));
    r = setsockopt(c->socket, SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
  }
  sock_unlock();
  return r == 0 ? 0 : -1;
}

// ---- sending ------------------------------------------------------------------------------------

namespace {

// The streams this thread sent on since its sock_gather_begin, pushed out by sock_gather_end.
struct gather_state {
  bool on = false;
  uint32_t count = 0;
  struct {
    sock_record* rec;
    int fd;
  } streams[sock_gather_streams];
};
thread_local gather_state gathering;

// MSG_MORE when the stream's send may wait for the end of this thread's gather (called with the
// stream's send lock held).
int gather_flag(sock_record* r, int fd) {
  gather_state& g = gathering;
  if (!g.on) return 0;
  for (uint32_t i = 0; i < g.count; ++i)
    if (g.streams[i].rec == r && g.streams[i].fd == fd) return MSG_MORE;
  if (g.count >= sock_gather_streams) return 0;
  g.streams[g.count++] = {r, fd};
  return MSG_MORE;
}

}  // namespace

void sock_gather_begin() { gathering.on = true; }

void sock_gather_end() {
  gather_state& g = gathering;
  g.on = false;
  for (uint32_t i = 0; i < g.count; ++i) {
    sock_record* r = g.streams[i].rec;
    // Records never move; a socket closed meanwhile sent what it held when it closed, and
    // its number is not used while the send lock is held (see sock_io).
    std::lock_guard<std::mutex> lock(r->io.send);
    if (r->io.fd.load(std::memory_order_acquire) == g.streams[i].fd) sock_push(g.streams[i].fd);
  }
  g.count = 0;
}

int32_t sock_send(sock_connection* c, const void* data, uint32_t len, uint32_t) {
  if (!c) return -1;
  sock_init_once();
  sock_record* r = as_record(c);
  {
    // An established plain stream is sent on without mutexSocket (see sock_io).
    std::lock_guard<std::mutex> g(r->io.send);
    const int fd = r->io.fd.load(std::memory_order_acquire);
    if (fd > 0 && r->descriptor.kind != SOCK_KIND_UDP) {
      const ssize_t s = send(fd, data, len, MSG_NOSIGNAL | gather_flag(r, fd));
      return s < 0 ? -1 : static_cast<int32_t>(s);
    }
  }
  // Through the TLS session, or a stream not on the per-connection path, under mutexSocket like
  // the session's reads.
  sock_lock();
  int32_t n = -1;
  if (c->socket > 0 && c->connected) {
    if (c->tls.session) {
      n = tls_session_write(c->tls.session, data, len);
    } else {
      ssize_t s = send(c->socket, data, len, MSG_NOSIGNAL);
      n = s < 0 ? -1 : static_cast<int32_t>(s);
    }
  }
  sock_unlock();
  return n;
}

int32_t sock_write(sock_connection* c, const void* data, uint32_t len) {
  return sock_send(c, data, len, 0xFFFFFFFFu);
}

int32_t sock_sendto(sock_connection* c, const void* data, uint32_t len, const sock_address* to) {
  if (!c || !to) return -1;
  sock_init_once();
  const uint32_t alen = sockaddr_len(sockaddr_family(to));
  if (!alen) return -1;
  sock_record* r = as_record(c);
  {
    std::lock_guard<std::mutex> g(r->io.send);  // as in sock_send
    const int fd = r->io.fd.load(std::memory_order_acquire);
    if (fd > 0) {
      const ssize_t s = sendto(fd, data, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(to), alen);
      return s < 0 ? -1 : static_cast<int32_t>(s);
    }
  }
  sock_lock();
  int32_t n = -1;
  if (c->socket > 0) {
    ssize_t s = sendto(c->socket, data, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(to), alen);
    n = s < 0 ? -1 : static_cast<int32_t>(s);
  }
  sock_unlock();
  return n;
}

// ---- receiving ------------------------------------------------------------------------------------
// mutexSocket is taken here and handed over to the receive queue, which releases it as soon as
// it holds its own lock.

namespace {

// A read from a full receive queue: the poll thread watches the socket again from now on.
void rx_room_made(sock_connection* c) {
  sock_lock();
  sock_wake_poll(as_record(c));
  sock_unlock();
}

}  // namespace

int32_t sock_recv(sock_connection* c, void* buf, uint32_t* len, uint32_t timeout_ms) {
  return sock_recvfrom(c, buf, len, nullptr, timeout_ms);
}

int32_t sock_recvfrom(sock_connection* c, void* buf, uint32_t* len, sock_address* from, uint32_t timeout_ms) {
  if (!c) return -1;
  sock_init_once();
  sock_module& m = sock_mod();
  // A caller that already holds mutexSocket keeps it while the queue waits, so the poll
  // threads could not deliver anything meanwhile: it does not wait.
  if (mutex_is_owned(&m.mutexSocket)) timeout_ms = 0;
  sock_lock();
  if (!c->rx) {
    sock_unlock();
    return -1;
  }
  sock_address src{};
  bool was_full = queue_is_full(c->rx);
  uint32_t n = queue_get(c->rx, buf, c->descriptor.kind == SOCK_KIND_UDP ? &src : nullptr, len, timeout_ms,
                         &m.rx_notifier);
  if (from && n) *from = src;
  if (was_full) rx_room_made(c);
  return static_cast<int32_t>(n);
}

int32_t sock_read_stream(sock_connection* c, uint8_t* buf, uint32_t n, uint32_t timeout_ms) {
  if (!c) return -1;
  sock_init_once();
  sock_module& m = sock_mod();
  if (mutex_is_owned(&m.mutexSocket)) timeout_ms = 0;  // as in sock_recvfrom
  sock_lock();
  if (!c->rx) {
    sock_unlock();
    return -1;
  }
  bool was_full = queue_is_full(c->rx);
  int32_t got = static_cast<int32_t>(queue_read_stream(c->rx, buf, n, timeout_ms, &m.rx_notifier));
  if (was_full) rx_room_made(c);
  return got;
}

int32_t sock_peek(sock_connection* c, uint8_t** data, sock_address* from) {
  if (!c) return -1;
  sock_init_once();
  sock_lock();
  if (!c->rx) {
    sock_unlock();
    return -1;
  }
  sock_address src{};
  uint32_t n = queue_peek(c->rx, data, c->descriptor.kind == SOCK_KIND_UDP ? &src : nullptr);
  if (from) *from = n ? src : sock_address{};
  sock_unlock();
  return static_cast<int32_t>(n);
}

// ---- closing ----------------------------------------------------------------------------------

void sock_close(sock_connection* c) {
  if (!c) return;
  sock_init_once();
  sock_module& m = sock_mod();
  // A holder of mutexSocket without mutexCallCB (a direct callback) must not wait for
  // mutexCallCB: the event thread takes them in the other order.
  if (mutex_is_owned(&m.mutexSocket) && !mutex_is_owned(&m.mutexCallCB)) {
    sock_close_deferred(c);
    return;
  }
  mutex_lock(&m.mutexCallCB);
  sock_lock();
  sock_record* r = as_record(c);
  if (r->socket != 0) {
    bool release = !stopping() && r->descriptor.kind == SOCK_KIND_ACCEPTED && r->connected;
    sock_record* listener = r->listener;
    uint32_t listener_instance = r->listener_instance;
    sock_abandon_handshake(r);
    sock_close_fd(r);
    r->socket = -1;
    r->connected = 0;
    tls_session_free(r->tls.session);
    r->tls.session = nullptr;
    tls_context_free(r->tls.context);
    r->tls.context = nullptr;
    if (r->rx) queue_close(&r->rx);
    if (r->descriptor.kind == SOCK_KIND_LISTENER) {
      // Accepted sockets of this listener that nobody took over go with it.
      for (auto it = m.accepts.begin(); it != m.accepts.end();) {
        if (it->second.listener == r) {
          close(it->first);
          it = m.accepts.erase(it);
        } else {
          ++it;
        }
      }
    }
    free_record(r);
    if (release) sock_listener_release(listener, listener_instance);
  }
  sock_unlock();
  mutex_unlock(&m.mutexCallCB);
}

void sock_close_deferred(sock_connection* c) {
  if (!c) return;
  sock_init_once();
  sock_lock();
  sock_record* r = as_record(c);
  if (r->socket != 0 && !r->close_deferred) {
    if (!stopping() && r->descriptor.kind == SOCK_KIND_ACCEPTED && r->connected)
      sock_listener_release(r->listener, r->listener_instance);
    sock_drop_socket(r);
    if (r->rx) queue_close(&r->rx);
    r->descriptor.callback = nullptr;  // no further event
    r->pending = 0;
    r->due.clear();
    r->put_off = false;
    r->requeue = false;
    r->deferred.clear();
    r->close_deferred = true;
  }
  sock_unlock();
}

void sock_finish_deferred_closes() {
  sock_module& m = sock_mod();
  for (size_t i = 0; i < m.table.size(); ++i)
    if (m.table[i]->close_deferred) sock_close(m.table[i].get());
}

void sock_close_all() {
  sock_init_once();
  sock_module& m = sock_mod();
  mutex_lock(&m.mutexCallCB);
  sock_lock();
  for (size_t i = 0; i < m.table.size(); ++i)
    if (m.table[i]->socket != 0) sock_close(m.table[i].get());
  sock_unlock();
  mutex_unlock(&m.mutexCallCB);
}

void sock_disconnect(sock_connection* c) {
  if (!c) return;
  sock_init_once();
  sock_lock();
  sock_record* r = as_record(c);
  if (r->socket > 0 && r->connected) sock_on_lost(r);
  sock_unlock();
}

// ---- diagnostics ------------------------------------------------------------------------------

int sock_lock_probe(tick_timeout* t) {
  sock_module& m = sock_mod();
  if (!m.initialised || !t) return 0;
  if (!handle_wait(&m.mutexCallCB, timeout_left(t))) {
    if (log_is_error()) log_printf("Error: bloked \"mutexCallCB\"\n");
    return 1;
  }
  if (!handle_wait(&m.mutexSocket, timeout_left(t))) {
    mutex_unlock(&m.mutexCallCB);
    if (log_is_error()) log_printf("Error: bloked \"mutexSocket\"\n");
    return 1;
  }
  mutex_unlock(&m.mutexSocket);
  mutex_unlock(&m.mutexCallCB);
  return 0;
}

sock_status sock_get_status(const sock_connection* c) {
  sock_status st{0, 0, 0, 0, false};
  if (!c) return st;
  sock_init_once();
  sock_lock();
  st = sock_status{c->socket, c->connected, c->state, c->descriptor.accept_count, c->rx != nullptr};
  sock_unlock();
  return st;
}
