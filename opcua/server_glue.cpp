// The project's OPC UA servers over our stack. Each server block gets a UA_Server with the
// block's folders and variables and a thread (server_opcua_thread) that runs its iterations and
// the sends; the socket layer's callbacks only record accepted and closed sockets in a pending
// list that the thread applies under opcua_mutex. Values go in and out through the stack's
// attribute calls under the same lock, so a task never waits for a peer.
#include "opcua/server_glue.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "opcua/net.h"
#include "platform/memory.h"
#include "platform/sock.h"
#include "platform/time.h"

handle_cell opcua_mutex = nullptr;

// Work the direct socket callbacks leave for the server thread: they run with mutexSocket held
// and must not wait for opcua_mutex (the thread holds it while its sends enter the socket
// layer), nor close a socket there.
struct opcua_pending {
  sock_connection* conn;
  int32_t socket;
  bool add;  // true: a new connection; false: its socket went away
};

struct opcua_server {
  uint16_t port = 0;
  uint16_t max_connections = 0;
  UA_ServerConfig* config = nullptr;
  UA_Server* server = nullptr;
  sock_connection* listener = nullptr;
  thread_handle thread = nullptr;
  handle_cell wake_event = nullptr;
  handle_cell run_event = nullptr;
  std::string parent_id;          // the current parent folder while a folder path is walked
  std::string path;               // the working copy of a folder path
  std::atomic<bool> quit{false};  // set by delete, whether or not the thread has started yet
  std::mutex pending_mu;          // leaf lock: nothing is called while it is held
  std::vector<opcua_pending> pending;
  std::vector<sock_connection*> accepted;  // accepted sockets not closed yet (server thread)
};

namespace {

// Null before the init call and after opcua_server_delete_all; create then refuses and the count
// is 0.
std::vector<opcua_server*>* server_list = nullptr;

bool stopping() { return sys_stop_event != nullptr && event_poll(&sys_stop_event) != 0; }

struct lock {
  lock() { mutex_lock(&opcua_mutex); }
  ~lock() { mutex_unlock(&opcua_mutex); }
  lock(const lock&) = delete;
  lock& operator=(const lock&) = delete;
};

// Both overloads put the id into namespace 1 and borrow the characters, so the string must outlive
// the node id.
UA_NodeId string_id(const std::string& s) { return UA_NODEID_STRING(1, const_cast<char*>(s.c_str())); }
UA_NodeId string_id(const char* s) { return UA_NODEID_STRING(1, const_cast<char*>(s)); }

// Memory size of a built-in type as a block value carries it (a String as its UA_String).
size_t type_size(const UA_DataType* t) {
  if (!t) return 0;
  switch (t->typeIndex) {
    case UA_TYPES_BOOLEAN:
    case UA_TYPES_SBYTE:
    case UA_TYPES_BYTE: return 1;
    case UA_TYPES_INT16:
    case UA_TYPES_UINT16: return 2;
    case UA_TYPES_INT32:
    case UA_TYPES_UINT32:
    case UA_TYPES_FLOAT: return 4;
    case UA_TYPES_INT64:
    case UA_TYPES_UINT64:
    case UA_TYPES_DOUBLE: return 8;
    case UA_TYPES_STRING: return sizeof(UA_String);
    default: return t->memSize;
  }
}

bool type_ok(int32_t ua_type) { return ua_type >= 0 && ua_type <= opcua_type_string; }

// The zero value of every type a variable can have (a String of length 0 included).
alignas(8) const uint8_t zero_value[sizeof(UA_String) > 8 ? sizeof(UA_String) : 8] = {};

// Takes the work the socket callbacks left (under opcua_mutex): new connections join the
// server's layer, connections whose socket went are marked closed. Sockets to close are
// returned, to be closed once opcua_mutex is released.
std::vector<sock_connection*> apply_pending(opcua_server* s) {
  std::vector<opcua_pending> work;
  {
    std::lock_guard<std::mutex> g(s->pending_mu);
    work.swap(s->pending);
  }
  std::vector<sock_connection*> to_close;
  for (const opcua_pending& p : work) {
    // Entries are handled in the order they were queued. A connection that came and went between
    // two passes therefore first enters accepted and is then found there, removed and returned for
    // closing.
    if (p.add) {
      uanet_layer_add_connection(s->server, p.socket, p.conn);
      s->accepted.push_back(p.conn);
    } else {
      uanet_server_drop_socket(s->server, p.conn);
      auto it = std::find(s->accepted.begin(), s->accepted.end(), p.conn);
      if (it != s->accepted.end()) {
        s->accepted.erase(it);
        to_close.push_back(p.conn);
      }
    }
  }
  return to_close;
}

void close_all(const std::vector<sock_connection*>& v) {
  for (sock_connection* c : v) sock_close(c);
}

// Once peers have made the server hold and then drop this much message memory, the
// allocator's free memory goes back to the system (at most once a second, holding no lock):
// what an attack made the process take does not stay with it.
constexpr size_t release_after_bytes = size_t(4) << 20;
constexpr uint32_t release_every_ms = 1000;

}  // namespace

