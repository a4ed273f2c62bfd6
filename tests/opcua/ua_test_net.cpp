// Test transport for the OPC UA stack on plain loopback sockets (tests only).
#include "tests/opcua/ua_test_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace uatest {
namespace {

// The stack only sees a pointer to c, and free_conn casts it back to Conn. So c has to stay the
// first member.
struct Conn {
  UA_Connection c{};
  int fd = -1;
};

// State of the server side transport, reached through the handle of the network layer. All
// connections share the one receive buffer, so its content is good only until the next recv. There
// is no lock here; Server runs this code under its own mutex or when its thread is not running.
struct Layer {
  int listen_fd = -1;
  uint16_t port = 0;
  std::vector<Conn*> conns;
  std::vector<UA_Byte> buf = std::vector<UA_Byte>(65535);
};

// Refuses a message longer than the peer said it can receive; a peer limit of 0 means none. The
// buffer then belongs to the caller until send_all or release takes it.
UA_StatusCode get_send_buffer(UA_Connection* c, size_t length, UA_ByteString* buf) {
  if (c->remoteConf.recvBufferSize && length > c->remoteConf.recvBufferSize)
    return UA_STATUSCODE_BADCOMMUNICATIONERROR;
  return UA_ByteString_allocBuffer(buf, length);
}

void release(UA_Connection*, UA_ByteString* buf) { UA_ByteString_clear(buf); }

// Sends the whole buffer, however many pieces the socket takes it in, and frees it on success and
// failure alike, so the caller must not touch it afterwards. A failure also closes the connection
// through its own close callback, which differs between server and client. MSG_NOSIGNAL keeps a
// vanished peer from killing the process with SIGPIPE.
UA_StatusCode send_all(UA_Connection* c, UA_ByteString* buf) {
  size_t done = 0;
  UA_StatusCode rc = UA_STATUSCODE_GOOD;
  while (c->state != UA_CONNECTION_CLOSED && done < buf->length) {
    ssize_t n = ::send(c->sockfd, buf->data + done, buf->length - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{c->sockfd, POLLOUT, 0};
      // Server sockets do not block, so a full send buffer shows up as EAGAIN. Wait up to 2 s for
      // room; a peer that reads nothing for that long is treated as gone.
      if (::poll(&p, 1, 2000) > 0) continue;
    }
    rc = UA_STATUSCODE_BADCONNECTIONCLOSED;
    break;
  }
  if (c->state == UA_CONNECTION_CLOSED) rc = UA_STATUSCODE_BADCONNECTIONCLOSED;
  UA_ByteString_clear(buf);
  if (rc != UA_STATUSCODE_GOOD && c->state != UA_CONNECTION_CLOSED) c->close(c);
  return rc;
}

// Only shuts the socket down and marks the state. The descriptor stays open until free_conn, so
// its number cannot be reused while a Conn still refers to it. Repeated calls do nothing.
void close_conn(UA_Connection* c) {
  if (c->state == UA_CONNECTION_CLOSED) return;
  ::shutdown(c->sockfd, SHUT_RDWR);
  c->state = UA_CONNECTION_CLOSED;
}

void free_conn(UA_Connection* c) {
  Conn* k = reinterpret_cast<Conn*>(c);
  ::close(k->fd);
  delete k;
}

// The socket has been listening since add_tcp_layer, so starting only publishes the URL with the
// real port. The old URL is freed first.
UA_StatusCode layer_start(UA_ServerNetworkLayer* nl, const UA_String*) {
  Layer* l = static_cast<Layer*>(nl->handle);
  UA_String_clear(&nl->discoveryUrl);
  nl->discoveryUrl = UA_String_fromChars(("opc.tcp://127.0.0.1:" + std::to_string(l->port) + "/").c_str());
  return UA_STATUSCODE_GOOD;
}

// One pass of the server loop: accept whoever is waiting, then read from each connection and reap
// the closed ones. The timeout is ignored and nothing here waits for input.
UA_StatusCode layer_listen(UA_ServerNetworkLayer* nl, UA_Server* server, UA_UInt16) {
  Layer* l = static_cast<Layer*>(nl->handle);
  for (;;) {
    int fd = ::accept4(l->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) break;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Conn* k = new Conn();
    k->fd = fd;
    k->c.state = UA_CONNECTION_OPENING;
    k->c.sockfd = fd;
    k->c.handle = l;
    k->c.localConf = UA_ConnectionConfig_default;
    k->c.remoteConf = UA_ConnectionConfig_default;
    k->c.openingDate = UA_DateTime_nowMonotonic();
    k->c.getSendBuffer = get_send_buffer;
    k->c.releaseSendBuffer = release;
    k->c.releaseRecvBuffer = release;
    k->c.send = send_all;
    k->c.close = close_conn;
    k->c.free = free_conn;
    l->conns.push_back(k);
  }
  for (size_t i = 0; i < l->conns.size();) {
    Conn* k = l->conns[i];
    if (k->c.state != UA_CONNECTION_CLOSED) {
      // At most 64 reads per connection and pass, about 4 MB, so that one busy peer cannot keep
      // the others waiting.
      for (int round = 0; round < 64 && k->c.state != UA_CONNECTION_CLOSED; ++round) {
        ssize_t n = ::recv(k->fd, l->buf.data(), l->buf.size(), MSG_DONTWAIT);
        if (n > 0) {
          // bs only borrows the shared buffer and must not be cleared.
          UA_ByteString bs{size_t(n), l->buf.data()};
          UA_Server_processBinaryMessage(server, &k->c, &bs);
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        // Reached when the peer has closed (n is 0) or on a real error. The block below then reaps
        // the connection in this same pass.
        k->c.close(&k->c);
      }
    }
    if (k->c.state == UA_CONNECTION_CLOSED) {
      // Taken off the list first, because the connection may be freed once the server lets go of
      // it. Sessions go before the connection they are looked up by. The index stays put, since
      // the next element has moved into slot i.
      l->conns.erase(l->conns.begin() + long(i));
      UA_Server_removeChannelSessions(server, &k->c);
      UA_Server_removeConnection(server, &k->c);
      continue;
    }
    ++i;
  }
  return UA_STATUSCODE_GOOD;
}

void layer_stop(UA_ServerNetworkLayer* nl, UA_Server* server) {
  Layer* l = static_cast<Layer*>(nl->handle);
  for (Conn* k : l->conns) {
    k->c.close(&k->c);
    UA_Server_removeConnection(server, &k->c);
  }
  // The server has been handed these connections, so the list is emptied to keep layer_delete from
  // freeing them a second time.
  l->conns.clear();
}

void layer_delete(UA_ServerNetworkLayer* nl) {
  Layer* l = static_cast<Layer*>(nl->handle);
  for (Conn* k : l->conns) free_conn(&k->c);
  ::close(l->listen_fd);
  delete l;
  nl->handle = nullptr;
}

// A timeout or an interrupted wait is not an error: it returns GOOD with an empty buffer, so
// callers must look at the length. When data came, the caller owns the buffer.
UA_StatusCode client_recv(UA_Connection* c, UA_ByteString* buf, UA_UInt32 timeout) {
  *buf = UA_ByteString{0, nullptr};
  if (c->state == UA_CONNECTION_CLOSED) return UA_STATUSCODE_BADCONNECTIONCLOSED;
  pollfd p{c->sockfd, POLLIN, 0};
  int r = ::poll(&p, 1, int(timeout));
  if (r == 0) return UA_STATUSCODE_GOOD;
  if (r < 0) return errno == EINTR ? UA_STATUSCODE_GOOD : UA_STATUSCODE_BADCONNECTIONCLOSED;
  if (UA_ByteString_allocBuffer(buf, 65535) != UA_STATUSCODE_GOOD) return UA_STATUSCODE_BADOUTOFMEMORY;
  ssize_t n = ::recv(c->sockfd, buf->data, buf->length, 0);
  if (n <= 0) {
    UA_ByteString_clear(buf);
    close_conn(c);
    return UA_STATUSCODE_BADCONNECTIONCLOSED;
  }
  buf->length = size_t(n);
  return UA_STATUSCODE_GOOD;
}

void client_close(UA_Connection* c) {
  if (c->state == UA_CONNECTION_CLOSED) return;
  ::shutdown(c->sockfd, SHUT_RDWR);
  ::close(c->sockfd);
  c->state = UA_CONNECTION_CLOSED;
}

}  // namespace

// Leaves the port at 0 so that the system picks a free one, and reads it back with getsockname,
// which works only after bind. Clients can connect before the server runs, as they queue in the
// backlog. The Layer is owned by the handle and freed by layer_delete.
uint16_t add_tcp_layer(UA_ServerConfig* config) {
  Layer* l = new Layer();
  l->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(l->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l->listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(l->listen_fd, 64);
  socklen_t len = sizeof a;
  ::getsockname(l->listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
  l->port = ntohs(a.sin_port);
  UA_ServerNetworkLayer nl{};
  nl.handle = l;
  nl.start = layer_start;
  nl.listen = layer_listen;
  nl.stop = layer_stop;
  nl.deleteMembers = layer_delete;
  config->networkLayers.push_back(nl);
  return l->port;
}

// Replaces the transport of a client with a fresh loopback socket. If the connect fails, the
// client is left untouched.
bool attach_tcp(UA_Client* client, uint16_t port) {
  const int fd = raw_connect(port);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  UA_Connection* c = UA_Client_getConnection(client);
  // Frees a partly received message before the struct is overwritten, as its pointer would be
  // lost.
  UA_Connection_clearIncomplete(c);
  *c = UA_Connection{};
  c->state = UA_CONNECTION_OPENING;
  c->sockfd = fd;
  c->localConf = UA_ConnectionConfig_default;
  c->remoteConf = UA_ConnectionConfig_default;
  c->getSendBuffer = get_send_buffer;
  c->releaseSendBuffer = release;
  c->releaseRecvBuffer = release;
  c->send = send_all;
  c->recv = client_recv;
  c->close = client_close;
  return true;
}

// setup runs after the endpoint and the TCP layer are in place but before the server exists, so it
// can change any setting in time. The layer is added before setup, which keeps it at index 0,
// where drop_connections looks for it.
Server::Server(std::function<void(UA_ServerConfig*)> setup) {
  config_ = UA_ServerConfig_new_base();
  UA_ServerConfig_addEndpointNone(config_, nullptr);
  port_ = add_tcp_layer(config_);
  if (setup) setup(config_);
  server_ = UA_Server_new(config_);
  UA_Server_run_startup(server_);
  thread_ = std::thread([this] {
    while (run_) {
      {
        std::lock_guard<std::mutex> g(mu_);
        UA_Server_run_iterate(server_, true);
      }
      // Sleeps outside the lock, so that with and drop_connections get a chance to take the mutex
      // between two iterations.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
}

Server::~Server() {
  run_ = false;
  // Joined before the shutdown, so from here on nobody else uses the server and no lock is needed.
  thread_.join();
  UA_Server_run_shutdown(server_);
  UA_Server_delete(server_);
  UA_ServerConfig_delete(config_);
}

// Only marks the connections closed; the next pass of layer_listen removes them and their
// sessions.
void Server::drop_connections() {
  std::lock_guard<std::mutex> g(mu_);
  Layer* l = static_cast<Layer*>(config_->networkLayers[0].handle);
  for (Conn* k : l->conns) k->c.close(&k->c);
}

// Runs fn on the caller's thread while the server loop is held off. fn must not call with or
// drop_connections again: the mutex is not recursive and would deadlock.
void Server::with(const std::function<void(UA_Server*)>& fn) {
  std::lock_guard<std::mutex> g(mu_);
  fn(server_);
}

// Builds a chain of folders and returns the id of the last, which the caller must clear. A
// folder's node id is just its own name in namespace 1, not its path, so "Cell" can exist only
// once in the whole server.
UA_NodeId add_folders(UA_Server* s, const std::vector<std::string>& path) {
  UA_NodeId parent = UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER);
  for (const std::string& seg : path) {
    UA_ObjectAttributes oa = UA_ObjectAttributes_default;
    oa.displayName = UA_LOCALIZEDTEXT(const_cast<char*>("en-US"), const_cast<char*>(seg.c_str()));
    UA_NodeId id = UA_NODEID_STRING(1, const_cast<char*>(seg.c_str()));
    UA_Server_addObjectNode(s, id, parent, UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                            UA_QUALIFIEDNAME(1, const_cast<char*>(seg.c_str())),
                            UA_NODEID_NUMERIC(0, UA_NS0ID_FOLDERTYPE), oa, nullptr, nullptr);
    // The first parent is the numeric Objects folder and owns no memory; later ones are allocated
    // strings.
    if (parent.identifierType == UA_NODEIDTYPE_STRING) UA_NodeId_clear(&parent);
    parent = UA_NODEID_STRING_ALLOC(1, seg.c_str());
  }
  return parent;
}

// Without a value the variable starts from 16 zero bytes, which read as 0 for an Int32 and as an
// empty UA_String. A type larger than that needs a value passed in. Value rank -1 declares a
// scalar, so arrays do not fit.
UA_StatusCode add_variable(UA_Server* s, const UA_NodeId& parent, const std::string& id, int type_index,
                           uint8_t access, const void* value) {
  static const UA_Byte zero[16] = {};
  UA_VariableAttributes va = UA_VariableAttributes_default;
  va.displayName = UA_LOCALIZEDTEXT(const_cast<char*>("en-US"), const_cast<char*>(id.c_str()));
  UA_Variant_setScalar(&va.value, const_cast<void*>(value ? value : zero), &UA_TYPES[type_index]);
  va.dataType = UA_NODEID_NUMERIC(0, UA_TYPES[type_index].typeIdNumeric);
  va.valueRank = -1;
  va.accessLevel = access;
  return UA_Server_addVariableNode(s, UA_NODEID_STRING(1, const_cast<char*>(id.c_str())), parent,
                                   UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                   UA_QUALIFIEDNAME(1, const_cast<char*>(id.c_str())),
                                   UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), va, nullptr, nullptr);
}

// Writes inside the server, not through a client. While the server thread runs, call it from
// within Server::with.
UA_StatusCode write_int32(UA_Server* s, const std::string& id, int32_t v, UA_StatusCode status) {
  UA_WriteValue wv{};
  wv.nodeId = UA_NODEID_STRING(1, const_cast<char*>(id.c_str()));
  wv.attributeId = UA_ATTRIBUTEID_VALUE;
  UA_Variant_setScalar(&wv.value.value, &v, &UA_TYPES[UA_TYPES_INT32]);
  wv.value.hasValue = true;
  wv.value.status = status;
  wv.value.hasStatus = status != 0;
  return UA_Server_write(s, &wv);
}

// Starts a Node script with its standard input and output on pipes. If the pipes cannot be made,
// no child is started and pid_ is left as it was. The pipe ends close on exec, but the copies made
// by dup2 do not, so the child keeps just those two. If node cannot be run, the child exits with
// 127, which wait returns.
NodeScript::NodeScript(const std::string& script, const std::vector<std::string>& args) {
  const char* src = std::getenv("MORVANE_SOURCE_DIR");
  std::string path = std::string(src ? src : ".") + "/tests/interop/" + script;
  int out[2], in[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(in[0], 0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("node"));
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp("node", argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(in[0]);
  // The parent has given up its copy of the child's write end, so a read here sees the end of file
  // once the child is gone.
  out_ = out[0];
  in_ = in[1];
}

NodeScript::~NodeScript() {
  kill_now();
  if (out_ >= 0) ::close(out_);
  if (in_ >= 0) ::close(in_);
}

bool NodeScript::line(std::string& out, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      out = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return true;
    }
    int left =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count());
    if (left <= 0 || out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) continue;
    char tmp[4096];
    ssize_t n = ::read(out_, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, size_t(n));
  }
}

void NodeScript::send(const std::string& text) {
  if (in_ >= 0) {
    ssize_t n = ::write(in_, text.data(), text.size());
    (void)n;
  }
}

// Blocks until the child ends. Returns its exit code, 128 if a signal ended it, or -1 if there is
// no child left to wait for.
int NodeScript::wait() {
  if (pid_ <= 0) return -1;
  int st = 0;
  ::waitpid(pid_, &st, 0);
  pid_ = -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

void NodeScript::kill_now() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // The child has been reaped and its number may be reused, so forget it before another call could
  // signal a stranger.
  pid_ = -1;
}

void build_plant(UA_Server* s) {
  UA_NodeId cell = add_folders(s, {"Plant", "Line1", "Cell"});
  add_variable(s, cell, "T1", UA_TYPES_INT32, 3);
  add_variable(s, cell, "RO", UA_TYPES_INT32, 1);
  add_variable(s, cell, "Text", UA_TYPES_STRING, 3);
  UA_NodeId_clear(&cell);
  UA_NodeId big = add_folders(s, {"Big"});
  for (int i = 0; i < 2000; ++i) add_variable(s, big, "BigVar" + std::to_string(i), UA_TYPES_INT32, 1);
  UA_NodeId_clear(&big);
}

// Returns a blocking, connected socket that the caller must close, or -1.
int raw_connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace uatest
