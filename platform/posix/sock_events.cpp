// Socket events: raising them, the event queue and the event thread SockThrEvnt.
//
// The queue is kept in the order in which events were raised. A listener has an entry per
// event; any other record has at most one entry, which stands for its due events in the order
// they were raised (so a loss is never delivered after the reconnect that followed it). Data a
// callback left unread is offered again in the order it arrived: when its owner calls
// sock_reoffer, when more data comes, or by the paced sweep once the queue has run empty.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iterator>

#include "platform/posix/sock_internal.h"
#include "platform/queue.h"
#include "platform/sock.h"

namespace {

constexpr uint32_t dispatch_mark = 64;
// Unread data is offered again by the sweep at most this often; data of connections whose
// owner says when it is ready (sock_reoffer) only at the slower pace, as a fallback.
constexpr uint32_t reoffer_ms = 10;
constexpr uint32_t fallback_reoffer_ms = 100;
// Offers in a row that took nothing after which sock_reoffer waits for the sweep, unless data
// was taken meanwhile (from this connection, or by any callback): a connection that never
// reads cannot keep the event thread spinning.
constexpr uint32_t idle_offer_limit = 8;
// How often the event thread looks for poll threads that deliver for long, while it waits for
// mutexCallCB.
constexpr uint32_t stand_in_check_ms = 10;
// Entries a poll thread delivers in one go at most; the rest go to the event thread.
constexpr uint32_t delivered_here_max = 256;
// How long a poll thread waits for mutexCallCB to deliver its pass's events itself.
constexpr uint32_t callcb_wait_ms = 2;

bool stopping() { return event_poll(&sys_stop_event) != 0; }

// The shared event record of sock_notify without one (value 0, no descriptor).
sock_event shared_event;

// The event thread's own storage: the event handed to callbacks and an accept's descriptor.
sock_event dispatch_ev;
sock_descriptor dispatch_desc;

uint32_t last_reoffer = 0;
uint32_t last_fallback = 0;
// Some callback left data unread: the event thread wakes within reoffer_ms for the sweep.
std::atomic<bool> unread_waiting{false};

uint64_t next_seq() { return ++sock_mod().event_seq; }

size_t entries_in_use() {
  sock_module& m = sock_mod();
  return m.events.size() + (m.dispatching ? 1 : 0);
}

// Inserts an entry at the place its seq gives it (new events go to the end).
bool push_entry(sock_record* r, const sock_event& ev, uint64_t seq) {
  sock_module& m = sock_mod();
  if (!m.started || entries_in_use() >= m.event_entries) return false;
  auto at = m.events.end();
  while (at != m.events.begin() && std::prev(at)->seq > seq) --at;
  m.events.insert(at, sock_event_entry{r, r->instance, ev, seq});
  m.wake_events.store(true, std::memory_order_release);  // signalled by sock_unlock
  return true;
}

void update_pending(sock_record* r) {
  uint32_t bits = r->dispatching ? dispatch_mark : 0;
  for (const auto& e : r->due) bits |= e.code;
  r->pending = bits;
}

bool due_has_data(const sock_record* r) {
  for (const auto& e : r->due)
    if (e.code == SOCK_EV_DATA) return true;
  return false;
}

// The place of a record's entry: its oldest due event, or the data it put off when that is
// older still.
uint64_t entry_seq(const sock_record* r) {
  uint64_t seq = r->due.front().seq;
  if (r->put_off && due_has_data(r) && r->put_off_seq < seq) seq = r->put_off_seq;
  return seq;
}

void queue_record(sock_record* r, uint64_t seq) {
  if (push_entry(r, sock_event{}, seq))
    r->in_queue = true;
  else
    r->requeue = true;  // queued by a later pass
}

bool has_unread(sock_record* r) { return r->socket > 0 && r->rx && queue_count(r->rx) > 0; }

// Blocks read from the record's receive queue so far, by whomever.
uint64_t blocks_taken(sock_record* r) { return r->rx ? r->rx_blocks - queue_count(r->rx) : 0; }

uint32_t oldest_block(sock_record* r, sock_address* from) {
  if (!r->rx) return 0;
  sock_address src{};
  uint32_t n = queue_peek(r->rx, nullptr, r->descriptor.kind == SOCK_KIND_UDP ? &src : nullptr);
  if (from) *from = r->descriptor.kind == SOCK_KIND_UDP ? src : r->peer;
  return n;
}

bool record_gone(sock_record* r, uint32_t instance) { return r->socket == 0 || r->instance != instance; }

// Data users left unread is offered again once the queue has run empty, at a pace.
void reoffer_unread() {
  sock_module& m = sock_mod();
  uint32_t now = clock_ms();
  if (clock_elapsed(now, last_reoffer) < reoffer_ms) return;
  last_reoffer = now;
  bool fallback = clock_elapsed(now, last_fallback) >= fallback_reoffer_ms;
  if (fallback) last_fallback = now;
  unread_waiting = false;
  for (auto& rp : m.table) {
    sock_record* r = rp.get();
    if (!has_unread(r) || !r->descriptor.callback || r->in_queue || r->close_deferred ||
        r->descriptor.kind == SOCK_KIND_LISTENER)
      continue;
    if (r->owner_reoffers && r->idle_offers < idle_offer_limit && !fallback) {
      unread_waiting = true;  // its fallback comes later
      continue;
    }
    sock_notify(SOCK_EV_DATA, r, nullptr);
  }
}

// What the event thread does whenever its queue has run empty.
void housekeeping() {
  sock_finish_deferred_closes();
  sock_requeue_pending();
  reoffer_unread();
}

// Takes the entry's code out of a listener's entry and delivers it. Both mutexes held; false
// when the stop event was seen during the callback (mutexCallCB only is held then).
bool deliver_listener(const sock_event_entry& entry) {
  sock_module& m = sock_mod();
  sock_record* r = entry.rec;
  int fd = static_cast<int>(entry.ev.value);
  // The accepted socket is this entry's while it is still open and not taken over; once
  // the callback has released mutexSocket it may have been taken over, closed and its
  // number given to a newer accept, which must be left alone.
  uint64_t serial = 0;
  if (entry.ev.code == SOCK_EV_ACCEPT) {
    auto it = m.accepts.find(fd);
    if (it != m.accepts.end() && it->second.listener == r && it->second.listener_instance == entry.instance)
      serial = it->second.serial;
  }
  auto reject_if_left = [&] {
    auto it = m.accepts.find(fd);
    if (serial != 0 && it != m.accepts.end() && it->second.serial == serial) sock_reject_accepted(fd);
  };
  if (record_gone(r, entry.instance)) {
    // Closed meanwhile: an accept nobody will see must not stay open.
    if (entry.ev.code == SOCK_EV_ACCEPT) reject_if_left();
    return true;
  }
  r->dispatching = true;
  r->pending = dispatch_mark;
  dispatch_ev = entry.ev;
  dispatch_ev.descriptor = nullptr;
  if (entry.ev.code == SOCK_EV_ACCEPT) {
    sock_descriptor_accepted(r, entry.ev.address, &dispatch_desc);
    dispatch_ev.descriptor = &dispatch_desc;
  }
  if (sock_callback cb = r->descriptor.callback) {
    sock_unlock();
    cb(r, &dispatch_ev);
    if (stopping()) return false;
    sock_lock();
  }
  // Not taken over by the callback: the peer's connection is closed.
  if (entry.ev.code == SOCK_EV_ACCEPT) reject_if_left();
  if (!record_gone(r, entry.instance)) {
    r->dispatching = false;
    r->pending = 0;
  }
  return true;
}

// Delivers the oldest due event of a connection, as deliver_listener.
bool deliver_connection(const sock_event_entry& entry) {
  sock_record* r = entry.rec;
  if (record_gone(r, entry.instance)) return true;
  if (r->due.empty()) {
    r->in_queue = false;
    update_pending(r);
    return true;
  }
  sock_due_event due = r->due.front();
  r->due.pop_front();
  r->dispatching = true;
  update_pending(r);
  const uint32_t code = due.code;
  dispatch_ev = sock_event{};
  dispatch_ev.code = code;
  dispatch_ev.address = r->peer;
  // Data of a connection that has since been lost and made again went with its queue.
  if (code == SOCK_EV_DATA && due.gen == r->gen) dispatch_ev.value = oldest_block(r, &dispatch_ev.address);
  queue* rx_before = r->rx;
  const uint32_t gen_before = r->gen;
  const uint32_t count_before = r->rx ? queue_count(r->rx) : 0;
  const uint64_t blocks_before = r->rx_blocks;
  bool called = false;
  sock_callback cb = r->descriptor.callback;
  if (cb && !(code == SOCK_EV_DATA && dispatch_ev.value == 0)) {
    sock_unlock();
    cb(r, &dispatch_ev);
    if (stopping()) return false;
    sock_lock();
    called = true;
  }
  if (record_gone(r, entry.instance)) return true;  // the callback closed it
  r->dispatching = false;
  if (code == SOCK_EV_DISCONNECTED && r->descriptor.kind == SOCK_KIND_ACCEPTED &&
      r->descriptor.role == SOCK_ROLE_SERVER) {
    r->due.clear();
    r->in_queue = false;
    sock_close(r);
    return true;
  }
  bool rearmed_last = false;
  if (has_unread(r) && r->rx == rx_before && r->gen == gen_before) {
    const bool took = count_before + (r->rx_blocks - blocks_before) > queue_count(r->rx);
    if (called && (dispatch_ev.code == 0 || (code == SOCK_EV_DATA && !took))) {
      // Put off: offered again in the order it arrived, not at once in a loop.
      r->put_off_seq = r->put_off ? std::min(r->put_off_seq, due.seq) : due.seq;
      r->put_off = true;
      ++r->idle_offers;
      r->progress_seen = sock_mod().progress;
      r->taken_seen = blocks_taken(r);
      unread_waiting = true;
      if (r->reoffer_asked && r->idle_offers < idle_offer_limit && !due_has_data(r))
        r->due.push_back(sock_due_event{SOCK_EV_DATA, next_seq(), r->gen});
    } else {
      if (took) {
        r->put_off = false;
        r->idle_offers = 0;
        ++sock_mod().progress;
      }
      if (!due_has_data(r)) {
        // The rest of the data; after a data event its turn comes behind the others.
        r->due.push_back(sock_due_event{SOCK_EV_DATA, next_seq(), r->gen});
        rearmed_last = code == SOCK_EV_DATA && r->due.size() == 1;
      }
    }
  } else if (!has_unread(r)) {
    if (called && count_before) ++sock_mod().progress;
    r->put_off = false;
    r->idle_offers = 0;
  }
  r->reoffer_asked = false;
  update_pending(r);
  // Its entry left the queue when it was taken; with events left it gets a new one (its
  // next event is delivered next), or, with the queue full, one from a later pass.
  r->in_queue = false;
  if (!r->due.empty()) queue_record(r, rearmed_last ? r->due.back().seq : std::min(entry.seq, entry_seq(r)));
  return true;
}

}  // namespace

