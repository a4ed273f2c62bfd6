// The OPC UA network layer over the socket layer. The server side keeps one record per
// accepted socket, drops peers that do not finish their Hello or OpenSecureChannel in time,
// and hands every queued receive to the stack in one pass of listen; the client side attaches
// a UA_Connection to a socket the client glue opened. Receive buffers are reused and wiped,
// as they may carry a password in clear.
#include "opcua/net.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "platform/log.h"
#include "platform/sysinfo.h"

namespace {

// Receives of one connection in one pass of listen: everything the socket layer has queued is
// taken (a receive that fills the buffer is followed by another), within this bound.
constexpr int max_receives_per_pass = 16;

struct uanet_conn_entry {
  UA_Connection connection;  // first: the stack hands back this address
  uanet_conn_entry* next = nullptr;
  int64_t hello_done = 0;  // when the Hello was seen done (monotonic, 100 ns); 0 before
};

struct uanet_layer {
  UA_Logger logger{nullptr, nullptr};
  UA_ConnectionConfig config{};
  uint16_t port = 0;
  uint16_t address_count = 0;               // 0: inactive
  uanet_conn_entry* connections = nullptr;  // newest first
  int64_t opening_limit = uanet_opening_limit;
  std::vector<UA_Byte> rx;  // the receive buffer, reused by every receive of the layer
};

// The client side reuses one buffer per thread (a receive is released before the next one).
thread_local std::vector<UA_Byte> client_rx;

uanet_layer* layer_of(UA_Server* server) {
  const UA_ServerConfig* c = UA_Server_getConfig(server);
  if (!c || c->networkLayers.empty()) return nullptr;
  return static_cast<uanet_layer*>(c->networkLayers[0].handle);
}

bool reused(const UA_Connection* c, const UA_ByteString* buf) {
  if (!buf->data) return false;
  if (buf->data == client_rx.data()) return true;
  if (c->handle) {
    auto* l = static_cast<uanet_layer*>(c->handle);
    return buf->data == l->rx.data();
  }
  return false;
}

// The most one receive takes.
uint32_t recv_size(const UA_Connection* c) {
  return c->localConf.recvBufferSize ? c->localConf.recvBufferSize : 65535;
}

// The server's own lines go to the runtime's log: warnings and errors (a client's channel
// closed to make room for another, which the server rate-limits) whatever the log level, the
// rest (sessions made and closed) at the verbose level.
void server_log(void*, UA_LogLevel level, const char* text) {
  if (level >= UA_LOGLEVEL_WARNING || log_is_verbose()) log_printf("%s\n", text);
}

std::string text_of(const UA_String& s) {
  return s.data ? std::string(reinterpret_cast<const char*>(s.data), s.length) : std::string();
}

// The socket a connection's bytes travel through (the stack holds it as an opaque handle).
sock_connection* socket_of(const UA_Connection* c) { return static_cast<sock_connection*>(c->transport); }

void unlink(uanet_layer* l, uanet_conn_entry* e) {
  for (uanet_conn_entry** p = &l->connections; *p; p = &(*p)->next) {
    if (*p == e) {
      *p = e->next;
      e->next = nullptr;
      return;
    }
  }
}

}  // namespace

UA_ServerNetworkLayer uanet_server_layer_new(UA_ConnectionConfig config, uint16_t port,
                                             const UA_Logger* logger) {
  UA_ServerNetworkLayer nl{};
  auto* l = new (std::nothrow) uanet_layer();
  if (!l) return nl;
  if (logger) l->logger = *logger;
  l->config = config;
  l->port = port;
  nl.handle = l;
  nl.start = uanet_layer_start;
  nl.listen = uanet_layer_listen;
  nl.stop = uanet_layer_stop;
  nl.deleteMembers = uanet_layer_delete;
  return nl;
}

