// TLS client contexts and sessions on wolfSSL.
#include <wolfssl/options.h>
#include <wolfssl/ssl.h>
#include <wolfssl/wolfio.h>
#include <wolfssl/wolfcrypt/ecc.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <sys/socket.h>

#include "platform/log.h"
#include "platform/posix/sock_tls_session.h"
#include "platform/sock.h"

namespace {

// Builds wolfSSL client contexts from PEM certificates and runs non-blocking sessions on sockets
// the caller has already opened. A context is made first and supplies the verification rule and
// the I/O callbacks to its sessions. A session is then bound to a descriptor, stepped through its
// handshake until that reports 1, and only then read and written. The callbacks translate errno
// into wolfSSL codes, which the session functions reduce to progress, try again or lost. Apart
// from the one-time library start no lock is taken here, so callers must serialise their use of a
// session.
std::once_flag tls_once;

void tls_library_init() {
  std::call_once(tls_once, [] { wolfSSL_Init(); });
}

// Socket I/O of every session: plain non-blocking calls, MSG_NOSIGNAL on sends.
int tls_io_recv(WOLFSSL* ssl, char* buf, int sz, void*) {
  int fd = wolfSSL_get_fd(ssl);
  for (;;) {
    ssize_t n = recv(fd, buf, static_cast<size_t>(sz), 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return WOLFSSL_CBIO_ERR_CONN_CLOSE;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return WOLFSSL_CBIO_ERR_WANT_READ;
    if (errno == ECONNRESET) return WOLFSSL_CBIO_ERR_CONN_RST;
    return WOLFSSL_CBIO_ERR_GENERAL;
  }
}

int tls_io_send(WOLFSSL* ssl, char* buf, int sz, void*) {
  int fd = wolfSSL_get_fd(ssl);
  for (;;) {
    ssize_t n = send(fd, buf, static_cast<size_t>(sz), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return WOLFSSL_CBIO_ERR_WANT_WRITE;
    if (errno == ECONNRESET) return WOLFSSL_CBIO_ERR_CONN_RST;
    if (errno == EPIPE) return WOLFSSL_CBIO_ERR_CONN_CLOSE;
    return WOLFSSL_CBIO_ERR_GENERAL;
  }
}

const char* method_name(uint8_t code) {
  switch (code) {
    case 1: return "TLS 1.2";
    case 2: return "TLS 1.1";
    case 3: return "TLS 1.0";
    case 4: return "SSL 3.0";
    default: return "unknown";
  }
}

}  // namespace

WOLFSSL_METHOD* tls_client_method(uint8_t code) {
  switch (code) {
#ifndef WOLFSSL_NO_TLS12
    case 1: return wolfTLSv1_2_client_method();
#endif
#ifndef NO_OLD_TLS
    case 2: return wolfTLSv1_1_client_method();
#endif
#if defined(WOLFSSL_ALLOW_TLSV10) && !defined(NO_OLD_TLS)
    case 3: return wolfTLSv1_client_method();
#endif
#if defined(WOLFSSL_ALLOW_SSLV3) && !defined(NO_OLD_TLS)
    case 4: return wolfSSLv3_client_method();
#endif
    default: return nullptr;
  }
}

void tls_method_free(WOLFSSL_METHOD* m) {
  if (m) XFREE(m, nullptr, DYNAMIC_TYPE_METHOD);
}

sock_tls* tls_client_context_pem(uint8_t code, const uint8_t* pem, uint32_t len, sock_tls* out) {
  if (!out || code < 1 || code > 4) return nullptr;
  *out = sock_tls{};
  out->requested = 1;
  if (!pem || len == 0) return out;
  tls_library_init();
  WOLFSSL_METHOD* method = tls_client_method(code);
  if (!method) {
    if (log_is_error())
      log_printf("TLS method %u (%s) is not available in this build\n", static_cast<unsigned>(code),
                 method_name(code));
    return out;
  }
  WOLFSSL_CTX* ctx = wolfSSL_CTX_new(method);  // takes the method over
  if (!ctx) return out;
  if (wolfSSL_CTX_load_verify_buffer(ctx, pem, static_cast<long>(len), WOLFSSL_FILETYPE_PEM) !=
      WOLFSSL_SUCCESS) {
    wolfSSL_CTX_free(ctx);
    return out;
  }
  // Handshakes made with this context fail unless the server's chain verifies.
  wolfSSL_CTX_set_verify(ctx, WOLFSSL_VERIFY_PEER, nullptr);
  wolfSSL_CTX_SetIORecv(ctx, tls_io_recv);
  wolfSSL_CTX_SetIOSend(ctx, tls_io_send);
  out->context = ctx;
  return out;
}

void tls_release(sock_tls* t) {
  if (!t) return;
  if (t->session) tls_session_free(t->session);
  if (t->context) tls_context_free(t->context);
  *t = sock_tls{};
}

WOLFSSL* tls_session_new(WOLFSSL_CTX* ctx, int fd, const char* peer_name, bool name_is_address) {
  if (!ctx) return nullptr;
  WOLFSSL* s = wolfSSL_new(ctx);
  if (!s) return nullptr;
  bool ok = wolfSSL_set_fd(s, fd) == WOLFSSL_SUCCESS;
  wolfSSL_set_using_nonblock(s, 1);
  if (ok && peer_name && *peer_name) {
    if (name_is_address) {
      WOLFSSL_X509_VERIFY_PARAM* param = wolfSSL_get0_param(s);
      ok = param && wolfSSL_X509_VERIFY_PARAM_set1_ip_asc(param, peer_name) == WOLFSSL_SUCCESS;
    } else {
      ok = wolfSSL_UseSNI(s, WOLFSSL_SNI_HOST_NAME, peer_name,
                          static_cast<unsigned short>(std::strlen(peer_name))) == WOLFSSL_SUCCESS &&
           wolfSSL_check_domain_name(s, peer_name) == WOLFSSL_SUCCESS;
    }
  }
  if (!ok) {
    wolfSSL_free(s);
    return nullptr;
  }
  return s;
}

int tls_session_connect_step(WOLFSSL* s, int* want_write) {
  *want_write = 0;
  int r = wolfSSL_connect(s);
  if (r == WOLFSSL_SUCCESS) return 1;
  int e = wolfSSL_get_error(s, r);
  if (e == WOLFSSL_ERROR_WANT_READ) return 0;
  if (e == WOLFSSL_ERROR_WANT_WRITE) {
    *want_write = 1;
    return 0;
  }
  return -1;
}

int tls_session_read(WOLFSSL* s, uint8_t* buf, uint32_t n) {
  int r = wolfSSL_read(s, buf, static_cast<int>(n));
  if (r > 0) return r;
  int e = wolfSSL_get_error(s, r);
  // A record that has only partly arrived, or a renegotiation step: not a loss.
  if (e == WOLFSSL_ERROR_WANT_READ || e == WOLFSSL_ERROR_WANT_WRITE) return 0;
  return -1;
}

// Counts bytes already decrypted inside wolfSSL; polling the socket does not reveal them.
int tls_session_pending(WOLFSSL* s) { return s ? wolfSSL_pending(s) : 0; }

int32_t tls_session_write(WOLFSSL* s, const void* data, uint32_t len) {
  if (len == 0) return 0;
  int r = wolfSSL_write(s, data, static_cast<int>(len));
  return r > 0 ? r : -1;
}

void tls_session_free(WOLFSSL* s) {
  if (s) wolfSSL_free(s);
}

void tls_context_free(WOLFSSL_CTX* ctx) {
  if (ctx) wolfSSL_CTX_free(ctx);
}

void tls_thread_cleanup() {
#if defined(HAVE_ECC) && defined(FP_ECC)
  wc_ecc_fp_free();
#endif
}
