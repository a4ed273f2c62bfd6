// The project's OPC UA clients over our stack. Each client block owns a socket on the socket
// layer and a thread (client_opcua_thread) that connects a UA_Client over it, subscribes the
// read items and sends the values the write items hand over. Item values and session state
// sit in leaf-locked slots, newest value kept, so a block reads and writes without waiting
// for the network.
#include "opcua/client_glue.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "opcua/net.h"
#include "platform/log.h"
#include "platform/sock.h"
#include "platform/time.h"

handle_cell opcua_client_mutex = nullptr;

struct opcua_item {
  std::string node_id;
  uint32_t type = 0;
  uint32_t interval_ms = 0;
  uint32_t subscription_id = 0;  // client thread, under opcua_client_mutex
  std::vector<uint8_t> value;    // under data_mu; empty: no value yet
  bool has_value = false;
  uint32_t status = UA_STATUSCODE_BADNOTCONNECTED;
};

// A value a write item handed over: the newest per node waits here for the client thread.
struct opcua_write {
  std::string node_id;
  int32_t type = 0;
  // Holds the raw bytes of one scalar. type_ok limits which types get here, so admitting a type
  // wider than 8 bytes would overrun this buffer.
  alignas(8) uint8_t value[8] = {};
  UA_StatusCode status = UA_STATUSCODE_GOOD;
};

struct opcua_client {
  uint16_t port = 0;
  std::string host;
  bool login = false;
  std::string user_name;
  std::string password;
  std::vector<opcua_item> items;
  sock_connection* connection = nullptr;
  UA_Client* client = nullptr;
  thread_handle thread = nullptr;
  handle_cell run_event = nullptr;
  handle_cell wake_event = nullptr;
  // Paces the subscribe passes: started at 500 after a connect, then at 5000 for each retry, and
  // cleared once a pass has no failure.
  tick_timeout setup_timer = {0, 0};
  std::atomic<bool> quit{false};
  // Socket events, left by the socket callback for the thread.
  std::atomic<bool> connected_event{false};
  std::atomic<bool> disconnected_event{false};
  // What the blocks read and hand over: item values and statuses, session flag, connect
  // count, and the writes waiting for the client thread.
  std::mutex data_mu;
  // Tells the blocks under data_mu what the client pointer tells the thread under
  // opcua_client_mutex.
  bool session = false;
  uint32_t connect_count = 0;
  std::vector<opcua_write> writes;  // newest value per node, in the order the nodes came
};

