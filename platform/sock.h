// The socket layer, the program's only network code: users open a sock_descriptor and hold a
// sock_connection*; poll threads SockThrExec_g connect clients (SockThrHost resolves names,
// SockSSLConnect runs TLS handshakes), reconnect them every 5000 ms, accept and receive.
// Events reach one callback per connection in SockThrEvnt holding mutexCallCB (direct
// callbacks: in the raising thread holding mutexSocket), each connection's in the order they
// happened. Locks: mutexCallCB before mutexSocket, both recursive; users' own locks before
// mutexSocket; every call takes mutexSocket (receive calls hand it to the receive queue).
#pragma once

#include <cstdint>
#include <string>

#include "platform/time.h"

struct WOLFSSL_CTX;
struct WOLFSSL;
struct WOLFSSL_METHOD;
struct queue;

// ---- constants -------------------------------------------------------------------------------

constexpr uint32_t SOCK_AF_INET = 2;    // IPv4
constexpr uint32_t SOCK_AF_INET6 = 23;  // IPv6

constexpr uint32_t SOCK_KIND_UDP = 0;
constexpr uint32_t SOCK_KIND_LISTENER = 1;
constexpr uint32_t SOCK_KIND_ACCEPTED = 2;
constexpr uint32_t SOCK_KIND_CLIENT = 3;

constexpr uint32_t SOCK_ROLE_NONE = 0;
constexpr uint32_t SOCK_ROLE_SERVER = 1;
constexpr uint32_t SOCK_ROLE_CLIENT = 2;

constexpr uint32_t SOCK_EV_ACCEPT = 1;
constexpr uint32_t SOCK_EV_PEER_GONE = 2;
constexpr uint32_t SOCK_EV_CONNECTED = 4;
constexpr uint32_t SOCK_EV_DATA = 8;
constexpr uint32_t SOCK_EV_DISCONNECTED = 32;

// Client background states (sock_connection::state).
constexpr uint32_t SOCK_STATE_WAIT = 1;     // waiting for the next attempt (also established)
constexpr uint32_t SOCK_STATE_CONNECT = 2;  // connect issued
constexpr uint32_t SOCK_STATE_RESOLVE = 3;  // host-name lookup running
constexpr uint32_t SOCK_STATE_TLS = 4;      // TLS handshake running

constexpr uint32_t sock_reconnect_ms = 5000;  // connect time-out and delay after a loss
constexpr uint32_t sock_tls_timeout_ms = 5000;
constexpr uint32_t sock_group_size = 64;  // records per poll thread

// ---- records ---------------------------------------------------------------------------------

// A socket address in the platform's 28-byte form: u16 family (the platform's own value),
// u16 port in network byte order, then the IPv4 address, or flow info, IPv6 address and scope.
// It can be handed to the platform's calls as it is; read it through the sockaddr_ helpers.
struct sock_address {
  uint16_t family;
  uint16_t port;
  uint8_t rest[24];
};
static_assert(sizeof(sock_address) == 28);

struct sock_connection;
struct sock_event;
using sock_callback = void (*)(sock_connection* conn, sock_event* ev);

struct sock_descriptor {
  uint32_t family = 0;  // SOCK_AF_INET or SOCK_AF_INET6
  uint32_t kind = 0;
  uint32_t role = 0;
  uint16_t port = 0;            // host order: local port of listeners and datagram sockets, remote of clients
  uint8_t local_addr[16] = {};  // IPv4 in the first 4 bytes; all zero = any
  uint8_t remote_addr[16] = {};
  std::string host;    // clients given by name; empty otherwise
  uint32_t scope = 0;  // IPv6 scope id
  sock_callback callback = nullptr;
  void* ctx = nullptr;
  uint16_t accept_count = 0;     // accepted connections a listener holds
  uint16_t max_connections = 0;  // of a listener; 0 = no limit
  uint8_t direct = 0;            // 1: callbacks run at once in the raising thread
  // 1: queued callbacks may run in the poll thread that read what they report, when no other
  // callback runs, instead of in the event thread (one hand-over less); otherwise as any
  // queued callback. Copied into the descriptors of the connections a listener accepts.
  uint8_t poll_delivery = 0;
  // Receive-idle time-out (ms) of the connections a listener accepts (copied into each
  // accepted descriptor), or of the connection adopted (or client opened) with this
  // descriptor; 0 = the layer-wide setting of sock_start.
  uint32_t rx_idle_ms = 0;
};