UA_StatusCode uanet_layer_start(UA_ServerNetworkLayer* nl, const UA_String* custom_hostname) {
  auto* l = static_cast<uanet_layer*>(nl->handle);
  if (!l) return UA_STATUSCODE_BADINTERNALERROR;
  char url[255];
  if (custom_hostname && custom_hostname->length > 0) {
    std::snprintf(url, sizeof url, "opc.tcp://%.*s:%d/",
                  int(custom_hostname->length > 200 ? 200 : custom_hostname->length),
                  reinterpret_cast<const char*>(custom_hostname->data), int(l->port));
  } else {
    char host[255];
    url[0] = 0;  // no host name: no discovery URL
    if (sys_host_name(host, sizeof host)) {
      const int n = std::snprintf(url, sizeof url, "opc.tcp://%s:%d/", host, int(l->port));
      if (n < 0 || size_t(n) >= sizeof url) url[0] = 0;  // a cut URL would name another host
    }
  }
  UA_String_clear(&nl->discoveryUrl);
  if (url[0]) nl->discoveryUrl = UA_String_fromChars(url);
  // The listener is opened by the server glue on every IPv4 address of the port; a numeric
  // port always resolves to that passive address.
  l->address_count = 1;
  return UA_STATUSCODE_GOOD;
}

UA_StatusCode uanet_layer_listen(UA_ServerNetworkLayer* nl, UA_Server* server, UA_UInt16 timeout) {
  (void)timeout;
  auto* l = static_cast<uanet_layer*>(nl->handle);
  if (!l || l->address_count == 0) return UA_STATUSCODE_GOOD;
  int64_t now = UA_DateTime_nowMonotonic();
  for (uanet_conn_entry* e = l->connections; e;) {
    uanet_conn_entry* next = e->next;
    UA_Connection* c = &e->connection;
    const int64_t limit = std::min(uanet_hello_limit, l->opening_limit);
    if (c->state == UA_CONNECTION_ESTABLISHED && e->hello_done == 0) e->hello_done = now;
    const bool no_hello = c->state == UA_CONNECTION_OPENING && now > c->openingDate + limit;
    const bool no_channel =
        c->state == UA_CONNECTION_ESTABLISHED && !c->channel && now > e->hello_done + limit;
    if (no_hello || no_channel) {
      // A peer that never completes its Hello, or its OpenSecureChannel after it, gives its
      // slot back, however slowly it trickles its bytes.
      unlink(l, e);
      c->close(c);
      UA_Server_removeConnection(server, c);
      e = next;
      continue;
    }
    UA_StatusCode rc = UA_STATUSCODE_GOOD;
    for (int i = 0; i < max_receives_per_pass && rc == UA_STATUSCODE_GOOD; ++i) {
      const uint32_t size = recv_size(c);
      UA_ByteString buf{0, nullptr};
      rc = uanet_conn_recv(c, &buf, 0);
      if (rc != UA_STATUSCODE_GOOD) break;
      const size_t got = buf.length;
      UA_Server_processBinaryMessage(server, c, &buf);
      uanet_release_recv_buffer(c, &buf);
      if (c->state == UA_CONNECTION_CLOSED) rc = UA_STATUSCODE_BADCONNECTIONCLOSED;
      if (got < size) break;  // nothing more was queued
    }
    if (rc == UA_STATUSCODE_BADCONNECTIONCLOSED) {
      // Every session of the channel goes with it: a client that reconnects makes a new one.
      unlink(l, e);
      UA_Server_removeChannelSessions(server, c);
      UA_Server_removeConnection(server, c);
    }
    e = next;
  }
  return UA_STATUSCODE_GOOD;
}

void uanet_layer_stop(UA_ServerNetworkLayer* nl, UA_Server* server) {
  (void)server;
  auto* l = static_cast<uanet_layer*>(nl->handle);
  if (!l) return;
  l->address_count = 0;
  for (uanet_conn_entry* e = l->connections; e; e = e->next) e->connection.close(&e->connection);
}

void uanet_layer_delete(UA_ServerNetworkLayer* nl) {
  auto* l = static_cast<uanet_layer*>(nl->handle);
  UA_String_clear(&nl->discoveryUrl);
  if (!l) return;
  while (l->connections) {
    uanet_conn_entry* e = l->connections;
    l->connections = e->next;
    uanet_conn_free(&e->connection);
  }
  delete l;
  nl->handle = nullptr;
}

