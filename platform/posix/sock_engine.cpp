// The socket engine: poll threads, connecting and accepting, receiving, lost connections and
// reconnection, host-name resolution and the TLS client handshake.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/log.h"
#include "platform/posix/sock_internal.h"
#include "platform/posix/sock_tls_session.h"
#include "platform/queue.h"
#include "platform/sock.h"

namespace {

constexpr uint32_t pass_wait_ms = 50;
// The event thread polls a group whose poll thread has been delivering events this long, a
// pass of at most stand_in_wait_ms at a time.
constexpr uint32_t stand_in_after_ms = 200;
constexpr uint32_t stand_in_wait_ms = 10;
constexpr uint32_t tls_read_limit = 1024;
constexpr int keepalive_idle_s = 5;
constexpr int keepalive_interval_s = 15;
constexpr int keepalive_count = 10;

bool stopping() { return event_poll(&sys_stop_event) != 0; }

bool queue_has_room(queue* q) { return q && !queue_is_full(q); }

// One socket watched by this pass, with what the record looked like when it was put in.
struct watch {
  sock_record* rec;
  int fd;
  uint32_t epoch;
  short events;
  bool ready;  // served without waiting (data already decrypted inside the TLS session)
};

void set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Connects the record's socket to its remote address; state 2 with the connect time-out.
void issue_connect(sock_record* r) {
  const sock_descriptor& d = r->descriptor;
  sock_address a = sock_make_address(d.family, d.port, d.remote_addr, d.scope);
  r->state = SOCK_STATE_CONNECT;
  timeout_start(sock_reconnect_ms, &r->timer);
  int res = connect(r->socket, reinterpret_cast<const sockaddr*>(&a), sockaddr_len(d.family));
  if (res != 0 && errno != EINPROGRESS && errno != EINTR) {
    // Failed at once: a fresh socket, and the next attempt when the time-out has run out.
    sock_client_failed(r, errno);
    sock_renew_socket(r);
    r->state = SOCK_STATE_WAIT;
  }
}

// Waits up to ms for the poll thread's wake-up and takes it.
void wait_wake(int fd, int ms) {
  if (fd < 0) {
    thread_sleep(static_cast<uint32_t>(ms));
    return;
  }
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) > 0) {
    uint64_t v;
    ssize_t n = read(fd, &v, sizeof v);  // resets the counter
    (void)n;
  }
}

// ---- host-name resolution ---------------------------------------------------------------------

struct resolve_job {
  sock_record* rec;
  uint32_t epoch;
  std::string host;
  uint32_t family;
};

uint32_t SockThrHost(void* ctx) {
  std::unique_ptr<resolve_job> job(static_cast<resolve_job*>(ctx));
  addrinfo hints{};
  hints.ai_family = sock_native_family(job->family);  // the socket's own family only
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(job->host.c_str(), nullptr, &hints, &res);
  if (stopping()) {
    if (res) freeaddrinfo(res);
    return 0;
  }
  sock_lock();
  sock_record* r = job->rec;
  if (r->socket > 0 && r->epoch == job->epoch && r->state == SOCK_STATE_RESOLVE &&
      r->descriptor.host == job->host) {
    bool found = false;
    if (rc == 0 && res) {
      if (res->ai_family == AF_INET) {
        sockaddr_in s;
        std::memcpy(&s, res->ai_addr, sizeof s);
        std::memset(r->descriptor.remote_addr, 0, 16);
        std::memcpy(r->descriptor.remote_addr, &s.sin_addr, 4);
        found = true;
      } else if (res->ai_family == AF_INET6) {
        sockaddr_in6 s;
        std::memcpy(&s, res->ai_addr, sizeof s);
        std::memcpy(r->descriptor.remote_addr, &s.sin6_addr, 16);
        r->descriptor.scope = s.sin6_scope_id;
        found = true;
      }
    }
    if (found) {
      issue_connect(r);
      sock_wake_poll(r);
    } else {
      sock_client_failed(r, 0);
      r->state = SOCK_STATE_WAIT;  // next attempt 5000 ms after the lookup began
    }
  }
  sock_unlock();
  if (res) freeaddrinfo(res);
  return 0;
}

void start_resolver(sock_record* r) {
  r->state = SOCK_STATE_RESOLVE;
  timeout_start(sock_reconnect_ms, &r->timer);
  auto* job = new resolve_job{r, r->epoch, r->descriptor.host, r->descriptor.family};
  char name[64];
  thread_name_p(name, sizeof name, "SockThrHost", r);
  if (!thread_start_detached(name, 256, thread_get_priority(), SockThrHost, job)) {
    delete job;
    r->state = SOCK_STATE_WAIT;
  }
}

}  // namespace