// TLS settings of a client. Users fill the context with tls_client_context_pem and hand the
// record to sock_open, which takes the context over (the caller's record is cleared). A record
// made by tls_client_context_pem asks for TLS even when its context could not be made: such a
// connection is refused, never opened in plain text. A zeroed record (or none) means no TLS.
struct sock_tls {
  WOLFSSL_CTX* context = nullptr;
  WOLFSSL* session = nullptr;  // the layer's
  void* thread = nullptr;      // the layer's handshake thread
  uint8_t requested = 0;       // 1: TLS is wanted for this connection
};

struct sock_connection {
  int32_t socket = 0;          // 0 free record; -1 no socket at present; else the open socket
  sock_descriptor descriptor;  // the copy made by sock_open / sock_adopt
  sock_tls tls;
  uint32_t connected = 0;       // 1 while a TCP connection is established
  uint32_t state = 0;           // clients: SOCK_STATE_*; 0 for the other kinds
  tick_timeout timer = {0, 0};  // connect / resolve / handshake / retry / receive-idle
  queue* rx = nullptr;          // receive queue; NULL while not connected
  uint32_t pending = 0;         // pending event bits; 64 while dispatched
};

struct sock_event {
  uint32_t code = 0;
  uint32_t value = 0;
  sock_descriptor* descriptor = nullptr;  // SOCK_EV_ACCEPT only
  sock_address address = {};
};

// ---- set-up ----------------------------------------------------------------------------------

void sock_init_once();
// 1, or 0 when the layer was already started.
int sock_start(int32_t priority, uint32_t rx_entries, uint32_t event_entries, uint32_t rx_idle_ms,
               uint32_t send_ms);
// 1 when stopped; 0 (and nothing done) while sys_stop_event is not set.
int sock_stop();
// What the layer calls when a listener at its connection limit cannot listen again (the host
// installs its restart). Without a hook the failure is only logged.
void sock_set_restart_hook(void (*hook)());

// ---- descriptors ------------------------------------------------------------------------------

sock_descriptor* sock_descriptor_init(uint32_t family, uint32_t kind, uint32_t role, uint16_t port,
                                      const char* local_text, const char* remote_text, uint32_t scope,
                                      sock_callback cb, void* ctx, sock_descriptor* out);
sock_descriptor* sock_descriptor_host(uint32_t family, uint32_t kind, uint32_t role, uint16_t port,
                                      const char* host, sock_callback cb, void* ctx, sock_descriptor* out);
sock_descriptor* sock_descriptor_auto(uint32_t kind, uint32_t role, uint16_t port, const char* text,
                                      sock_callback cb, void* ctx, sock_descriptor* out);
sock_descriptor* sock_descriptor_set_callback(uint32_t role, sock_callback cb, void* ctx, sock_descriptor* d);
sock_descriptor* sock_set_max_connections(uint16_t max, sock_descriptor* d);
sock_descriptor* sock_set_direct_callback(uint8_t flag, sock_descriptor* d);
sock_descriptor* sock_set_rx_idle(uint32_t ms, sock_descriptor* d);

// ---- socket addresses ---------------------------------------------------------------------------

sock_address* sockaddr_from_text(uint32_t family, uint16_t port, const char* text, uint32_t scope,
                                 sock_address* out);
sock_address* sockaddr_remote_port(const sock_descriptor* d, uint16_t port, sock_address* out);
uint32_t sockaddr_len(uint32_t family);  // 16, 28 or 0
// 1 when text is a numeric address of the family (SOCK_AF_INET or SOCK_AF_INET6).
int sockaddr_is_numeric(uint32_t family, const char* text);
uint32_t sockaddr_family(const sock_address* a);  // SOCK_AF_INET, SOCK_AF_INET6 or 0
uint16_t sockaddr_port(const sock_address* a);    // host order
// Numeric text of the address ("127.0.0.1", "::1"); "" for another family.
char* sockaddr_text(const sock_address* a, char* out, uint32_t size);

// ---- TLS ---------------------------------------------------------------------------------------