void sock_descriptor_accepted(const sock_record* l, const sock_address& peer, sock_descriptor* out) {
  *out = sock_descriptor{};
  out->family = l->descriptor.family;
  out->kind = SOCK_KIND_ACCEPTED;
  out->role = l->descriptor.role;
  out->port = l->descriptor.port;
  std::memcpy(out->local_addr, l->descriptor.local_addr, 16);
  out->callback = l->descriptor.callback;
  out->ctx = l->descriptor.ctx;
  out->rx_idle_ms = l->descriptor.rx_idle_ms;
  out->poll_delivery = l->descriptor.poll_delivery;
  if (peer.family == sock_address{}.family) return;
  sock_address p = peer;
  if (sockaddr_family(&p) == SOCK_AF_INET) {
    std::memcpy(out->remote_addr, p.rest, 4);
  } else if (sockaddr_family(&p) == SOCK_AF_INET6) {
    // family, port, flow info (4), address (16), scope (4)
    std::memcpy(out->remote_addr, p.rest + 4, 16);
    std::memcpy(&out->scope, p.rest + 20, 4);
  }
}

bool sock_events_full() {
  sock_module& m = sock_mod();
  return entries_in_use() >= m.event_entries;
}

void sock_events_clear() {
  sock_module& m = sock_mod();
  m.events.clear();
  m.dispatching = false;
  event_reset(&m.events_ready);
}