void uanet_layer_set_opening_limit(UA_ServerNetworkLayer* nl, int64_t limit) {
  if (nl->handle) static_cast<uanet_layer*>(nl->handle)->opening_limit = limit;
}

uint32_t uanet_layer_connection_count(UA_Server* server) {
  uanet_layer* l = layer_of(server);
  uint32_t n = 0;
  for (uanet_conn_entry* e = l ? l->connections : nullptr; e; e = e->next) ++n;
  return n;
}

void uanet_layer_add_connection(UA_Server* server, int32_t socket, sock_connection* conn) {
  uanet_layer* l = layer_of(server);
  if (!l) return;
  auto* e = new (std::nothrow) uanet_conn_entry();
  if (!e) return;
  UA_Connection& c = e->connection;
  c.state = UA_CONNECTION_OPENING;
  c.sockfd = socket;
  c.transport = conn;
  c.handle = l;
  c.localConf = l->config;
  c.remoteConf = l->config;
  c.openingDate = UA_DateTime_nowMonotonic();
  c.send = uanet_conn_write;
  c.close = uanet_server_conn_close;
  c.free = uanet_conn_free;
  c.getSendBuffer = uanet_get_send_buffer;
  c.releaseSendBuffer = uanet_release_send_buffer;
  c.releaseRecvBuffer = uanet_release_recv_buffer;
  e->next = l->connections;
  l->connections = e;
}

void uanet_server_drop_socket(UA_Server* server, sock_connection* conn) {
  uanet_layer* l = layer_of(server);
  for (uanet_conn_entry* e = l ? l->connections : nullptr; e; e = e->next)
    if (socket_of(&e->connection) == conn) e->connection.state = UA_CONNECTION_CLOSED;
}

UA_StatusCode uanet_get_send_buffer(UA_Connection* c, size_t size, UA_ByteString* buf) {
  if (size > c->remoteConf.recvBufferSize) return UA_STATUSCODE_BADCOMMUNICATIONERROR;
  return UA_ByteString_allocBuffer(buf, size);
}

void uanet_release_send_buffer(UA_Connection* c, UA_ByteString* buf) {
  (void)c;
  UA_String_clearSecret(buf);
}

void uanet_release_recv_buffer(UA_Connection* c, UA_ByteString* buf) {
  if (reused(c, buf)) {
    // Received bytes may hold a password (SecurityPolicy None): not left in the buffer.
    volatile UA_Byte* p = buf->data;
    for (size_t i = 0; i < buf->length; ++i) p[i] = 0;
    *buf = UA_ByteString{0, nullptr};
  } else {
    UA_ByteString_clear(buf);
  }
}

UA_StatusCode uanet_conn_write(UA_Connection* c, UA_ByteString* buf) {
  if (c->state == UA_CONNECTION_CLOSED) {
    UA_String_clearSecret(buf);
    return UA_STATUSCODE_BADCONNECTIONCLOSED;
  }
  size_t written = 0;
  do {
    size_t left = buf->length - written;
    int32_t n = sock_write(socket_of(c), buf->data ? buf->data + written : nullptr, uint32_t(left));
    if (n < 0) {
      // Not connected, or the send failed (a send that would block included): the peer is dropped.
      c->close(c);
      UA_String_clearSecret(buf);
      return UA_STATUSCODE_BADCONNECTIONCLOSED;
    }
    written += size_t(n);
  } while (written < buf->length);
  UA_String_clearSecret(buf);  // the chunk may carry a password in clear
  return UA_STATUSCODE_GOOD;
}