void opcua_server_list_init() {
  if (!server_list) server_list = new std::vector<opcua_server*>();
}

opcua_server* opcua_server_create(uint16_t port, uint16_t max_connections, uint8_t anonymous,
                                  const char* user_name, const char* password) {
  if (!server_list) return nullptr;
  uanet_login login{};
  login.allow_anonymous = anonymous ? 1 : 0;
  login.user_name = UA_STRING_NULL;
  login.password = UA_STRING_NULL;
  if (!anonymous) {
    login.user_name = UA_STRING(const_cast<char*>(user_name ? user_name : ""));
    login.password = UA_STRING(const_cast<char*>(password ? password : ""));
  }
  auto* s = new opcua_server();
  s->port = port;
  s->max_connections = max_connections;
  lock g;
  s->config = uanet_server_config_new(port, nullptr, &login);
  if (s->config) s->server = UA_Server_new(s->config);
  if (!s->config || !s->server || !event_create(&s->wake_event, 0) || !event_create(&s->run_event, 0)) {
    if (s->server) UA_Server_delete(s->server);
    if (s->config) UA_ServerConfig_delete(s->config);
    if (s->wake_event) event_close(&s->wake_event);
    if (s->run_event) event_close(&s->run_event);
    delete s;
    return nullptr;
  }
  server_list->push_back(s);
  return s;
}

UA_StatusCode opcua_server_add_variable(opcua_server* s, const char* id, const char* folder_path,
                                        const char* display_name, const char* description, int32_t ua_type,
                                        uint8_t access_level, const void* initial_value,
                                        UA_StatusCode initial_status) {
  if (!s || !id || !type_ok(ua_type)) return UA_STATUSCODE_BADINVALIDARGUMENT;
  lock g;
  const UA_DataType* type = &UA_TYPES[ua_type];
  UA_VariableAttributes attr = UA_VariableAttributes_default;
  attr.displayName =
      UA_LOCALIZEDTEXT(const_cast<char*>("en-US"), const_cast<char*>(display_name ? display_name : ""));
  attr.description =
      UA_LOCALIZEDTEXT(const_cast<char*>("en-US"), const_cast<char*>(description ? description : ""));
  UA_Variant_setScalar(&attr.value, const_cast<void*>(initial_value ? initial_value : zero_value), type);
  attr.value.storageType = UA_VARIANT_DATA_NODELETE;
  attr.dataType = UA_NODEID_NUMERIC(0, type->typeIdNumeric);
  attr.valueRank = -1;
  attr.accessLevel = access_level;

  UA_NodeId parent = UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER);
  if (folder_path && *folder_path) {
    // Segments end at the first '\' of the rest, or at its first '/' when it has no '\';
    // empty segments make no folder.
    s->path = folder_path;
    size_t pos = 0;
    while (pos < s->path.size()) {
      size_t sep = s->path.find('\\', pos);
      if (sep == std::string::npos) sep = s->path.find('/', pos);
      if (sep == pos) {
        ++pos;
        continue;
      }
      const size_t end = sep == std::string::npos ? s->path.size() : sep;
      std::string segment = s->path.substr(pos, end - pos);
      UA_NodeClass nc = UA_NODECLASS_UNSPECIFIED;
      const UA_NodeId seg_id = string_id(segment);
      if (UA_Server_readNodeClass(s->server, seg_id, &nc) != UA_STATUSCODE_GOOD ||
          nc != UA_NODECLASS_OBJECT) {
        UA_ObjectAttributes oa = UA_ObjectAttributes_default;
        oa.displayName = UA_LOCALIZEDTEXT(const_cast<char*>("en-US"), const_cast<char*>(segment.c_str()));
        oa.description = oa.displayName;
        UA_Server_addObjectNode(s->server, seg_id, parent, UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                UA_QUALIFIEDNAME(1, const_cast<char*>(segment.c_str())),
                                UA_NODEID_NUMERIC(0, UA_NS0ID_FOLDERTYPE), oa, nullptr, nullptr);
      }
      s->parent_id = segment;
      parent = string_id(s->parent_id);
      pos = end + 1;
    }
  }
  UA_StatusCode rc =
      UA_Server_addVariableNode(s->server, string_id(id), parent, UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                UA_QUALIFIEDNAME(1, const_cast<char*>(id)),
                                UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attr, nullptr, nullptr);
  if (initial_status != 0) rc = opcua_server_write_attr(s->server, id, &attr.value, initial_status);
  return rc;
}

