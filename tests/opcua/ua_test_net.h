// Test transport for the OPC UA stack: a loopback TCP server network layer and a client
// connection on plain sockets, plus a server fixture that iterates a UA_Server in its own
// thread under a mutex. Only tests use it; the runtime carries the stack over its socket layer.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "opcua/stack/ua_client_call.h"
#include "opcua/stack/ua_server.h"

namespace uatest {

// Deadlines of the tests' waits: generous, since CI runs the suite in parallel under the
// sanitizers (a wait that ends early costs nothing).
constexpr int peer_start_ms = 60000;  // a node peer up, or the next line of its scenario
constexpr int patience_ms = 30000;    // anything else that is bound to happen

// Adds a loopback TCP network layer on a free port to config; returns the port.
uint16_t add_tcp_layer(UA_ServerConfig* config);

// Connects a socket to 127.0.0.1:port and attaches it as the client's connection.
bool attach_tcp(UA_Client* client, uint16_t port);

// A running server: configuration, address space and a thread iterating it.
class Server {
 public:
  explicit Server(std::function<void(UA_ServerConfig*)> setup = {});
  ~Server();
  uint16_t port() const { return port_; }
  std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }
  // Runs fn with the server lock held (the iterating thread is paused).
  void with(const std::function<void(UA_Server*)>& fn);
  UA_Server* raw() { return server_; }
  // Cuts every connection of the server's layer (as a network failure would).
  void drop_connections();

 private:
  UA_ServerConfig* config_ = nullptr;
  UA_Server* server_ = nullptr;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::atomic<bool> run_{true};
  std::thread thread_;
};

// Adds a folder path under Objects (ns=1;s=<segment>) and returns the last folder's id.
UA_NodeId add_folders(UA_Server* s, const std::vector<std::string>& path);
// Adds ns=1;s=<id> under parent with a scalar of type index and access level.
UA_StatusCode add_variable(UA_Server* s, const UA_NodeId& parent, const std::string& id, int type_index,
                           uint8_t access, const void* value = nullptr);
UA_StatusCode write_int32(UA_Server* s, const std::string& id, int32_t v, UA_StatusCode status = 0);
// The plant address space several tests browse and read: Plant/Line1/Cell with T1 (read and
// write), RO (read only) and Text (a string), and Big with BigVar0 .. BigVar1999.
void build_plant(UA_Server* s);

// A raw TCP peer: a socket connected to 127.0.0.1:port, or -1.
int raw_connect(uint16_t port);

// Runs a node script from tests/interop with args; returns its stdout lines as they come.
class NodeScript {
 public:
  NodeScript(const std::string& script, const std::vector<std::string>& args);
  ~NodeScript();
  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }  // to stop (SIGSTOP) and continue the peer
  // The next line within timeout ms; false at end of output or time-out.
  bool line(std::string& out, int timeout_ms);
  void send(const std::string& text);  // to the script's standard input
  int wait();                          // exit code
  void kill_now();

 private:
  int pid_ = -1;
  int out_ = -1, in_ = -1;
  std::string buf_;
};

}  // namespace uatest