UA_StatusCode uanet_conn_recv(UA_Connection* c, UA_ByteString* buf, UA_UInt32 timeout) {
  *buf = UA_ByteString{0, nullptr};
  if (c->state == UA_CONNECTION_CLOSED) return UA_STATUSCODE_BADCONNECTIONCLOSED;
  sock_connection* s = socket_of(c);
  const uint32_t size = recv_size(c);
  std::vector<UA_Byte>& rx = c->handle ? static_cast<uanet_layer*>(c->handle)->rx : client_rx;
  if (rx.size() < size) {
    try {
      rx.resize(size);
    } catch (const std::bad_alloc&) {
      return UA_STATUSCODE_BADOUTOFMEMORY;
    }
  }
  int32_t n;
  if (s && s->descriptor.kind == SOCK_KIND_ACCEPTED) {
    // Every block already queued, up to the buffer: a large request is not taken one block
    // per server iteration.
    n = sock_read_stream(s, rx.data(), size, 0);
  } else if (s && s->descriptor.kind == SOCK_KIND_CLIENT) {
    n = sock_read_stream(s, rx.data(), size, timeout);
  } else {
    return UA_STATUSCODE_GOOD;
  }
  if (n == 0) return UA_STATUSCODE_GOOD;
  if (n > 0) {
    buf->data = rx.data();
    buf->length = size_t(n);
    return UA_STATUSCODE_GOOD;
  }
  // The socket has no receive queue any more: the connection is gone (whatever errno says).
  c->close(c);
  return UA_STATUSCODE_BADCONNECTIONCLOSED;
}

void uanet_server_conn_close(UA_Connection* c) {
  if (c->state == UA_CONNECTION_CLOSED) return;
  sock_disconnect(socket_of(c));
  c->state = UA_CONNECTION_CLOSED;
}

void uanet_client_close(UA_Connection* c) {
  if (c->state == UA_CONNECTION_CLOSED) return;
  sock_disconnect(socket_of(c));
  c->state = UA_CONNECTION_CLOSED;
}

void uanet_conn_free(UA_Connection* c) {
  UA_Connection_clearIncomplete(c);
  delete reinterpret_cast<uanet_conn_entry*>(c);
}

void uanet_client_attach_socket(UA_Client* client, int32_t socket, sock_connection* conn) {
  UA_Connection* c = UA_Client_getConnection(client);
  UA_Connection_clearIncomplete(c);
  *c = UA_Connection{};
  c->state = UA_CONNECTION_OPENING;
  c->sockfd = socket;
  c->transport = conn;
  // The connect sets the local configuration from the client's; the remote one follows it
  // until the Acknowledge arrives.
  c->localConf = UA_ConnectionConfig_default;
  c->remoteConf = UA_ConnectionConfig_default;
  c->send = uanet_conn_write;
  c->recv = uanet_conn_recv;
  c->close = uanet_client_close;
  c->getSendBuffer = uanet_get_send_buffer;
  c->releaseSendBuffer = uanet_release_send_buffer;
  c->releaseRecvBuffer = uanet_release_recv_buffer;
}

sock_connection* uanet_client_socket(UA_Client* client) { return socket_of(UA_Client_getConnection(client)); }

UA_ServerConfig* uanet_server_config_new(uint16_t port, const UA_ByteString* certificate,
                                         const uanet_login* login) {
  UA_ServerConfig* config = UA_ServerConfig_new_base();
  if (!config) return nullptr;
  config->logger = UA_Logger{server_log, nullptr};
  try {
    if (login) {
      config->allowAnonymous = login->allow_anonymous != 0;
      config->logins.emplace_back(text_of(login->user_name), text_of(login->password));
    } else {
      config->allowAnonymous = true;
      config->logins.emplace_back("", "");
    }
    UA_ServerNetworkLayer nl =
        uanet_server_layer_new(UA_ConnectionConfig{0, 65535, 65535, 0, 0}, port, &config->logger);
    if (!nl.handle) {
      UA_ServerConfig_delete(config);
      return nullptr;
    }
    config->networkLayers.push_back(nl);
    if (UA_ServerConfig_addEndpointNone(config, certificate) != UA_STATUSCODE_GOOD) {
      UA_ServerConfig_delete(config);
      return nullptr;
    }
  } catch (const std::bad_alloc&) {
    UA_ServerConfig_delete(config);
    return nullptr;
  }
  return config;
}