namespace {

std::vector<opcua_client*>* client_list = nullptr;

bool stopping() { return sys_stop_event != nullptr && event_poll(&sys_stop_event) != 0; }

struct lock {
  lock() { mutex_lock(&opcua_client_mutex); }
  ~lock() { mutex_unlock(&opcua_client_mutex); }
  lock(const lock&) = delete;
  lock& operator=(const lock&) = delete;
};

// The signed parameter also catches large unsigned input: a ua_type of 0xFFFFFFFF arrives as -1
// and is refused.
bool type_ok(int32_t t) { return t >= 0 && t <= UA_TYPES_FLOAT; }

// The node id points into s without copying it, so s must outlive the id and stay unchanged
// meanwhile.
UA_NodeId node_of(const std::string& s) { return UA_NODEID_STRING(1, const_cast<char*>(s.c_str())); }

// The volatile pointer keeps the compiler from dropping the zeroing; clear() alone would leave the
// characters in memory.
void wipe(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// Connects a new UA client over the connection that has just come up (client mutex held).
void connect_session(opcua_client* c) {
  UA_Client* ua = UA_Client_new(UA_ClientConfig_default);
  if (!ua) {
    sock_disconnect(c->connection);
    return;
  }
  const sock_status st = sock_get_status(c->connection);
  uanet_client_attach_socket(ua, st.socket, c->connection);
  UA_StatusCode rc = c->login
                         ? UA_Client_connect_username(ua, nullptr, c->user_name.c_str(), c->password.c_str())
                         : UA_Client_connect(ua, nullptr);
  if (rc != UA_STATUSCODE_GOOD) {
    UA_Client_delete(ua);
    sock_disconnect(c->connection);
    return;
  }
  c->client = ua;
  {
    std::lock_guard<std::mutex> g(c->data_mu);
    c->session = true;
    ++c->connect_count;
  }
  if (log_is_info()) log_printf("OPCUA client open canal address:%s port:%d\n", c->host.c_str(), c->port);
  timeout_start(500, &c->setup_timer);
}

// Sends the writes the blocks handed over (client mutex held, a session exists). A failed
// write is logged; unless the node is unknown or the type does not fit, the session goes, so
// that the client reconnects with a new one.
void send_writes(opcua_client* c) {
  std::vector<opcua_write> work;
  {
    std::lock_guard<std::mutex> g(c->data_mu);
    work.swap(c->writes);
  }
  for (const opcua_write& w : work) {
    if (!c->client) return;
    UA_Variant v;
    UA_Variant_init(&v);
    if (UA_Variant_setScalarCopy(&v, w.value, &UA_TYPES[w.type]) != UA_STATUSCODE_GOOD) continue;
    const UA_NodeId node = node_of(w.node_id);
    const UA_StatusCode rc = UA_Client_writeValueStatus(c->client, &node, &v, w.status);
    UA_Variant_clear(&v);
    if (rc == UA_STATUSCODE_GOOD) continue;
    if (log_is_error()) log_printf("Error:%X send opcua item \"%s\"\n", rc, w.node_id.c_str());
    if (rc != UA_STATUSCODE_BADNODEIDUNKNOWN && rc != UA_STATUSCODE_BADTYPEMISMATCH)
      opcua_client_close_session(c);
  }
}

}  // namespace

void opcua_client_list_init() {
  if (!client_list) client_list = new std::vector<opcua_client*>();
}

opcua_client* opcua_client_create(uint16_t port, const char* host, uint8_t anonymous, const char* user_name,
                                  const char* password) {
  if (!client_list) return nullptr;
  auto* c = new opcua_client();
  c->port = port;
  c->host = host ? host : "";
  if (!anonymous) {
    c->login = true;
    c->user_name = user_name ? user_name : "";
    c->password = password ? password : "";
  }
  // Nothing here sets run_event later, so the thread's loop relies on it being created set. If the
  // second event fails, only the first needs closing.
  if (!event_create(&c->run_event, 1) || !event_create(&c->wake_event, 0)) {
    if (c->run_event) event_close(&c->run_event);
    delete c;
    return nullptr;
  }
  lock g;
  client_list->push_back(c);
  return c;
}

int32_t opcua_client_add_item(opcua_client* c, const char* node_id, uint32_t ua_type, uint32_t interval_ms) {
  if (!c || !node_id || !type_ok(static_cast<int32_t>(ua_type))) return -1;
  lock g;
  // Keeps the index within int32_t: the last item accepted gets index 0x7FFFFFFE.
  if (c->items.size() >= 0x7FFFFFFF) return -1;
  opcua_item item;
  item.node_id = node_id;
  item.type = ua_type;
  item.interval_ms = interval_ms;
  c->items.push_back(std::move(item));
  return static_cast<int32_t>(c->items.size() - 1);
}

void opcua_client_start(opcua_client* c) {
  if (!c) return;
  sock_descriptor d;
  sock_descriptor_auto(SOCK_KIND_CLIENT, SOCK_ROLE_NONE, c->port, c->host.c_str(),
                       opcua_client_on_socket_event, c, &d);
  sock_connection* conn = sock_open(&d, nullptr);
  lock g;
  c->connection = conn;
  if (c->thread) return;
  char name[64];
  thread_name_p(name, sizeof name, "client_opcua_thread", c);
  c->thread = thread_start(name, 1024, thread_prio_normal(), client_opcua_thread, c);
}

void opcua_client_on_socket_event(sock_connection* conn, sock_event* ev) {
  if (!conn || !ev) return;
  auto* c = static_cast<opcua_client*>(conn->descriptor.ctx);
  if (!c) return;
  // The connect waits for the server's answers: it runs in the client's thread, so that the
  // socket layer's event thread is never held up by a slow or silent server.
  if (ev->code == SOCK_EV_DATA) {
    event_set(&c->wake_event);
  } else if (ev->code == SOCK_EV_CONNECTED) {
    c->connected_event = true;
    event_set(&c->wake_event);
  } else if (ev->code == SOCK_EV_DISCONNECTED) {
    // A connect the thread has not handled yet is void once the socket has gone.
    c->connected_event = false;
    c->disconnected_event = true;
    event_set(&c->wake_event);
  }
}

uint32_t client_opcua_thread(void* ctx) {
  auto* c = static_cast<opcua_client*>(ctx);
  while (event_poll(&c->run_event) && !c->quit && !stopping()) {
    // The reset comes before the flags are read, so an event set during the pass wakes the next
    // one. The wait is bounded so that the UA client also runs without socket events.
    if (event_wait(&c->wake_event, 10)) event_reset(&c->wake_event);
    lock g;
    // The disconnect is handled first: if the socket dropped and came back between two passes,
    // both flags are set, and the old session must go before connect_session can make a new one.
    if (c->disconnected_event.exchange(false) && c->client) opcua_client_close_session(c);
    if (c->connected_event.exchange(false) && !c->client) connect_session(c);
    if (!c->client) continue;
    send_writes(c);
    if (!c->client) continue;
    UA_Client_runAsync(c->client, 1);
    // A session the stack lost without the socket going (channel or session refused).
    if (UA_Client_getState(c->client) != UA_CLIENTSTATE_SESSION) {
      opcua_client_close_session(c);
      continue;
    }
    if (timeout_expired(&c->setup_timer) == 1) {
      // Restarted before the pass, because a pass without failures clears the timer; the other way
      // round it would keep firing.
      timeout_start(5000, &c->setup_timer);
      opcua_client_subscribe_items(c);
    }
  }
  return 0;
}

void opcua_client_subscribe_items(opcua_client* c) {
  if (!c || !c->client) return;
  bool failed = false;
  for (opcua_item& item : c->items) {
    if (item.subscription_id == 0) {
      if (log_is_verbose()) log_printf("Create subscription item \"%s\"\n", item.node_id.c_str());
      UA_CreateSubscriptionRequest req = UA_CreateSubscriptionRequest_default();
      req.requestedPublishingInterval = item.interval_ms;
      UA_CreateSubscriptionResponse resp =
          UA_Client_Subscriptions_create(c->client, req, nullptr, nullptr, nullptr);
      item.subscription_id = resp.subscriptionId;
      if (resp.responseHeader.serviceResult != UA_STATUSCODE_GOOD) {
        if (log_is_error())
          log_printf("Error:%X create subscription item \"%s\"\n", resp.responseHeader.serviceResult,
                     item.node_id.c_str());
        failed = true;
        continue;
      }
    }
    {
      std::lock_guard<std::mutex> g(c->data_mu);
      if (item.has_value) continue;
    }
    if (log_is_verbose()) log_printf("Start Monitoring item \"%s\"\n", item.node_id.c_str());
    UA_MonitoredItemCreateRequest mreq = UA_MonitoredItemCreateRequest_default(node_of(item.node_id));
    UA_MonitoredItemCreateResult res =
        UA_Client_MonitoredItems_createDataChange(c->client, item.subscription_id, UA_TIMESTAMPSTORETURN_BOTH,
                                                  mreq, nullptr, opcua_client_on_data_change, nullptr);
    {
      std::lock_guard<std::mutex> g(c->data_mu);
      // A value that arrived inside the call (with its own status) is kept.
      if (!item.has_value || res.statusCode != UA_STATUSCODE_GOOD) item.status = res.statusCode;
    }
    if (res.statusCode != UA_STATUSCODE_GOOD) {
      if (log_is_error())
        log_printf("Error:%X start Monitoring item \"%s\"\n", res.statusCode, item.node_id.c_str());
      failed = true;
    }
    // A failed session (the connection went during the call) is dropped by the thread.
    if (!c->client || UA_Client_getState(c->client) != UA_CLIENTSTATE_SESSION) return;
  }
  if (!failed) timeout_clear(&c->setup_timer);
}

void opcua_client_on_data_change(UA_Client* client, uint32_t sub_id, void*, uint32_t, void*,
                                 UA_DataValue* value) {
  sock_connection* conn = uanet_client_socket(client);
  if (!conn || !value) return;
  auto* c = static_cast<opcua_client*>(conn->descriptor.ctx);
  if (!c) return;
  auto it = std::find_if(c->items.begin(), c->items.end(),
                         [&](const opcua_item& i) { return i.subscription_id == sub_id; });
  if (it == c->items.end()) return;
  opcua_item& item = *it;
  std::lock_guard<std::mutex> g(c->data_mu);
  item.status = value->hasStatus ? value->status : UA_STATUSCODE_GOOD;
  const UA_Variant& v = value->value;
  if (value->hasValue && v.type) {
    if (v.type->typeIndex != item.type || !UA_Variant_isScalar(&v) || !v.data) {
      if (log_is_error())
        log_printf("Type mismatch in the requested element - id %s:%u\n", item.node_id.c_str(), sub_id);
      return;
    }
    const auto* p = static_cast<const uint8_t*>(v.data);
    item.value.assign(p, p + v.type->memSize);
    item.has_value = true;
  } else if (!item.has_value) {
    item.value.assign(4, 0);
    item.has_value = true;
  }
  if (log_is_verbose()) {
    log_printf("The Answer has changed - id %s:%u\n", item.node_id.c_str(), sub_id);
    uint32_t bits = 0;
    std::memcpy(&bits, item.value.data(), std::min<size_t>(4, item.value.size()));
    if (item.type == UA_TYPES_UINT32)
      log_printf("\tuint32:%d", static_cast<int>(bits));
    else if (item.type == UA_TYPES_FLOAT) {
      float f;
      std::memcpy(&f, &bits, 4);
      log_printf("\tfloat:%f", static_cast<double>(f));
    } else if (item.type == UA_TYPES_INT32)
      log_printf("\tint32:%d", static_cast<int>(bits));
    log_printf(", status:%X\n", item.status);
  }
}

// The caller holds opcua_client_mutex. Blocks see the item values gone and the session ended
// before the UA client is closed, and data_mu is free during that close.
void opcua_client_close_session(opcua_client* c) {
  if (!c) return;
  {
    std::lock_guard<std::mutex> g(c->data_mu);
    for (opcua_item& item : c->items) {
      item.value.clear();
      item.has_value = false;
      item.status = UA_STATUSCODE_BADNOTCONNECTED;
    }
    c->session = false;
    c->writes.clear();  // the client block writes the current values again after the next connect
  }
  // The old ids mean nothing in a new session; 0 makes the next subscribe pass create new ones.
  for (opcua_item& item : c->items) item.subscription_id = 0;
  if (c->client) {
    UA_Client_close(c->client);
    UA_Client_delete(c->client);
    c->client = nullptr;
  }
  timeout_clear(&c->setup_timer);
  if (log_is_info()) log_printf("OPCUA client closed canal address:%s port:%d\n", c->host.c_str(), c->port);
}

int32_t opcua_client_read_item(opcua_client* c, uint32_t index, uint32_t* ua_type, void* buffer,
                               uint32_t buffer_size, uint32_t* status) {
  if (stopping() || !c) return -1;
  std::lock_guard<std::mutex> g(c->data_mu);
  if (index >= c->items.size()) return -1;
  const opcua_item& item = c->items[index];
  const size_t n = item.has_value ? item.value.size() : 0;
  // A 4-byte value with a 2-byte buffer gives -1, and neither the type nor the status is written.
  if (n > buffer_size || (n > 0 && !buffer)) return -1;
  if (n > 0) std::memcpy(buffer, item.value.data(), n);
  if (ua_type) *ua_type = item.type;
  if (status) *status = item.status;
  return static_cast<int32_t>(n);
}

void opcua_client_write_item(opcua_client* c, const char* node_id, int32_t ua_type, const void* value,
                             UA_StatusCode status) {
  if (stopping() || !c || !node_id || !value || !type_ok(ua_type)) return;
  // Handed to the client thread: the task never waits for the network or the client mutex.
  {
    std::lock_guard<std::mutex> g(c->data_mu);
    if (!c->session) return;  // dropped: the client block writes the value again after a connect
    // A node already waiting is overwritten in place: A=1, B=2, A=3 queued before the thread wakes
    // are sent as A=3, B=2.
    auto it = std::find_if(c->writes.begin(), c->writes.end(),
                           [&](const opcua_write& w) { return w.node_id == node_id; });
    if (it == c->writes.end()) {
      c->writes.emplace_back();
      it = c->writes.end() - 1;
      it->node_id = node_id;
    }
    it->type = ua_type;
    // Clears what a wider type may have left from the value being replaced.
    std::memset(it->value, 0, sizeof it->value);
    std::memcpy(it->value, value, UA_TYPES[ua_type].memSize);
    it->status = status;
  }
  event_set(&c->wake_event);
}

int opcua_client_status(opcua_client* c, uint32_t* connect_count) {
  if (!c) return 0;
  std::lock_guard<std::mutex> g(c->data_mu);
  // Lets a caller notice a reconnect between two calls that both return 1.
  if (connect_count) *connect_count = c->connect_count;
  return c->session ? 1 : 0;
}

void opcua_client_delete(opcua_client* c) {
  if (!c || !client_list) return;
  {
    lock g;
    auto it = std::find(client_list->begin(), client_list->end(), c);
    // The pointer is only compared, so a client that has already left the list is ignored without
    // being read.
    if (it == client_list->end()) return;
    client_list->erase(it);
  }
  c->quit = true;
  event_reset(&c->run_event);
  if (c->thread) {
    // Waits without opcua_client_mutex: the thread takes it in every pass and could not finish
    // otherwise.
    thread_wait_exit(c->thread);
    thread_close(c->thread);
    c->thread = nullptr;
  }
  {
    lock g;
    if (c->client) opcua_client_close_session(c);
  }
  // Closed after the session, which still uses the connection, and before the events and the
  // record go, which the socket callback uses.
  if (c->connection) sock_close(c->connection);
  c->connection = nullptr;
  event_close(&c->run_event);
  event_close(&c->wake_event);
  wipe(c->password);
  delete c;
}

void opcua_client_delete_all() {
  if (!client_list) return;
  for (;;) {
    opcua_client* c = nullptr;
    {
      lock g;
      if (client_list->empty()) break;
      c = client_list->front();
    }
    // Called outside the lock because it takes the mutex itself and waits for a thread that needs
    // it. It removes the front entry, so the loop ends.
    opcua_client_delete(c);
  }
  delete client_list;
  client_list = nullptr;
}

uint32_t opcua_client_count() {
  if (!client_list) return 0;
  lock g;
  return static_cast<uint32_t>(client_list->size());
}