// ---- TLS client handshake ---------------------------------------------------------------------

struct handshake_job {
  sock_record* rec;
  uint32_t epoch;
  int fd;
  WOLFSSL* session;
  std::atomic<bool> abandoned{false};
  bool log_result;
};

namespace {

uint32_t SockSSLConnect(void* ctx) {
  std::shared_ptr<handshake_job> job = *static_cast<std::shared_ptr<handshake_job>*>(ctx);
  delete static_cast<std::shared_ptr<handshake_job>*>(ctx);
  WOLFSSL* s = job->session;
  bool ok = false;
  tick_timeout limit;
  // The poll thread abandons the handshake at its time-out; this bound only backs that up.
  timeout_start(sock_tls_timeout_ms + 2000, &limit);
  while (!job->abandoned.load() && !stopping()) {
    int want_write = 0;
    int r = tls_session_connect_step(s, &want_write);
    if (r > 0) {
      ok = true;
      break;
    }
    if (r < 0 || timeout_left(&limit) == 0) break;
    pollfd p{job->fd, static_cast<short>(want_write ? POLLOUT : POLLIN), 0};
    poll(&p, 1, 50);
  }
  bool abandoned = job->abandoned.load();
  if (!abandoned && log_is_info()) log_printf("SSL server %s\n", ok ? "CONNECTED" : "NOT CONNECT");
  sock_lock();
  sock_record* r = job->rec;
  if (!job->abandoned.load() && r->epoch == job->epoch && r->state == SOCK_STATE_TLS && r->handshake == job) {
    sock_module& m = sock_mod();
    // This thread ends now; the poll thread joins it.
    m.reap.push_back(sock_reap_entry{static_cast<thread_handle>(r->tls.thread), -1});
    r->tls.thread = nullptr;
    r->handshake.reset();
    r->state = SOCK_STATE_WAIT;
    if (ok) {
      r->tls.session = s;
      s = nullptr;
      sock_establish(r, true);
    } else {
      sock_renew_socket(r);  // the next attempt follows when the handshake time-out ends
    }
  }
  sock_unlock();
  tls_session_free(s);
  tls_thread_cleanup();
  return 0;
}

bool start_handshake(sock_record* r) {
  const sock_descriptor& d = r->descriptor;
  std::string peer = d.host;
  bool is_address = peer.empty();
  if (is_address) {
    sock_address a = sock_make_address(d.family, d.port, d.remote_addr, d.scope);
    char text[64];
    peer = sockaddr_text(&a, text, sizeof text);
  }
  WOLFSSL* s = tls_session_new(r->tls.context, r->socket, peer.c_str(), is_address);
  if (!s) return false;
  auto job = std::make_shared<handshake_job>();
  job->rec = r;
  job->epoch = r->epoch;
  job->fd = r->socket;
  job->session = s;
  r->state = SOCK_STATE_TLS;
  timeout_start(sock_tls_timeout_ms, &r->timer);
  r->handshake = job;
  char name[64];
  thread_name_p(name, sizeof name, "SockSSLConnect", r);
  auto* arg = new std::shared_ptr<handshake_job>(job);
  thread_handle t = thread_start(name, 2048, thread_prio_critical(), SockSSLConnect, arg);
  if (!t) {
    delete arg;
    r->handshake.reset();
    tls_session_free(s);
    r->state = SOCK_STATE_WAIT;
    return false;
  }
  r->tls.thread = t;
  return true;
}

// ---- receiving -------------------------------------------------------------------------------

// One plain read of up to 1024 bytes: 1 data, 0 nothing to deliver (no data yet, an empty
// datagram), -1 the connection is lost. Needs no lock of the layer.
int plain_read(int fd, bool udp, uint8_t* buf, int* n, sock_address* src) {
  ssize_t s;
  if (udp) {
    socklen_t len = sizeof *src;
    s = recvfrom(fd, buf, tls_read_limit, 0, reinterpret_cast<sockaddr*>(src), &len);
    if (s <= 0) return 0;  // an error or an empty datagram carries nothing
  } else {
    s = recv(fd, buf, tls_read_limit, 0);
    if (s < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    if (s <= 0) return -1;
  }
  *n = static_cast<int>(s);
  return 1;
}

// What a read brought, into the receive queue with its data event (or the loss).
void deliver_read(sock_record* r, int got, const uint8_t* buf, int n, const sock_address& src) {
  if (got == 0) return;
  if (got < 0) {
    sock_on_lost(r);
    return;
  }
  bool udp = r->descriptor.kind == SOCK_KIND_UDP;
  if (!queue_put(r->rx, buf, static_cast<uint32_t>(n), udp ? &src : nullptr, 0, nullptr)) {
    // A hole in a byte stream would corrupt what follows: treat it as a loss.
    if (!udp) sock_on_lost(r);
    return;
  }
  r->rx_blocks++;
  if (r->connected && sock_idle_ms(r)) timeout_start(sock_idle_ms(r), &r->timer);
  sock_event ev{};
  ev.code = SOCK_EV_DATA;
  ev.value = static_cast<uint32_t>(n);
  ev.address = udp ? src : r->peer;
  sock_notify(SOCK_EV_DATA, r, &ev);
}

// One read under mutexSocket (sessions with TLS) into the shared buffer, and its delivery.
void sock_receive(sock_record* r) {
  sock_module& m = sock_mod();
  sock_address src{};
  int n = 0, got;
  if (r->tls.session) {
    n = tls_session_read(r->tls.session, m.rx_buf, tls_read_limit);
    got = n > 0 ? 1 : n < 0 ? -1 : 0;  // 0: a record not complete yet
  } else {
    got = plain_read(r->socket, r->descriptor.kind == SOCK_KIND_UDP, m.rx_buf, &n, &src);
  }
  deliver_read(r, got, m.rx_buf, n, src);
}

// A read of a plain socket that a pass makes without mutexSocket (holding the record's
// receive lock instead); delivered under mutexSocket afterwards unless the socket changed.
struct unlocked_read {
  sock_record* rec;
  int fd;
  uint32_t epoch;
  bool udp;
  int got;
  int n;
  sock_address src;
};

bool reads_unlocked(const sock_record* r) {
  return r->io.fd.load(std::memory_order_relaxed) == r->socket &&
         (r->descriptor.kind != SOCK_KIND_CLIENT || r->connected);
}

bool accept_one(sock_record* l) {
  sock_module& m = sock_mod();
  sock_address peer{};
  socklen_t len = sizeof peer;
  int fd = accept4(l->socket, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return false;
  l->descriptor.accept_count++;
  if (l->descriptor.max_connections && l->descriptor.accept_count >= l->descriptor.max_connections)
    sock_close_socket(l);  // nothing more is accepted until a connection ends
  m.accepts[fd] = sock_pending_accept{l, l->instance, ++m.accept_serial};
  sock_descriptor d;
  sock_descriptor_accepted(l, peer, &d);
  sock_event ev{};
  ev.code = SOCK_EV_ACCEPT;
  ev.value = static_cast<uint32_t>(fd);
  ev.descriptor = &d;
  ev.address = peer;
  sock_notify(SOCK_EV_ACCEPT, l, &ev);
  if (l->descriptor.direct || !l->descriptor.callback) {
    // Delivered at once (or to nobody): not taken over means refused.
    if (m.accepts.count(fd)) sock_reject_accepted(fd);
  }
  return true;
}

// One entry of group g for the watch list of this pass, after what its time calls for: a client
// without a socket or a listener without its port tried again, an idle connection found lost, a
// connect that timed out given up, a handshake past its time-out abandoned, a resolver started or a
// connect issued. Entries that need nothing this pass are left out.
void watch_record(sock_record* r, std::vector<watch>* w, bool* any_ready) {
  if (r->socket == 0 || r->close_deferred) return;
  if (r->socket < 0) {
    // A client left without a socket (it could not be made): try again at its time.
    if (r->descriptor.kind == SOCK_KIND_CLIENT && !r->connected && r->state == SOCK_STATE_WAIT &&
        timeout_left(&r->timer) == 0) {
      sock_renew_socket(r);
      if (r->socket < 0) timeout_start(sock_reconnect_ms, &r->timer);
    }
    // A listener whose port could not be had: tried again at its time.
    if (r->descriptor.kind == SOCK_KIND_LISTENER && r->listen_retry && timeout_left(&r->timer) == 0)
      sock_listen_again(r);
    if (r->socket <= 0) return;
  }
  if (r->connected && sock_idle_ms(r) && timeout_left(&r->timer) == 0) {
    if (sock_on_lost(r) <= 0) return;
  }
  switch (r->descriptor.kind) {
    case SOCK_KIND_UDP:
      if (queue_has_room(r->rx)) w->push_back({r, r->socket, r->epoch, POLLIN, false});
      return;
    case SOCK_KIND_LISTENER: w->push_back({r, r->socket, r->epoch, POLLIN, false}); return;
    case SOCK_KIND_ACCEPTED:
      if (r->connected && queue_has_room(r->rx)) w->push_back({r, r->socket, r->epoch, POLLIN, false});
      return;
    default: break;
  }
  if (r->connected) {
    if (queue_has_room(r->rx)) {
      bool ready = tls_session_pending(r->tls.session) > 0;
      *any_ready |= ready;
      w->push_back({r, r->socket, r->epoch, POLLIN, ready});
    }
    return;
  }
  // A client not established.
  if (r->state == SOCK_STATE_CONNECT) {
    if (timeout_left(&r->timer) > 0) {
      w->push_back({r, r->socket, r->epoch, POLLOUT, false});
      return;
    }
    sock_client_failed(r, ETIMEDOUT);
    sock_renew_socket(r);
    r->state = SOCK_STATE_WAIT;
    if (r->socket <= 0) return;
  }
  if (timeout_left(&r->timer) > 0) return;
  if (r->tls.context && time_is_unset(static_cast<uint32_t>(time_now()))) return;
  if (r->state == SOCK_STATE_TLS) {
    // The handshake ran past its time-out: abandon it and start over.
    r->state = SOCK_STATE_WAIT;
    sock_abandon_handshake(r);
    sock_renew_socket(r);
    if (r->socket <= 0) return;
  }
  if (!r->descriptor.host.empty()) {
    if (r->state != SOCK_STATE_RESOLVE) start_resolver(r);
    return;
  }
  issue_connect(r);
  if (r->state == SOCK_STATE_CONNECT) w->push_back({r, r->socket, r->epoch, POLLOUT, false});
}

// Serves what the wait found ready (or TLS had pending) among the sockets put into this pass, each
// only when it is unchanged since; plain sockets to be read without mutexSocket go into reads. The
// number served.
int serve_ready(const std::vector<watch>& w, const std::vector<pollfd>& p,
                std::vector<unlocked_read>* reads) {
  int served = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    const watch& e = w[i];
    sock_record* r = e.rec;
    // Only the socket put into this pass, unchanged since.
    if (r->socket != e.fd || r->epoch != e.epoch) continue;
    short got = p[i].revents;
    if (!got && !e.ready) continue;
    ++served;
    if (reads_unlocked(r)) {
      reads->push_back(unlocked_read{r, e.fd, e.epoch, r->descriptor.kind == SOCK_KIND_UDP, 0, 0, {}});
      continue;
    }
    switch (r->descriptor.kind) {
      case SOCK_KIND_UDP:
      case SOCK_KIND_ACCEPTED: sock_receive(r); break;
      case SOCK_KIND_LISTENER:
        // Every peer waiting, while the event queue has room for their accept events.
        for (int k = 0; k < static_cast<int>(sock_group_size) && r->socket == e.fd && r->epoch == e.epoch &&
                        !sock_events_full();
             ++k)
          if (!accept_one(r)) break;
        break;
      case SOCK_KIND_CLIENT:
        if (r->connected) {
          sock_receive(r);
          // Bytes already decrypted are delivered now, not at the next poll.
          while (r->socket == e.fd && r->epoch == e.epoch && r->connected &&
                 tls_session_pending(r->tls.session) > 0 && queue_has_room(r->rx))
            sock_receive(r);
        } else if (r->state == SOCK_STATE_CONNECT && (got & (POLLOUT | POLLERR | POLLHUP))) {
          r->state = SOCK_STATE_WAIT;
          int err = 0;
          socklen_t len = sizeof err;
          if (getsockopt(r->socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            sock_client_failed(r, err ? err : errno);
            sock_renew_socket(r);  // next attempt when the connect time-out runs out
          } else if (!r->tls.context) {
            sock_establish(r, true);
          } else if (!start_handshake(r)) {
            sock_renew_socket(r);
          }
        }
        break;
    }
  }
  return served;
}

// Reads the plain sockets of reads without mutexSocket (each under its receive lock), then
// delivers what was read under it, in the order read. Called and returns with mutexSocket held.
void read_unlocked(std::vector<unlocked_read>& reads) {
  static thread_local std::vector<uint8_t> read_bufs;
  sock_unlock();
  if (read_bufs.size() < reads.size() * tls_read_limit) read_bufs.resize(reads.size() * tls_read_limit);
  for (size_t k = 0; k < reads.size(); ++k) {
    unlocked_read& x = reads[k];
    std::lock_guard<std::mutex> recv_lock(x.rec->io.recv);
    // A socket closed meanwhile (its descriptor may already be another's) is not read.
    if (x.rec->io.fd.load(std::memory_order_acquire) == x.fd)
      x.got = plain_read(x.fd, x.udp, read_bufs.data() + k * tls_read_limit, &x.n, &x.src);
  }
  sock_lock();
  for (size_t k = 0; k < reads.size(); ++k) {
    const unlocked_read& x = reads[k];
    // Closed or renewed meanwhile: what was read belonged to the connection that went.
    if (x.rec->socket != x.fd || x.rec->epoch != x.epoch) continue;
    deliver_read(x.rec, x.got, read_bufs.data() + k * tls_read_limit, x.n, x.src);
  }
}

// The end of a poll thread's pass: what it raised is delivered from here, the group's turn given
// up meanwhile; what is left (another thread delivers) wakes the event thread at the release that
// follows. False when delivering here did not go on (the pass returns at once).
bool deliver_pass_events(uint32_t g, int wake_fd, std::unique_lock<std::mutex>* turn) {
  sock_module& m = sock_mod();
  sock_poll_turn* t = g < m.turns.size() ? &m.turns[g] : nullptr;
  turn->unlock();
  const bool go_on = !t || sock_dispatch_here(t);
  sock_delivers_itself = false;
  if (!go_on) return false;
  // The event thread stood in meanwhile: its wait ends now, so the turn comes back.
  if (t && t->standing_in.load(std::memory_order_acquire) && wake_fd >= 0) {
    uint64_t one = 1;
    ssize_t n = write(wake_fd, &one, sizeof one);
    (void)n;
  }
  return true;
}

// One pass over group g: fills the watch list, waits without the lock, serves what is ready.
// The caller holds the group's turn; with `turn` (its poll thread) the pass ends by giving it
// up and delivering the events it raised.
int sock_poll(uint32_t ms, uint32_t g, std::unique_lock<std::mutex>* turn) {
  sock_module& m = sock_mod();
  sock_join_reaped();
  sock_lock();
  if (!m.started) {
    sock_unlock();
    thread_sleep(sleep_quantum_ms);
    return -1;
  }
  uint32_t need = static_cast<uint32_t>((m.table.size() + sock_group_size - 1) / sock_group_size);
  while (m.poll_threads.size() < need)
    if (!sock_start_poll_thread(static_cast<uint32_t>(m.poll_threads.size()))) break;
  sock_requeue_pending();
  const int wake_fd = g < m.wake_fds.size() ? m.wake_fds[g] : -1;
  if (sock_events_full()) {
    // Nothing is served until the event thread has made room; it wakes this thread then.
    m.polls_wait_room = true;
    sock_unlock();
    wait_wake(wake_fd, static_cast<int>(sleep_quantum_ms));
    return -1;
  }
  std::vector<watch> w;
  bool any_ready = false;
  size_t first = static_cast<size_t>(g) * sock_group_size;
  size_t last = std::min(m.table.size(), first + sock_group_size);
  for (size_t i = first; i < last; ++i) watch_record(m.table[i].get(), &w, &any_ready);
  sock_unlock();
  // The wake-up comes last: a new socket or one to watch again ends the wait at once.
  std::vector<pollfd> p(w.size());
  for (size_t i = 0; i < w.size(); ++i) p[i] = pollfd{w[i].fd, w[i].events, 0};
  if (wake_fd >= 0) p.push_back(pollfd{wake_fd, POLLIN, 0});
  if (p.empty()) {
    thread_sleep(sleep_quantum_ms);
    return -1;
  }
  int res = poll(p.data(), p.size(), any_ready ? 0 : static_cast<int>(ms));
  if (stopping()) return -1;
  if (wake_fd >= 0 && (p.back().revents & POLLIN)) wait_wake(wake_fd, 0);
  if (res < 0 && !any_ready) return res;
  sock_lock();
  // Plain sockets with data are read after serving without mutexSocket, then delivered
  // under it in the order they were read.
  static thread_local std::vector<unlocked_read> reads;
  reads.clear();
  const int served = serve_ready(w, p, &reads);
  if (!reads.empty()) read_unlocked(reads);
  if (turn && !deliver_pass_events(g, wake_fd, turn)) return -1;
  sock_unlock();
  return res < 0 ? served : res + (any_ready ? served : 0);
}

}  // namespace

uint32_t SockThrExec(void* ctx) {
  uint32_t g = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctx));
  sock_module& m = sock_mod();
  sock_lock();
  sock_poll_turn* t = &m.turns[g];
  sock_unlock();
  std::unique_lock<std::mutex> turn(t->m, std::defer_lock);
  while (!stopping()) {
    // A pass waits for its sockets and its wake-up (a full event queue: for the room).
    turn.lock();
    sock_delivers_itself = true;
    sock_poll(pass_wait_ms, g, &turn);
    if (turn.owns_lock()) turn.unlock();
    if (sock_delivers_itself) {
      // Ended early, before its delivery: the event thread is woken for what it queued.
      sock_delivers_itself = false;
      sock_lock();
      sock_unlock();
    }
  }
  return 0;
}