// Method codes: 1 TLS 1.2, 2 TLS 1.1, 3 TLS 1.0, 4 SSL 3.0. NULL for an unknown code and for a
// version this build of wolfSSL does not have.
WOLFSSL_METHOD* tls_client_method(uint8_t code);
// Releases a method that was not handed to a context.
void tls_method_free(WOLFSSL_METHOD* m);
// Clears out and marks it as asking for TLS; makes a client context for the method with the
// CA certificates (PEM) when given. NULL when out is NULL or the code is unknown.
sock_tls* tls_client_context_pem(uint8_t code, const uint8_t* pem, uint32_t len, sock_tls* out);
// Releases a context that was never handed to sock_open, and clears the record.
void tls_release(sock_tls* t);

// ---- opening, sending, receiving, closing ----------------------------------------------------

sock_connection* sock_open(const sock_descriptor* d, sock_tls* tls);
sock_connection* sock_adopt(const sock_descriptor* d, sock_tls* tls, int32_t socket);
void sock_set_block_size(sock_connection* c, uint32_t size);
// Asks the operating system to keep at most about `bytes` unsent for the connection's current
// socket (a new socket after a reconnection starts with the default): 0, or -1.
int sock_set_send_buffer(sock_connection* c, uint32_t bytes);

int32_t sock_send(sock_connection* c, const void* data, uint32_t len, uint32_t ignored);
// Gathering, per thread: between sock_gather_begin and sock_gather_end, what the calling thread
// sends on established plain streams is kept back by the kernel (MSG_MORE) and leaves together
// at sock_gather_end (or sooner: once a full segment's worth waits, when another thread sends
// on the same stream, or after the kernel's 200 ms); so a thread's burst of small sends leaves
// as one segment instead of one per send. Nothing changes what a send returns. Streams with TLS and datagrams are sent at
// once. Up to sock_gather_streams streams per gather; a send on a further one is sent at once.
constexpr uint32_t sock_gather_streams = 16;
void sock_gather_begin();
void sock_gather_end();
int32_t sock_write(sock_connection* c, const void* data, uint32_t len);
int32_t sock_sendto(sock_connection* c, const void* data, uint32_t len, const sock_address* to);

int32_t sock_recv(sock_connection* c, void* buf, uint32_t* len, uint32_t timeout_ms);
int32_t sock_recvfrom(sock_connection* c, void* buf, uint32_t* len, sock_address* from, uint32_t timeout_ms);
int32_t sock_read_stream(sock_connection* c, uint8_t* buf, uint32_t n, uint32_t timeout_ms);
int32_t sock_peek(sock_connection* c, uint8_t** data, sock_address* from);

// Called by a thread that holds mutexSocket but not mutexCallCB (a direct callback), it closes
// as sock_close_deferred does instead of waiting for mutexCallCB.
void sock_close(sock_connection* c);
// For direct callbacks and other holders of mutexSocket, which must not wait for mutexCallCB:
// the socket is closed at once and no further event reaches the callback; the event thread
// frees the record soon after. The caller drops its pointer as after sock_close.
void sock_close_deferred(sock_connection* c);
void sock_close_all();
void sock_disconnect(sock_connection* c);

// The owner is ready for data it left unread (a callback that set the event's code to 0 or
// read nothing): the event thread is woken and offers it again at once, in the order it
// arrived, ahead of the events of other connections that came later. Any thread may call it,
// holding its own locks or not (it takes mutexSocket only), also from inside a callback. After
// many offers in a row that took nothing it is offered again only at the layer's slow pace.
// Without data left, for a direct-callback connection or a listener: nothing.
void sock_reoffer(sock_connection* c);

// ---- events ------------------------------------------------------------------------------------

// Raises an event on a connection (mutexSocket held by the caller).
void sock_notify(uint32_t code, sock_connection* c, sock_event* ev);

// ---- diagnostics ---------------------------------------------------------------------------------

// 0 when both mutexes could be taken within the time left on t, else 1 (and a log line).
int sock_lock_probe(tick_timeout* t);

// A consistent copy of what a connection looks like now (read under mutexSocket).
struct sock_status {
  int32_t socket;
  uint32_t connected;
  uint32_t state;
  uint16_t accept_count;
  bool has_rx;
};
sock_status sock_get_status(const sock_connection* c);
