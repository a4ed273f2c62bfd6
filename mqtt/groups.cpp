// The glue between MQTT connection blocks and broker connections: start and stop, and the
// ExSys events through which connection state and received messages reach the blocks' tasks.
// A subscriber keeps only the newest message received for it, in its inbox, and has at most one
// event on its way to its task; the task takes the newest message when it handles the event, so
// a burst never fills a queue and never loses its last value.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/exsys.h"
#include "engine/link.h"
#include "engine/module.h"
#include "mqtt/blocks.h"
#include "platform/log.h"
#include "platform/thread.h"

struct mqtt_inbox {
  std::atomic<char*> newest{nullptr};  // zero-terminated copy (malloc), NULL once taken
  std::atomic<bool> posted{false};     // an event is on its way to the subscriber's task
  std::atomic<uint32_t> posted_at{0};  // clock_ms of that post
};

namespace {

// An event not taken within this time is taken for lost in a full queue and posted again.
constexpr uint32_t repost_ms = 1000;

bool stopping() { return sys_stop_event && event_poll(&sys_stop_event); }

void post(uint8_t task, uint8_t type, const mqtt_exsys_msg& m) {
  exsys_invoke(task, type, sizeof m, &m, mqtt_group_on_exsys_event);
}

// Will topics with the group's prefix, kept while the connection may send them.
std::vector<std::string>& will_topics() {
  static std::vector<std::string> v;
  return v;
}

struct subscriber_ref {
  mqtt_group* group;
  mqtt_item* item;
};
// The inboxes of the program's subscribers (owned here, released with the program) and the
// subscribers that MQTTTask looks after; written by the start before MQTTTask reads them.
std::vector<std::unique_ptr<mqtt_inbox>>& inboxes() {
  static std::vector<std::unique_ptr<mqtt_inbox>> v;
  return v;
}
std::vector<subscriber_ref>& subscribers() {
  static std::vector<subscriber_ref> v;
  return v;
}
void release_inboxes() {
  for (auto& in : inboxes()) std::free(in->newest.exchange(nullptr));
  inboxes().clear();
  subscribers().clear();
}

template <class F>
void for_each_subscriber(mqtt_group* g, F f) {
  for (fb_iter it = fb_out_links_begin(&g->hdr); !fb_out_links_end(&it); it = fb_out_links_next(&it)) {
    fb_link* l = fb_iter_link(it);
    if (l->cfg.src_out != 1) continue;
    mqtt_item* item = fb_mqtt_as_item(l->dest);
    if (item && item->role == 1) f(item);
  }
}

void give_inboxes(mqtt_group* g) {
  for_each_subscriber(g, [&](mqtt_item* item) {
    if (item->inbox) return;
    auto* in = new (std::nothrow) mqtt_inbox;
    if (!in) return;
    inboxes().emplace_back(in);
    item->inbox = in;
    subscribers().push_back({g, item});
  });
}

void post_received(mqtt_group* g, mqtt_item* item) {
  mqtt_exsys_msg m{};
  m.group = g;
  m.subscriber = item;
  post(item->hdr.task, exsys_pdt_mqtt_received, m);
}

// One event for the subscriber unless one is already on its way.
void offer(mqtt_group* g, mqtt_item* item) {
  mqtt_inbox* in = item->inbox;
  if (in->posted.exchange(true)) return;
  in->posted_at = clock_ms();
  post_received(g, item);
}

// MQTTTask's pass: a message whose event has not been taken for a while had its event dropped
// (a full queue): it gets a new one. The line about it comes at most once a second.
void repost_waiting() {
  if (stopping()) return;
  static uint32_t reposted = 0, last_line = 0;
  static bool logged = false;
  const uint32_t now = clock_ms();
  for (const subscriber_ref& s : subscribers()) {
    mqtt_inbox* in = s.item->inbox;
    if (!in->posted || !in->newest.load() || clock_elapsed(now, in->posted_at) < repost_ms) continue;
    in->posted_at = now;
    post_received(s.group, s.item);
    ++reposted;
  }
  if (reposted && (!logged || clock_elapsed(now, last_line) >= 1000)) {
    if (log_is_error())
      log_printf("MQTT: %u received messages not taken by their ExSys task within %u ms, posted again\n",
                 reposted, repost_ms);
    reposted = 0;
    last_line = now;
    logged = true;
  }
}

void subscribe_done(mqtt_client*, const char* topic, int32_t result, void* ctx) {
  auto* g = static_cast<mqtt_group*>(ctx);
  if (g && g->debug) log_printf("Subscribe topic %s result %d\n", topic, result == 0 ? 1 : 0);
}

}  // namespace