// Does nothing if the thread already exists. The new thread's first step needs opcua_mutex, so it
// waits until its handle is stored.
void opcua_server_start(opcua_server* s) {
  if (!s) return;
  lock g;
  if (s->thread) return;
  char name[64];
  thread_name_u(name, sizeof name, "server_opcua_thread", s->port);
  s->thread = thread_start(name, 1024, thread_prio_normal(), server_opcua_thread, s);
}

uint32_t server_opcua_thread(void* ctx) {
  auto* s = static_cast<opcua_server*>(ctx);
  UA_StatusCode rc;
  {
    lock g;
    rc = UA_Server_run_startup(s->server);
  }
  if (rc == UA_STATUSCODE_GOOD && !s->quit) {
    event_set(&s->run_event);
    // Opened without opcua_mutex: sock_open takes mutexSocket, which is taken before it.
    sock_descriptor d;
    sock_descriptor_init(SOCK_AF_INET, SOCK_KIND_LISTENER, SOCK_ROLE_SERVER, s->port, nullptr, nullptr, 0,
                         opcua_server_on_accept, s, &d);
    sock_set_max_connections(s->max_connections, &d);
    sock_set_direct_callback(1, &d);
    sock_connection* l = sock_open(&d, nullptr);
    lock g;
    s->listener = l;
  }
  size_t released = 0;
  uint32_t released_at = clock_ms();
  while (event_poll(&s->run_event) && !s->quit && !stopping()) {
    if (event_wait(&s->wake_event, 10)) event_reset(&s->wake_event);
    std::vector<sock_connection*> to_close;
    {
      lock g;
      to_close = apply_pending(s);
      UA_Server_run_iterate(s->server, true);
      // A failed send inside the iteration drops its socket at once.
      std::vector<sock_connection*> more = apply_pending(s);
      to_close.insert(to_close.end(), more.begin(), more.end());
      released += UA_Server_takeReleasedMemory(s->server);
    }
    close_all(to_close);
    if (released >= release_after_bytes && clock_elapsed(clock_ms(), released_at) >= release_every_ms) {
      sys_release_free_memory();
      released = 0;
      released_at = clock_ms();
    }
  }
  std::vector<sock_connection*> to_close;
  {
    lock g;
    to_close = apply_pending(s);
    if (rc == UA_STATUSCODE_GOOD) UA_Server_run_shutdown(s->server);
    std::vector<sock_connection*> more = apply_pending(s);
    to_close.insert(to_close.end(), more.begin(), more.end());
    // What is still accepted (connections the layer never saw go): closed here.
    to_close.insert(to_close.end(), s->accepted.begin(), s->accepted.end());
    s->accepted.clear();
  }
  close_all(to_close);
  return 0;
}