void sock_stand_in_polls() {
  sock_module& m = sock_mod();
  std::vector<sock_poll_turn*> turns;
  sock_lock();
  for (auto& t : m.turns) turns.push_back(&t);
  sock_unlock();
  const uint32_t now = clock_ms();
  for (uint32_t g = 0; g < turns.size(); ++g) {
    sock_poll_turn* t = turns[g];
    if (!t->delivering.load(std::memory_order_acquire) ||
        clock_elapsed(now, t->since.load(std::memory_order_relaxed)) < stand_in_after_ms)
      continue;
    std::unique_lock<std::mutex> turn(t->m, std::try_to_lock);
    if (!turn.owns_lock()) continue;
    t->standing_in.store(true, std::memory_order_release);
    sock_poll(stand_in_wait_ms, g, nullptr);
    t->standing_in.store(false, std::memory_order_release);
  }
}

int sock_start_poll_thread(uint32_t group) {
  sock_module& m = sock_mod();
  char name[32];
  thread_name_u(name, sizeof name, "SockThrExec", group);
  int32_t prio = m.poll_threads.empty() ? m.priority : thread_get_priority();
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) return 0;
  m.wake_fds.push_back(wake);  // read by the thread under mutexSocket, held here
  if (m.turns.size() < m.wake_fds.size()) m.turns.emplace_back();
  thread_handle t =
      thread_start(name, 2048, prio, SockThrExec, reinterpret_cast<void*>(static_cast<uintptr_t>(group)));
  if (!t) {
    m.wake_fds.pop_back();
    close(wake);
    return 0;
  }
  m.poll_threads.push_back(t);
  return 1;
}

