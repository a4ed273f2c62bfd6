// The tuning port: connects the tuning protocol to the network. tuning_start installs the
// protocol's hooks (storage, engine, restart) and starts "turning_socket_task", which opens the
// TCP listener on tuning_port; one development tool at a time is served, its data events run
// the reassembly and the parser, and replies go back on the same connection. A tool that
// connects while the place is held waits for it (its data stays unread) and is served as soon
// as the place is free; a served tool that has asked nothing for 10 s gives the place to it at
// once, and the heartbeat drops one that asks nothing for longer, so a peer that only connects
// (or sends frames without a request) cannot keep a tool out.
// Threads: the callbacks run in the socket event thread (mutexCallCB held); tuning_socket_send
// runs there and in ExSys task threads and never waits for the network: it puts the frame
// into a bounded queue that the thread "tuning_send_task" alone sends from; that thread drops
// a tool that has taken nothing for the heartbeat's time. tuning_close_client runs on the
// heartbeat timer's thread.
// Locks: the client lock guards the current and the waiting connection (taken before
// mutexSocket): each is cleared under it when its connection ends; the sending thread holds it
// for one send that does not wait, and every disconnect takes it. The queue's own lock guards only its memory
// (taken last). The request lock is held while received frames are handled and answered
// (taken before the client lock).
#pragma once

#include <cstdint>

struct sock_connection;
struct sock_event;

// Installs the hooks (in tuning mode without the engine's acting hooks: no program runs),
// makes the receive buffer empty and starts the listener thread.
void tuning_start(uint8_t lock);
// Thread body: opens the listener, retrying every 5000 ms until it opens or the stop event is set.
uint32_t turning_socket_task(void* ctx);
void tuning_on_accept(sock_connection* listener, sock_event* ev);
void tuning_on_data(sock_connection* conn, sock_event* ev);
// Queues one whole frame for the connected tool without waiting: 0, or 128 when no tool takes
// frames or the frame does not fit now (a trace report then stays pending for a later pass;
// trace notifications leave room for the replies).
uint8_t tuning_socket_send(uint16_t length, const uint8_t* frame, uint8_t flag);
// Drops the tool's connection (the disconnected events follow); always 0.
uint8_t tuning_close_client();
// Waits until the requests being handled have been answered and the answers have left (for
// at most two seconds while the tool takes nothing). The stop calls it before it
// begins: a restart or a revert asked for by the tool starts the stop from inside the request,
// whose answer is sent only after that, and would otherwise be cut off when the stop closes
// the connection.
void tuning_finish_requests();
