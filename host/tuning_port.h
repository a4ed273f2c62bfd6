// The tuning port: connects the tuning protocol to the network. tuning_start installs the
// protocol's hooks (storage, engine, restart) and starts "turning_socket_task", which opens the
// TCP listener on tuning_port; one development tool at a time is served, its data events run
// the reassembly and the parser, and replies go back on the same connection.
// Threads: the callbacks run in the socket event thread (mutexCallCB held); tuning_socket_send
// runs there and in ExSys task threads; tuning_close_client on the heartbeat timer's thread.
// Locks: the client lock guards the current connection (taken before mutexSocket): it is
// cleared under it when the connection ends, and every send and disconnect takes it. The
// request lock is held while received frames are handled and answered (taken before the
// client lock).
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
// Sends one whole frame to the connected tool, or drops the connection; always 0.
uint8_t tuning_socket_send(uint16_t length, const uint8_t* frame, uint8_t flag);
// Drops the tool's connection (the disconnected events follow); always 0.
uint8_t tuning_close_client();
// Waits until the requests being handled have been answered. The stop calls it before it
// begins: a restart or a revert asked for by the tool starts the stop from inside the request,
// whose answer is sent only after that, and would otherwise be cut off when the stop closes
// the connection.
void tuning_finish_requests();
