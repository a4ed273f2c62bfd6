// Socket events: raising them, the event queue and the event thread SockThrEvnt.
#include <unistd.h>

#include <cstring>

#include "platform/posix/sock_internal.h"
#include "platform/queue.h"
#include "platform/sock.h"

namespace {

constexpr uint32_t dispatch_mark = 64;
constexpr uint32_t event_bits[] = {SOCK_EV_ACCEPT, SOCK_EV_PEER_GONE, SOCK_EV_CONNECTED,
                                   SOCK_EV_DATA, SOCK_EV_DISCONNECTED};
constexpr uint32_t all_bits = SOCK_EV_ACCEPT | SOCK_EV_PEER_GONE | SOCK_EV_CONNECTED |
                              SOCK_EV_DATA | SOCK_EV_DISCONNECTED;
// Unread data is offered again at most this often when nothing else is queued.
constexpr uint32_t reoffer_ms = 10;

bool stopping() { return event_poll(&sys_stop_event) != 0; }

// The shared event record of sock_notify without one (value 0, no descriptor).
sock_event shared_event;

// The event thread's own storage: the event handed to callbacks and an accept's descriptor.
sock_event dispatch_ev;
sock_descriptor dispatch_desc;

uint32_t last_reoffer = 0;
// A data callback left its data unread: the event thread wakes within reoffer_ms to offer it
// again instead of calling that callback in a tight loop.
bool unread_waiting = false;

bool push_entry(sock_record* r, const sock_event& ev) {
    sock_module& m = sock_mod();
    if (!m.started || m.events.size() >= m.event_entries) return false;
    m.events.push_back(sock_event_entry{r, r->instance, ev});
    event_set(&m.events_ready);
    return true;
}

void pop_front() {
    sock_module& m = sock_mod();
    if (!m.events.empty()) m.events.pop_front();
    if (m.events.empty()) event_reset(&m.events_ready);
}

uint32_t oldest_block(sock_record* r, sock_address* from) {
    if (!r->rx) return 0;
    sock_address src{};
    uint32_t n = queue_peek(r->rx, nullptr, r->descriptor.kind == SOCK_KIND_UDP ? &src : nullptr);
    if (from) *from = r->descriptor.kind == SOCK_KIND_UDP ? src : r->peer;
    return n;
}

bool record_gone(sock_record* r, uint32_t instance) {
    return r->socket == 0 || r->instance != instance;
}

// Data a user left unread is offered again once the queue has run empty.
void reoffer_unread() {
    sock_module& m = sock_mod();
    uint32_t now = tick_ms();
    if (clock_elapsed(now, last_reoffer) < reoffer_ms) return;
    last_reoffer = now;
    unread_waiting = false;
    for (auto& rp : m.table) {
        sock_record* r = rp.get();
        if (r->socket > 0 && r->rx && queue_count(r->rx) > 0 && r->descriptor.callback)
            sock_notify(SOCK_EV_DATA, r, nullptr);
    }
}

}  // namespace

void sock_fill_accepted_descriptor(const sock_record* l, const sock_address& peer,
                                   sock_descriptor* out) {
    *out = sock_descriptor{};
    out->family = l->descriptor.family;
    out->kind = SOCK_KIND_ACCEPTED;
    out->role = l->descriptor.role;
    out->port = l->descriptor.port;
    std::memcpy(out->local_addr, l->descriptor.local_addr, 16);
    out->callback = l->descriptor.callback;
    out->ctx = l->descriptor.ctx;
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
    return m.events.size() >= m.event_entries;
}

void sock_events_clear() {
    sock_module& m = sock_mod();
    m.events.clear();
    event_reset(&m.events_ready);
}

