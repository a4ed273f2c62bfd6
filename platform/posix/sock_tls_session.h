// Private to the socket layer: the wolfSSL session calls the engine makes. A session is driven
// by one thread at a time: its handshake thread until it is handed over, then the poll threads
// and senders under mutexSocket. Sockets stay non-blocking; sends never raise SIGPIPE.
#pragma once

#include <cstdint>

struct WOLFSSL_CTX;
struct WOLFSSL;

// A client session on socket fd that verifies the peer against the context's CA certificates
// and, when peer_name is not empty, checks that its certificate is for that name (a host name,
// also sent as SNI, or a numeric address). NULL when it cannot be made.
WOLFSSL* tls_session_new(WOLFSSL_CTX* ctx, int fd, const char* peer_name, bool name_is_address);
// One step of the client handshake: 1 done, 0 wants to read (*want_write 0) or write (1), -1 failed.
int tls_session_connect_step(WOLFSSL* s, int* want_write);
// Reads up to n bytes: > 0 bytes, 0 nothing yet (a record not complete), -1 connection lost.
int tls_session_read(WOLFSSL* s, uint8_t* buf, uint32_t n);
// Bytes already decrypted inside the session and not yet read.
int tls_session_pending(WOLFSSL* s);
// Writes len bytes: len, or -1 (also when the socket buffer is full: write again).
int32_t tls_session_write(WOLFSSL* s, const void* data, uint32_t len);
void tls_session_free(WOLFSSL* s);
void tls_context_free(WOLFSSL_CTX* ctx);
// Releases the per-thread caches wolfSSL keeps (called by a thread that ran a handshake).
void tls_thread_cleanup();