void sock_requeue_pending() {
  sock_module& m = sock_mod();
  for (auto& rp : m.table) {
    sock_record* r = rp.get();
    if (!r->requeue || r->socket == 0) continue;
    if (r->descriptor.kind == SOCK_KIND_LISTENER) {
      while (!r->deferred.empty() && push_entry(r, r->deferred.front(), next_seq())) r->deferred.pop_front();
      r->requeue = !r->deferred.empty();
    } else if (r->in_queue || r->due.empty()) {
      r->requeue = false;  // its entry is in the queue, or nothing is left to deliver
    } else if (push_entry(r, sock_event{}, entry_seq(r))) {
      r->in_queue = true;
      r->requeue = false;
    }
  }
}

void sock_notify(uint32_t code, sock_connection* c, sock_event* ev) {
  if (!c || !c->descriptor.callback) return;
  sock_record* r = static_cast<sock_record*>(c);
  if (!ev) {
    shared_event = sock_event{};
    ev = &shared_event;
  }
  ev->code = code;
  if (c->descriptor.direct) {
    c->descriptor.callback(c, ev);
    return;
  }
  if (c->descriptor.kind == SOCK_KIND_LISTENER) {
    // One entry per event: each accept carries its own socket and address.
    // With the queue full it waits (an accept keeps its socket open and counted) and is
    // queued by a later pass, after the listener's events that waited before it.
    if (r->deferred.empty() && push_entry(r, *ev, next_seq())) return;
    r->deferred.push_back(*ev);
    r->deferred.back().descriptor = nullptr;  // built afresh when it is delivered
    r->requeue = true;
    return;
  }
  // Data raised while the last due event is data of the same connection is that event.
  if (code == SOCK_EV_DATA && !r->due.empty() && r->due.back().code == SOCK_EV_DATA &&
      r->due.back().gen == r->gen)
    return;
  r->due.push_back(sock_due_event{code, next_seq(), r->gen});
  update_pending(r);
  if (!r->in_queue) queue_record(r, entry_seq(r));
}