void opcua_server_on_accept(sock_connection*, sock_event* ev) {
  if (!ev || ev->code != SOCK_EV_ACCEPT || !ev->descriptor) return;
  auto* s = static_cast<opcua_server*>(ev->descriptor->ctx);
  if (!s) return;
  // The descriptor is switched to the connection's own callback before sock_adopt takes it; with
  // the accept callback left in place, data and disconnect events would be ignored.
  sock_descriptor_set_callback(SOCK_ROLE_SERVER, opcua_server_on_socket_event, s, ev->descriptor);
  sock_set_direct_callback(1, ev->descriptor);
  sock_connection* c = sock_adopt(ev->descriptor, nullptr, static_cast<int32_t>(ev->value));
  if (!c) return;
  {
    std::lock_guard<std::mutex> g(s->pending_mu);
    s->pending.push_back({c, static_cast<int32_t>(ev->value), true});
  }
  event_set(&s->wake_event);
}

void opcua_server_on_socket_event(sock_connection* conn, sock_event* ev) {
  if (!conn || !ev) return;
  auto* s = static_cast<opcua_server*>(conn->descriptor.ctx);
  if (!s) return;
  // No bytes are taken here; the wake only cuts the thread's wait short, and its iteration does
  // the reading.
  if (ev->code == SOCK_EV_DATA) {
    event_set(&s->wake_event);
  } else if (ev->code == SOCK_EV_DISCONNECTED) {
    {
      std::lock_guard<std::mutex> g(s->pending_mu);
      s->pending.push_back({conn, 0, false});
    }
    event_set(&s->wake_event);
  }
}

// Takes no lock itself; opcua_server_add_variable and opcua_server_write_value call it with
// opcua_mutex held. The value goes on as a shallow copy marked not to be freed. The status is sent
// only when it is not good, since in OPC UA a missing status means good.
UA_StatusCode opcua_server_write_attr(UA_Server* server, const char* id, const UA_Variant* value,
                                      UA_StatusCode status) {
  if (!server || !id || !value) return UA_STATUSCODE_BADSTRUCTUREMISSING;
  UA_WriteValue wv{};
  wv.nodeId = string_id(id);
  wv.attributeId = UA_ATTRIBUTEID_VALUE;
  wv.value.value = *value;
  wv.value.value.storageType = UA_VARIANT_DATA_NODELETE;
  wv.value.hasValue = true;
  wv.value.status = status;
  wv.value.hasStatus = status != UA_STATUSCODE_GOOD;
  return UA_Server_write(server, &wv);
}

UA_StatusCode opcua_server_write_value(UA_Server* server, const char* id, int32_t ua_type, const void* value,
                                       UA_StatusCode status) {
  if (stopping()) return opcua_no_op;
  if (!value) return UA_STATUSCODE_BADSTRUCTUREMISSING;
  if (!server || !type_ok(ua_type)) return UA_STATUSCODE_BADINVALIDARGUMENT;
  lock g;
  UA_Variant v;
  UA_Variant_init(&v);
  UA_Variant_setScalar(&v, const_cast<void*>(value), &UA_TYPES[ua_type]);
  v.storageType = UA_VARIANT_DATA_NODELETE;
  return opcua_server_write_attr(server, id, &v, status);
}

UA_StatusCode opcua_server_read_value(UA_Server* server, const char* id, int32_t* ua_type, void* buffer,
                                      int32_t buffer_size, UA_StatusCode* status) {
  if (stopping()) return opcua_no_op;
  if (!server || !id || !buffer || buffer_size < 0) return UA_STATUSCODE_BADINVALIDARGUMENT;
  // The characters of a String stay readable until this thread's next String read.
  thread_local std::string kept;
  lock g;
  UA_Variant v;
  UA_Variant_init(&v);
  const UA_NodeId node = string_id(id);
  UA_StatusCode rc = UA_Server_readValueStatus(server, &node, &v, status);
  if (rc == UA_STATUSCODE_BADUNEXPECTEDERROR) {
    std::memset(buffer, 0, static_cast<size_t>(buffer_size));
    return rc;
  }
  const size_t n = type_size(v.type);
  if (!v.type || !UA_Variant_isScalar(&v) || !v.data || static_cast<size_t>(buffer_size) < n) {
    rc = UA_STATUSCODE_BADOUTOFMEMORY;
  } else if (v.type->typeIndex == UA_TYPES_STRING) {
    const auto* str = static_cast<const UA_String*>(v.data);
    kept.assign(reinterpret_cast<const char*>(str->data ? str->data : reinterpret_cast<const UA_Byte*>("")),
                str->length);
    UA_String out{kept.size(), reinterpret_cast<UA_Byte*>(kept.data())};
    std::memcpy(buffer, &out, sizeof out);
    if (ua_type) *ua_type = v.type->typeIndex;
  } else {
    std::memcpy(buffer, v.data, n);
    if (ua_type) *ua_type = v.type->typeIndex;
  }
  UA_Variant_clear(&v);
  return rc;
}