void sock_wake_poll(const sock_record* r) {
  sock_module& m = sock_mod();
  if (m.wake_fds.empty()) return;
  size_t g = r->index / sock_group_size;
  // A group without its thread yet: the first poll thread starts it.
  int fd = g < m.wake_fds.size() ? m.wake_fds[g] : m.wake_fds[0];
  uint64_t one = 1;
  ssize_t n = write(fd, &one, sizeof one);  // fails only when it is signalled already
  (void)n;
}

void sock_wake_polls() {
  uint64_t one = 1;
  for (int fd : sock_mod().wake_fds) {
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;
  }
}

uint32_t sock_idle_ms(const sock_record* r) {
  return r->descriptor.rx_idle_ms ? r->descriptor.rx_idle_ms : sock_mod().rx_idle_ms;
}

// ---- record operations -------------------------------------------------------------------------

int sock_native_family(uint32_t family) {
  if (family == SOCK_AF_INET) return AF_INET;
  if (family == SOCK_AF_INET6) return AF_INET6;
  return -1;
}

sock_address sock_make_address(uint32_t family, uint16_t port, const uint8_t* addr16, uint32_t scope) {
  sock_address out{};
  if (family == SOCK_AF_INET) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    if (addr16) std::memcpy(&s.sin_addr, addr16, 4);
    std::memcpy(&out, &s, sizeof s);
  } else if (family == SOCK_AF_INET6) {
    sockaddr_in6 s{};
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(port);
    if (addr16) std::memcpy(&s.sin6_addr, addr16, 16);
    s.sin6_scope_id = scope;
    std::memcpy(&out, &s, sizeof s);
  }
  return out;
}