void sock_reoffer(sock_connection* c) {
  if (!c) return;
  sock_init_once();
  sock_lock();
  sock_record* r = static_cast<sock_record*>(c);
  if (r->socket > 0 && r->descriptor.callback && !r->descriptor.direct && !r->close_deferred &&
      r->descriptor.kind != SOCK_KIND_LISTENER) {
    r->owner_reoffers = true;
    if (r->progress_seen != sock_mod().progress || r->taken_seen != blocks_taken(r))
      r->idle_offers = 0;  // something was read since it was put off
    if (r->dispatching)
      r->reoffer_asked = true;  // settled when its callback has returned
    else if (!r->in_queue && has_unread(r) && r->idle_offers < idle_offer_limit)
      sock_notify(SOCK_EV_DATA, r, nullptr);
  }
  sock_unlock();
}

namespace {

// Delivers the oldest entry. Both mutexes held; false when the stop event came during its
// callback (only mutexCallCB is held then).
bool dispatch_oldest() {
  sock_module& m = sock_mod();
  sock_event_entry entry = m.events.front();
  m.events.pop_front();
  m.dispatching = true;
  if (m.events.empty()) event_reset(&m.events_ready);
  // Listener entries carry their event; an entry of any other record carries none.
  bool go_on = entry.ev.code != 0 ? deliver_listener(entry) : deliver_connection(entry);
  if (!go_on) return false;
  m.dispatching = false;
  if (m.polls_wait_room && !sock_events_full()) {
    m.polls_wait_room = false;
    sock_wake_polls();
  }
  if (m.events.empty()) housekeeping();
  return true;
}

}  // namespace

void sock_dispatch_event() {
  sock_module& m = sock_mod();
  for (;;) {
    bool woken = event_wait(&m.events_ready, unread_waiting ? reoffer_ms : 50) != 0;
    if (stopping()) return;
    sock_stand_in_polls();
    // A poll thread that delivers holds mutexCallCB; while it takes long, its group is
    // polled from here.
    while (!handle_wait(&m.mutexCallCB, stand_in_check_ms)) {
      if (stopping()) return;
      sock_stand_in_polls();
    }
    sock_lock();
    // Not woken: what the queue holds was queued by a poll thread, which delivers it.
    if (m.events.empty() || !woken) {
      if (m.events.empty()) event_reset(&m.events_ready);
      housekeeping();
      bool more = !m.events.empty();
      sock_unlock();
      mutex_unlock(&m.mutexCallCB);
      if (!woken && !more) return;  // idle
      continue;
    }
    if (!dispatch_oldest()) {
      mutex_unlock(&m.mutexCallCB);
      return;
    }
    sock_unlock();
    mutex_unlock(&m.mutexCallCB);
  }
}

bool sock_dispatch_here(sock_poll_turn* turn) {
  sock_module& m = sock_mod();
  if (m.events.empty() || !m.started || !m.events.front().rec->descriptor.poll_delivery) return true;
  // mutexCallCB comes before mutexSocket: taken at once, or with mutexSocket let go for a
  // moment (the event thread holds it briefly between its waits); held longer, another
  // thread is delivering and the entries are left to the event thread.
  if (!handle_wait(&m.mutexCallCB, 0)) {
    sock_unlock();
    const bool got = handle_wait(&m.mutexCallCB, callcb_wait_ms) != 0;
    sock_lock();
    if (!got) return true;
    if (m.events.empty()) {
      mutex_unlock(&m.mutexCallCB);
      return true;
    }
  }
  // The entries are this thread's now: the event thread is not woken for them.
  m.wake_events.store(false, std::memory_order_release);
  turn->since.store(clock_ms(), std::memory_order_relaxed);
  turn->delivering.store(true, std::memory_order_release);
  bool go_on = true;
  // Until the queue is empty (callbacks may queue more), within a bound: the group waits.
  // The others' turn comes in the event thread, in the order they were queued.
  for (uint32_t n = 0; n < delivered_here_max && !m.events.empty() &&
                       m.events.front().rec->descriptor.poll_delivery && !stopping();
       ++n) {
    if (!(go_on = dispatch_oldest())) break;
  }
  turn->delivering.store(false, std::memory_order_release);
  if (go_on && !m.events.empty()) m.wake_events.store(true, std::memory_order_release);  // the rest
  mutex_unlock(&m.mutexCallCB);
  return go_on;
}

uint32_t SockThrEvnt(void*) {
  while (!stopping()) sock_dispatch_event();
  return 0;
}
