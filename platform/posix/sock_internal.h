// Private to the socket layer: the connection record as the layer keeps it, the module state
// and the operations its three sources share (API, engine, events). Everything here is used
// with mutexSocket held unless a comment says otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/sock.h"
#include "platform/thread.h"

struct handshake_job;

// An event of a connection that has not reached its callback yet.
struct sock_due_event {
  uint32_t code;
  uint64_t seq;  // when it was raised (one counter for all connections)
  uint32_t gen;  // the connection it belongs to (sock_record::gen)
};

// What sends and the poll threads' reads of a record need without mutexSocket: the socket
// they may use (a datagram socket, or an established stream without TLS; -1 otherwise) and a
// lock for each direction, held around the call. The socket is closed (under mutexSocket)
// only with both locks taken, and fd is cleared then, so such a call never meets a closed or
// reused descriptor. Streams with TLS send and read under mutexSocket. Copies and resets of
// the record leave this part alone.
struct sock_io {
  std::mutex send;
  std::mutex recv;
  std::atomic<int> fd{-1};
  sock_io() = default;
  sock_io(const sock_io&) {}
  sock_io& operator=(const sock_io&) { return *this; }
};

// One table entry. Users see the sock_connection part; the rest is the layer's own.
struct sock_record : sock_connection {
  uint32_t index = 0;               // position in the table (group = index / 64)
  uint32_t instance = 0;            // changes at every close: event entries of an older use are dropped
  uint32_t epoch = 0;               // changes at every socket change: stale thread results are ignored
  bool requeue = false;             // pending bits that could not be queued: queued again next pass
  bool close_deferred = false;      // closed by sock_close_deferred: the event thread frees it
  std::deque<sock_event> deferred;  // listener events that could not be queued
  // Other kinds: the events not delivered yet, in the order they were raised; one entry of
  // the event queue stands for all of them (in_queue, also while one is being delivered).
  std::deque<sock_due_event> due;
  bool in_queue = false;
  bool dispatching = false;
  uint32_t gen = 0;        // changes with every established connection
  uint64_t rx_blocks = 0;  // blocks put into the receive queue so far
  // Unread data its callback put off: offered again in the order it arrived (put_off_seq).
  bool put_off = false;
  uint64_t put_off_seq = 0;
  uint32_t idle_offers = 0;     // offers in a row that took nothing
  uint64_t progress_seen = 0;   // sock_module::progress at the last put-off
  uint64_t taken_seen = 0;      // blocks taken from its queue at the last put-off
  bool reoffer_asked = false;   // sock_reoffer while its callback ran
  bool owner_reoffers = false;  // its owner calls sock_reoffer: the sweep is only a fallback
  // Listeners whose port could not be had: tried again when the timer has run out.
  bool listen_retry = false;
  bool listen_logged = false;
  int listen_error = 0;             // errno of the listener's last failed open
  bool connect_logged = false;      // a client's failed attempt was said; said again when it connects
  sock_address peer = {};           // the remote socket address of an established stream
  sock_record* listener = nullptr;  // accepted connections: the listener that counts them
  uint32_t listener_instance = 0;
  std::shared_ptr<handshake_job> handshake;  // while state 4
  sock_io io;
};

// An accepted socket that no record has taken over yet.
struct sock_pending_accept {
  sock_record* listener;
  uint32_t listener_instance;
  // Tells this accept from a later one that got the same socket number once this one's
  // socket was closed (sock_module::accept_serial).
  uint64_t serial;
};

// An entry of the event queue.
struct sock_event_entry {
  sock_record* rec;
  uint32_t instance;
  sock_event ev;
  uint64_t seq;  // the queue is kept in the order of seq
};

// A thread the layer still has to join, and the socket it may still use.
struct sock_reap_entry {
  thread_handle thread;
  int fd;  // closed after the join; -1 none
};

// A poll group's turn: held by whoever polls the group, its poll thread or, while that thread
// has been delivering events for a while (a slow callback), the event thread standing in for
// it, so the group's sockets are still read, accepted and connected meanwhile.
struct sock_poll_turn {
  std::mutex m;
  std::atomic<bool> delivering{false};
  std::atomic<uint32_t> since{0};  // clock_ms at the start of the delivery
  std::atomic<bool> standing_in{false};
};