int sock_open_listening(sock_record* r) {
  const sock_descriptor& d = r->descriptor;
  int af = sock_native_family(d.family);
  if (af < 0) return -1;
  int fd = socket(af, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    r->listen_error = errno;
    return -1;
  }
  int one = 1;
  // Reopening at the connection limit or after a self-restart must not wait for old entries.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (af == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sock_address a = sock_make_address(d.family, d.port, d.local_addr, d.scope);
  // Peers connecting together wait in the backlog; the limit is applied as they are accepted.
  int backlog = std::max<int>(SOMAXCONN, d.max_connections);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sockaddr_len(d.family)) != 0 ||
      listen(fd, backlog) != 0) {
    r->listen_error = errno;
    close(fd);
    return -1;
  }
  return fd;
}

void sock_after_connect(sock_record* r) {
  sock_module& m = sock_mod();
  int one = 1, idle = keepalive_idle_s, interval = keepalive_interval_s, count = keepalive_count;
  setsockopt(r->socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(r->socket, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(r->socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(r->socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(r->socket, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  if (r->rx) queue_close(&r->rx);
  r->rx = queue_create(m.rx_entries, 0);
}

// Setting TCP_NODELAY (already on) sends at once what sends with MSG_MORE left waiting.
void sock_push(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

namespace {

// "host port N" or "address port N" of a client, for its log lines.
std::string client_text(const sock_record* r) {
  const sock_descriptor& d = r->descriptor;
  std::string where = d.host;
  if (where.empty()) {
    sock_address a = sock_make_address(d.family, d.port, d.remote_addr, d.scope);
    char text[64];
    where = sockaddr_text(&a, text, sizeof text);
  }
  return where + " port " + std::to_string(d.port);
}

}  // namespace

void sock_client_failed(sock_record* r, int err) {
  // Said once until it is reached, at error level: a project at level 0 (nothing wanted) and
  // the tools, which say it themselves, keep it out of their output.
  if (r->connect_logged || stopping()) return;
  r->connect_logged = true;
  if (log_is_error())
    log_printf("Error: connection to %s cannot be made: %s\n", client_text(r).c_str(),
               err ? std::strerror(err) : "host name not found");
}

void sock_establish(sock_record* r, bool raise_connected) {
  if (r->descriptor.kind == SOCK_KIND_CLIENT && r->connect_logged) {
    r->connect_logged = false;
    if (log_is_error()) log_printf("Connection to %s is made\n", client_text(r).c_str());
  }
  r->connected = 1;
  r->gen++;  // events of an earlier connection of the record are told apart
  r->put_off = false;
  r->idle_offers = 0;
  sock_reset_state(r);
  if (sock_idle_ms(r)) timeout_start(sock_idle_ms(r), &r->timer);
  set_nonblocking(r->socket);
  sock_address peer{};
  socklen_t len = sizeof peer;
  if (getpeername(r->socket, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
    r->peer = peer;
  else
    r->peer = sock_make_address(r->descriptor.family, r->descriptor.port, r->descriptor.remote_addr,
                                r->descriptor.scope);
  sock_after_connect(r);
  sock_open_io(r);
  sock_wake_poll(r);  // watched from the next pass, which begins at once
  if (raise_connected) sock_notify(SOCK_EV_CONNECTED, r, nullptr);
}

void sock_reset_state(sock_record* r) {
  r->state = r->descriptor.kind == SOCK_KIND_CLIENT ? SOCK_STATE_WAIT : 0;
  timeout_clear(&r->timer);
}

void sock_close_fd(sock_record* r) {
  if (r->socket <= 0) return;
  std::lock_guard<std::mutex> s(r->io.send);
  std::lock_guard<std::mutex> v(r->io.recv);
  r->io.fd.store(-1, std::memory_order_release);
  close(r->socket);
}

void sock_open_io(sock_record* r) {
  if (r->socket <= 0 || r->tls.session) return;
  std::lock_guard<std::mutex> s(r->io.send);
  std::lock_guard<std::mutex> v(r->io.recv);
  r->io.fd.store(r->socket, std::memory_order_release);
}

void sock_drop_socket(sock_record* r) {
  sock_abandon_handshake(r);
  sock_close_fd(r);
  r->socket = -1;
  r->connected = 0;
  r->epoch++;
  tls_session_free(r->tls.session);
  r->tls.session = nullptr;
}

void sock_close_socket(sock_record* r) {
  if (r->socket <= 0) return;
  sock_drop_socket(r);
  if (!r->descriptor.host.empty()) std::memset(r->descriptor.remote_addr, 0, 16);
  if (r->rx) queue_close(&r->rx);
}

void sock_renew_socket(sock_record* r) {
  sock_close_socket(r);
  const sock_descriptor& d = r->descriptor;
  int af = sock_native_family(d.family);
  if (af < 0) return;
  int fd = socket(af, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sock_address a = sock_make_address(d.family, 0, d.local_addr, d.scope);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sockaddr_len(d.family)) != 0) {
    close(fd);
    return;
  }
  r->socket = fd;
  r->epoch++;
}

void sock_abandon_handshake(sock_record* r) {
  if (!r->handshake) return;
  sock_module& m = sock_mod();
  std::shared_ptr<handshake_job> job = std::move(r->handshake);
  job->abandoned.store(true);
  // Wakes the handshake thread at once; the socket is closed after that thread was joined.
  shutdown(job->fd, SHUT_RDWR);
  m.reap.push_back(sock_reap_entry{static_cast<thread_handle>(r->tls.thread), job->fd});
  r->tls.thread = nullptr;
  if (r->socket == job->fd) {
    r->socket = -1;
    r->connected = 0;
    r->epoch++;
  }
}

void sock_join_reaped() {
  sock_module& m = sock_mod();
  sock_lock();
  std::vector<sock_reap_entry> reap = std::move(m.reap);
  m.reap.clear();
  sock_unlock();
  for (const auto& e : reap) {
    thread_close(e.thread);
    if (e.fd > 0) close(e.fd);
  }
}

int sock_on_lost(sock_record* r) {
  switch (r->descriptor.kind) {
    case SOCK_KIND_ACCEPTED: {
      sock_record* l = r->listener;
      bool alive = l && l->instance == r->listener_instance && l->socket != 0 &&
                   l->descriptor.kind == SOCK_KIND_LISTENER;
      sock_address peer = r->peer;
      sock_reset_state(r);
      sock_notify(SOCK_EV_DISCONNECTED, r, nullptr);
      if (r->descriptor.role == SOCK_ROLE_SERVER && alive) {
        sock_event ev{};
        ev.code = SOCK_EV_PEER_GONE;
        ev.address = peer;
        sock_notify(SOCK_EV_PEER_GONE, l, &ev);
      }
      sock_close_socket(r);
      sock_listener_release(r->listener, r->listener_instance);
      break;
    }
    case SOCK_KIND_CLIENT:
      if (!stopping()) {
        // Said once; the attempts after it are said once more only when they fail.
        if (log_is_error()) log_printf("Error: connection to %s is lost\n", client_text(r).c_str());
        r->connect_logged = true;
      }
      sock_reset_state(r);
      sock_notify(SOCK_EV_DISCONNECTED, r, nullptr);
      sock_renew_socket(r);
      timeout_start(sock_reconnect_ms, &r->timer);
      break;
    default: break;
  }
  return r->socket;
}

void sock_listener_release(sock_record* l, uint32_t listener_instance) {
  if (stopping() || !l || l->instance != listener_instance || l->socket == 0 ||
      l->descriptor.kind != SOCK_KIND_LISTENER)
    return;
  if (l->descriptor.accept_count) l->descriptor.accept_count--;
  if (l->descriptor.max_connections && l->socket < 0 && !sock_listen_again(l) && sock_mod().restart_hook)
    sock_mod().restart_hook();
}

bool sock_listen_again(sock_record* l) {
  int fd = sock_open_listening(l);
  if (fd < 0) {
    sock_listener_failed(l);
    return false;
  }
  l->socket = fd;
  l->epoch++;
  l->listen_retry = false;
  // Said once more when a port that could not be had is listened on after all.
  if (l->listen_logged)
    log_printf("Listening socket on port %u is open\n", static_cast<unsigned>(l->descriptor.port));
  l->listen_logged = false;
  sock_wake_poll(l);
  return true;
}

void sock_listener_failed(sock_record* l) {
  // A fault the user must act on: said whatever the level, once until the port opens.
  if (!l->listen_logged)
    log_printf("Error: listening socket on port %u cannot be opened: %s\n",
               static_cast<unsigned>(l->descriptor.port), std::strerror(l->listen_error));
  l->listen_logged = true;
  l->listen_retry = true;
  timeout_start(sock_reconnect_ms, &l->timer);
}

void sock_reject_accepted(int fd) {
  sock_module& m = sock_mod();
  auto it = m.accepts.find(fd);
  if (it == m.accepts.end()) return;
  sock_pending_accept a = it->second;
  m.accepts.erase(it);
  close(fd);
  sock_listener_release(a.listener, a.listener_instance);
}