void mqtt_groups_start() {
  mqtt_set_pass_hook(nullptr);
  fb_add_reset_hook(release_inboxes);
  mqtt_init(thread_prio_normal());
  uint16_t n = fb_mqtt_group_count();
  will_topics().clear();
  will_topics().reserve(n);
  for (uint16_t i = 0; i < n; ++i)
    if (mqtt_group* g = fb_mqtt_group_get(i)) give_inboxes(g);
  mqtt_set_pass_hook(repost_waiting);
  for (uint16_t i = 0; i < n; ++i) {
    mqtt_group* g = fb_mqtt_group_get(i);
    if (!g) continue;
    int id = g->hdr.block_id;
    mqtt_connect_options o;
    o.mqtt_version = 3;
    o.client_id.text = g->client_id;
    o.username.text = g->username;
    o.password.text = g->password;
    o.keep_alive = g->keep_alive;
    o.clean_session = 0;
    o.will.qos = 0;
    o.will.retained = 0;
    o.will.message.text = g->will_message;
    std::string wt = g->will_topic ? g->will_topic : "";
    if (!wt.empty() && g->prefix && *g->prefix) wt = std::string(g->prefix) + wt;
    will_topics().push_back(wt);
    o.will.topic.text = will_topics().back().c_str();
    o.will_flag = (g->will_topic && *g->will_topic) ? 1 : 0;

    sock_tls tls;
    bool use_tls = false;
    if (g->tls_method != 0) {
      // A group that asks for TLS never connects in plain text (its password would travel
      // in the clear): without a usable CA certificate it is not started.
      if (g->cert_length != 0 && g->cert &&
          tls_client_context_pem(g->tls_method, g->cert, g->cert_length, &tls) && tls.context) {
        log_printf("ACTIVATED SA cert for group id:%d\n", id);
        use_tls = true;
      } else {
        tls_release(&tls);
        log_printf("ERROR ACTIVATE SA cert for group id:%d\n", id);
        continue;
      }
    }
    sock_descriptor d;
    mqtt_broker_descriptor(g->port, g->address, &d);
    g->connection = mqtt_create(&d, use_tls ? &tls : nullptr, &o, mqtt_group_on_state, g, g->command_timeout);
    if (use_tls && tls.context) tls_release(&tls);  // not taken over by a failed open
    if (g->connection)
      log_printf("Starting MQTT on group id:%d...\n", id);
    else
      log_printf("Error create MQTT socket on group id:%d.\n", id);
  }
}

void mqtt_groups_stop() {
  uint16_t n = fb_mqtt_group_count();
  for (uint16_t i = 0; i < n; ++i) {
    mqtt_group* g = fb_mqtt_group_get(i);
    if (!g) continue;
    if (g->debug) log_printf("Closing Socket MQTT Grp id: %d...\n", g->hdr.block_id);
    if (mqtt_connection* c = g->connection.exchange(nullptr)) mqtt_destroy(c);
    if (g->debug) log_printf("Close Socket MQTT Grp id: %d\n", g->hdr.block_id);
  }
  log_printf("Stopping MQTT...\n");
  mqtt_set_pass_hook(nullptr);
  mqtt_done();
  log_printf("Stop MQTT.\n");
}

void mqtt_group_on_state(mqtt_connection* c) {
  if (stopping() || !c || !c->owner) return;
  auto* g = static_cast<mqtt_group*>(c->owner);
  int id = g->hdr.block_id;
  mqtt_exsys_msg m{};
  m.group = g;
  if (c->client.connected) {
    if (g->debug) log_printf("MQTT client on group id:%d connected\n", id);
    m.send = mqtt_group_publish;
    m.subscribe = mqtt_group_subscribe;
    post(g->hdr.task, exsys_pdt_mqtt_up, m);
    mqtt_exsys_msg all{};
    all.group = g;
    post(exsys_all_tasks, exsys_pdt_mqtt_publish_all, all);
    if (g->debug) log_printf("MQTT client on group id:%d ready\n", id);
  } else {
    if (g->debug) log_printf("MQTT client on group id:%d disconnected\n", id);
    post(g->hdr.task, exsys_pdt_mqtt_down, m);
  }
}