void sock_requeue_pending() {
    sock_module& m = sock_mod();
    for (auto& rp : m.table) {
        sock_record* r = rp.get();
        if (!r->requeue || r->socket == 0) continue;
        if (r->descriptor.kind == SOCK_KIND_LISTENER) {
            while (!r->deferred.empty() && push_entry(r, r->deferred.front()))
                r->deferred.pop_front();
            r->requeue = !r->deferred.empty();
        } else if (!(r->pending & dispatch_mark) && (r->pending & all_bits)) {
            sock_event ev{};
            if (push_entry(r, ev)) r->requeue = false;
        } else {
            r->requeue = false; // being dispatched: its entry is still in the queue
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
    if (c->descriptor.direct) {
        ev->code = code;
        c->descriptor.callback(c, ev);
        return;
    }
    ev->code = code;
    if (c->descriptor.kind == SOCK_KIND_LISTENER) {
        // One entry per event: each accept carries its own socket and address.
        if (push_entry(r, *ev)) return;
        if (code == SOCK_EV_ACCEPT) {
            sock_reject_accepted(static_cast<int>(ev->value)); // never left open and counted
        } else {
            r->deferred.push_back(*ev);
            r->requeue = true;
        }
        return;
    }
    bool was_pending = r->pending != 0;
    r->pending |= code;
    if (was_pending) return;
    if (!push_entry(r, *ev)) r->requeue = true; // raised again on the next pass
}

void sock_dispatch_event() {
    sock_module& m = sock_mod();
    for (;;) {
        if (!event_wait(&m.events_ready, unread_waiting ? reoffer_ms : 50)) {
            // Idle: unread data is offered again.
            mutex_lock(&m.mutex_callcb);
            sock_lock();
            if (m.events.empty() && !stopping()) {
                sock_finish_deferred_closes();
                sock_requeue_pending();
                reoffer_unread();
            }
            sock_unlock();
            mutex_unlock(&m.mutex_callcb);
            return;
        }
        if (stopping()) return;
        mutex_lock(&m.mutex_callcb);
        sock_lock();
        if (m.events.empty()) {
            sock_unlock();
            mutex_unlock(&m.mutex_callcb);
            continue;
        }
        sock_event_entry entry = m.events.front();
        sock_record* r = entry.rec;
        if (record_gone(r, entry.instance)) {
            // Closed meanwhile: an accept nobody will see must not stay open.
            if (entry.ev.code == SOCK_EV_ACCEPT) {
                auto it = m.accepts.find(static_cast<int>(entry.ev.value));
                if (it != m.accepts.end() && it->second.listener == r &&
                    it->second.listener_instance == entry.instance)
                    sock_reject_accepted(it->first);
            }
            pop_front();
            goto next;
        }
        {
            bool listener = r->descriptor.kind == SOCK_KIND_LISTENER;
            uint32_t code = 0;
            if (listener) {
                code = entry.ev.code;
                r->pending = dispatch_mark;
            } else {
                for (uint32_t b : event_bits)
                    if (r->pending & b) {
                        code = b;
                        break;
                    }
                if (!code) {
                    r->pending &= ~dispatch_mark;
                    pop_front();
                    goto sweep;
                }
                r->pending = (r->pending & ~code) | dispatch_mark;
            }
            dispatch_ev = entry.ev;
            dispatch_ev.code = code;
            dispatch_ev.descriptor = nullptr;
            if (code == SOCK_EV_ACCEPT) {
                sock_fill_accepted_descriptor(r, entry.ev.address, &dispatch_desc);
                dispatch_ev.descriptor = &dispatch_desc;
            } else if (code == SOCK_EV_DATA) {
                dispatch_ev.value = oldest_block(r, &dispatch_ev.address);
            } else if (!listener) {
                dispatch_ev.value = 0;
            }
            uint32_t blocks_before = r->rx ? queue_count(r->rx) : 0;
            if (!(code == SOCK_EV_DATA && dispatch_ev.value == 0) && r->descriptor.callback) {
                sock_callback cb = r->descriptor.callback;
                sock_unlock();
                cb(r, &dispatch_ev);
                if (stopping()) {
                    mutex_unlock(&m.mutex_callcb);
                    return;
                }
                sock_lock();
            }
            if (record_gone(r, entry.instance)) {
                if (code == SOCK_EV_ACCEPT && m.accepts.count(static_cast<int>(entry.ev.value)))
                    sock_reject_accepted(static_cast<int>(entry.ev.value));
                pop_front();
                goto next;
            }
            bool rearmed = false;
            if (code == SOCK_EV_ACCEPT) {
                // Not taken over by the callback: the peer's connection is closed.
                if (m.accepts.count(static_cast<int>(entry.ev.value)))
                    sock_reject_accepted(static_cast<int>(entry.ev.value));
            } else if (code == SOCK_EV_DISCONNECTED && r->descriptor.kind == SOCK_KIND_ACCEPTED &&
                       r->descriptor.role == SOCK_ROLE_SERVER) {
                r->pending = 0;
                pop_front();
                sock_close(r);
                goto next;
            } else if (!listener && dispatch_ev.code != 0 && r->rx && queue_count(r->rx) > 0) {
                if (code == SOCK_EV_DATA && queue_count(r->rx) >= blocks_before &&
                    !(r->pending & SOCK_EV_DATA)) {
                    // The callback took nothing: offered again shortly, not in a tight loop.
                    unread_waiting = true;
                } else {
                    r->pending |= SOCK_EV_DATA;
                    rearmed = code == SOCK_EV_DATA;
                }
            }
            r->pending &= ~dispatch_mark;
            if (listener) r->pending = 0;
            if (listener || !(r->pending & all_bits)) {
                pop_front();
            } else if (rearmed) {
                // Its turn comes again after the connections queued behind it.
                pop_front();
                if (!push_entry(r, entry.ev)) r->requeue = true;
            }
        }
    sweep:
        if (m.events.empty()) {
            sock_finish_deferred_closes();
            sock_requeue_pending();
            reoffer_unread();
        }
    next:
        sock_unlock();
        mutex_unlock(&m.mutex_callcb);
    }
}

uint32_t sock_event_thread(void*) {
    while (!stopping()) sock_dispatch_event();
    return 0;
}