UA_StatusCode opcua_server_match_text(UA_Server* server, const char* id, const char* text, size_t* length,
                                      UA_StatusCode* status, int* match) {
  if (length) *length = 0;
  if (match) *match = 0;
  if (stopping()) return opcua_no_op;
  if (!server || !id) return UA_STATUSCODE_BADINVALIDARGUMENT;
  lock g;
  UA_Variant v;
  UA_Variant_init(&v);
  const UA_NodeId node = string_id(id);
  UA_StatusCode rc = UA_Server_readValueStatus(server, &node, &v, status);
  if (rc == UA_STATUSCODE_BADUNEXPECTEDERROR) return rc;
  if (v.type && v.type->typeIndex == UA_TYPES_STRING && UA_Variant_isScalar(&v) && v.data) {
    const auto* str = static_cast<const UA_String*>(v.data);
    const size_t tl = text ? std::strlen(text) : 0;
    if (length) *length = str->length;
    if (match) *match = (str->length == tl && (tl == 0 || std::memcmp(str->data, text, tl) == 0)) ? 1 : 0;
  } else {
    rc = UA_STATUSCODE_BADTYPEMISMATCH;
  }
  UA_Variant_clear(&v);
  return rc;
}

// The record leaves the list first, so a repeated call with the same pointer finds nothing and
// returns. opcua_mutex is not held while joining, because the thread needs it to finish its last
// pass.
void opcua_server_delete(opcua_server* s) {
  if (!s || !server_list) return;
  {
    lock g;
    auto it = std::find(server_list->begin(), server_list->end(), s);
    if (it == server_list->end()) return;
    server_list->erase(it);
  }
  s->quit = true;
  if (event_poll(&s->run_event)) event_reset(&s->run_event);
  if (s->thread) {
    thread_wait_exit(s->thread);
    thread_close(s->thread);
    s->thread = nullptr;
  }
  // The listener goes first, so that no accept callback reaches a deleted record.
  if (s->listener) sock_close(s->listener);
  s->listener = nullptr;
  std::vector<sock_connection*> to_close;
  {
    lock g;
    std::lock_guard<std::mutex> p(s->pending_mu);
    // An add entry the thread never took is known only to this list. Drop entries are skipped:
    // their connection, if still open, is in accepted or has an add entry of its own.
    for (const opcua_pending& e : s->pending)
      if (e.add) to_close.push_back(e.conn);
    s->pending.clear();
    to_close.insert(to_close.end(), s->accepted.begin(), s->accepted.end());
    s->accepted.clear();
  }
  close_all(to_close);
  {
    lock g;
    UA_Server_delete(s->server);
    UA_ServerConfig_delete(s->config);
  }
  event_close(&s->wake_event);
  event_close(&s->run_event);
  delete s;
}

void opcua_server_delete_all() {
  if (!server_list) return;
  // The mutex is released before the delete, since opcua_server_delete takes it itself. Each pass
  // removes the front record, so the loop ends with an empty list.
  for (;;) {
    opcua_server* s = nullptr;
    {
      lock g;
      if (server_list->empty()) break;
      s = server_list->front();
    }
    opcua_server_delete(s);
  }
  delete server_list;
  server_list = nullptr;
}

UA_Server* opcua_server_ua(const opcua_server* s) { return s ? s->server : nullptr; }

bool opcua_server_listening(opcua_server* s) {
  if (!s) return false;
  lock g;
  return s->listener != nullptr && event_poll(&s->run_event);
}

uint32_t opcua_server_count() {
  if (!server_list) return 0;
  lock g;
  return static_cast<uint32_t>(server_list->size());
}