struct sock_module {
  handle_cell mutexSocket = nullptr;
  handle_cell mutexCallCB = nullptr;
  notifier rx_notifier = {notifier_release_mutex, nullptr};
  bool initialised = false;
  bool started = false;
  int32_t priority = 0;
  uint32_t rx_entries = 32;
  uint32_t event_entries = 0;
  uint32_t rx_idle_ms = 0;
  uint32_t send_ms = 0;
  std::vector<std::unique_ptr<sock_record>> table;
  std::vector<thread_handle> poll_threads;
  thread_handle event_thread = nullptr;
  std::deque<sock_event_entry> events;  // the event queue
  handle_cell events_ready = nullptr;   // signalled while the event queue holds entries
  // An entry was queued: the event thread is woken once mutexSocket is released, so it does
  // not wake only to wait for the lock its waker still holds.
  std::atomic<bool> wake_events{false};
  uint64_t event_seq = 0;
  bool dispatching = false;          // an entry taken from the queue is being delivered
  uint64_t progress = 0;             // counts callbacks that took data
  bool polls_wait_room = false;      // a poll pass was skipped: the event queue was full
  std::vector<int> wake_fds;         // per poll thread: written to end its wait at once
  std::deque<sock_poll_turn> turns;  // per poll thread (grown with wake_fds)
  std::map<int, sock_pending_accept> accepts;
  uint64_t accept_serial = 0;
  std::vector<sock_reap_entry> reap;
  void (*restart_hook)() = nullptr;
  uint8_t rx_buf[1024] = {};
};

sock_module& sock_mod();

// Lock helpers. The last release of mutexSocket wakes the event thread when an entry was
// queued meanwhile.
void sock_lock();
void sock_unlock();
// Set in a poll thread during its pass: its releases of mutexSocket do not wake the event
// thread for the entries it queues, which it delivers itself at the end of the pass.
extern thread_local bool sock_delivers_itself;

// Engine (sock_engine.cpp).
uint32_t SockThrExec(void* ctx);  // the poll thread body; ctx is its group g (named SockThrExec_g)
int sock_start_poll_thread(uint32_t group);
void sock_establish(sock_record* r, bool raise_connected);
void sock_after_connect(sock_record* r);
// Sends what waits on an established stream (see sock_gather_end).
void sock_push(int fd);
void sock_reset_state(sock_record* r);
// Ends the handshake, the OS socket and the TLS session of a record (socket -1, a new epoch
// for the events in flight); the record and its receive queue stay.
void sock_drop_socket(sock_record* r);
// Closes the record's OS socket once no send or read without mutexSocket is under way on it.
void sock_close_fd(sock_record* r);
// The record's socket may be used without mutexSocket from now on (see sock_io).
void sock_open_io(sock_record* r);
void sock_close_socket(sock_record* r);
void sock_renew_socket(sock_record* r);
int sock_on_lost(sock_record* r);
void sock_listener_release(sock_record* listener, uint32_t listener_instance);
void sock_reject_accepted(int fd);
void sock_abandon_handshake(sock_record* r);
void sock_join_reaped();  // without mutexSocket
int sock_native_family(uint32_t family);
sock_address sock_make_address(uint32_t family, uint16_t port, const uint8_t* addr16, uint32_t scope);
int sock_open_listening(sock_record* r);  // the listening socket of a listener; -1 failure
// Opens the listening socket of a listener that has none; false (and a retry armed) when the
// port cannot be had.
bool sock_listen_again(sock_record* l);
// Logs a listener that cannot listen (once until it listens again) and arms its retry.
void sock_listener_failed(sock_record* l);
// A client's connection attempt failed (err: errno, or 0 for a host name not found): said once
// until the client is connected again.
void sock_client_failed(sock_record* r, int err);
uint32_t sock_idle_ms(const sock_record* r);  // receive-idle time-out in force; 0 off
// Ends the wait of the poll thread serving r (of every poll thread) at once.
void sock_wake_poll(const sock_record* r);
void sock_wake_polls();

// Events (sock_events.cpp).
uint32_t SockThrEvnt(void* ctx);  // the event thread body
void sock_dispatch_event();
// A poll thread delivers the queued events itself, one hop less than through the event
// thread, when no other thread is delivering (mutexCallCB free). mutexSocket held; false
// when the stop event came during a callback (mutexSocket is released then).
bool sock_dispatch_here(sock_poll_turn* turn);
// The event thread polls the groups whose poll threads have been delivering for a while.
// Without mutexSocket and mutexCallCB.
void sock_stand_in_polls();
bool sock_events_full();
void sock_requeue_pending();         // queues again what could not be queued
void sock_finish_deferred_closes();  // mutexCallCB and mutexSocket held
void sock_events_clear();
// The descriptor of a connection the listener accepted from peer: kind 2 with the listener's
// family, role, port, local address, callback, context, rx_idle_ms and poll_delivery; the
// peer as remote address (and scope).
void sock_descriptor_accepted(const sock_record* listener, const sock_address& peer, sock_descriptor* out);