void mqtt_group_on_message(mqtt_message_data* md) {
  if (stopping() || !md || !md->message || !md->topic_name) return;
  mqtt_connection* c = mqtt_connection_of(md->client);
  if (!c || !c->owner) return;
  auto* g = static_cast<mqtt_group*>(c->owner);
  int32_t tn = mqtt_strlen(*md->topic_name);
  const char* td = md->topic_name->text ? md->topic_name->text : md->topic_name->data;
  std::string topic(td, static_cast<size_t>(tn));
  const char* payload = reinterpret_cast<const char*>(md->message->payload);
  size_t plen = md->message->payload_len;
  // Every subscriber of the group whose connection received the message, whose topic is the
  // message's topic exactly, gets it as its newest message.
  for_each_subscriber(g, [&](mqtt_item* item) {
    const char* it_topic = item->topic.load();
    if (!item->inbox || !it_topic || topic != it_topic) return;
    auto* copy = static_cast<char*>(std::malloc(plen + 1));
    if (!copy) {
      if (log_is_error()) log_printf("Error allocate memory\n");
      return;
    }
    if (plen) std::memcpy(copy, payload, plen);
    copy[plen] = 0;
    std::free(item->inbox->newest.exchange(copy));  // an older one not yet taken is superseded
    offer(g, item);
  });
}

int mqtt_group_publish(mqtt_group* g, const char* topic, const char* text) {
  if (stopping() || !g) return 1;
  if (!topic || !*topic || !text || !*text) {
    log_printf("Empty topic name or data on public to group id:%d\n", g->hdr.block_id);
    return 0;
  }
  mqtt_message m;
  m.qos = 0;
  m.retained = 1;
  m.dup = 0;
  m.id = 0;
  m.payload = reinterpret_cast<const uint8_t*>(text);
  m.payload_len = static_cast<uint32_t>(std::strlen(text));
  if (g->debug) log_printf("Sending topic: %s; Data: %s\n", topic, text);
  return mqtt_publish(g->connection, topic, &m) == 1 ? 0 : -1;
}

void mqtt_group_subscribe(mqtt_group* g, const char* topic) {
  if (!g) return;
  if (!topic || !*topic) {
    log_printf("Empty topic name on subscribe to group id:%d\n", g->hdr.block_id);
    return;
  }
  // The SUBACK ends it later (subscribe_done); nothing here waits for the broker.
  if (!mqtt_subscribe(g->connection, topic, 0, mqtt_group_on_message, subscribe_done, g) && g->debug)
    log_printf("Subscribe topic %s result %d\n", topic, 0);
}

int8_t mqtt_group_on_exsys_event(uint8_t task, uint8_t type, uint32_t size, void* data) {
  if (!data || size < sizeof(mqtt_exsys_msg)) return 1;
  mqtt_exsys_msg m;
  std::memcpy(&m, data, sizeof m);
  mqtt_group* g = m.group;
  if (!g) return 0;
  switch (type) {
    case exsys_pdt_mqtt_received: {
      mqtt_inbox* in = m.subscriber ? m.subscriber->inbox : nullptr;
      if (!in) break;
      // Cleared before the take: a message that comes after the take gets an event of its own.
      in->posted = false;
      char* text = in->newest.exchange(nullptr);
      if (!text) break;  // taken by an earlier event
      if (g->debug) log_printf("Received topic: %s; Data: %s\n", m.subscriber->topic.load(), text);
      if (g->deliver) g->deliver(m.subscriber, text);
      std::free(text);
      break;
    }
    case exsys_pdt_mqtt_publish_all:
      // Task 0 handles it alone while it runs every task's blocks: it publishes for all.
      if (g->publish_all)
        g->publish_all(g, task == 0 && exsys_task0_runs_every_task() ? exsys_all_tasks : task);
      break;
    case exsys_pdt_mqtt_up:
      if (g->on_connect) g->on_connect(g, m.send, m.subscribe);
      break;
    case exsys_pdt_mqtt_down:
      if (g->on_disconnect) g->on_disconnect(g);
      break;
    default: break;
  }
  return 0;
}
