// The glue between MQTT connection blocks and broker connections: start and stop, and the
// ExSys events through which connection state and received messages reach the blocks' tasks.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/exsys.h"
#include "engine/link.h"
#include "mqtt/blocks.h"
#include "platform/log.h"
#include "platform/thread.h"

namespace {

bool stopping() { return sys_stop_event && event_poll(&sys_stop_event); }

// The payload travels inside the event's own copy, so a message that cannot be queued
// leaves nothing behind.
void post(uint8_t task, uint8_t type, const mqtt_exsys_msg& m, const char* payload, size_t len) {
    std::vector<uint8_t> data(sizeof(mqtt_exsys_msg) + len + 1, 0);
    std::memcpy(data.data(), &m, sizeof m);
    if (len) std::memcpy(data.data() + sizeof m, payload, len);
    exsys_invoke(task, type, static_cast<uint32_t>(data.size()), data.data(),
                 mqtt_group_on_exsys_event);
}

// Will topics with the group's prefix, kept while the connection may send them.
std::vector<std::string>& will_topics() {
    static std::vector<std::string> v;
    return v;
}

} // namespace

void mqtt_groups_start() {
    mqtt_init(thread_prio_normal());
    uint16_t n = fb_mqtt_group_count();
    will_topics().clear();
    will_topics().reserve(n);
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
        g->connection = mqtt_create(&d, use_tls ? &tls : nullptr, &o, mqtt_group_on_state, g,
                                    g->command_timeout);
        if (use_tls && tls.context) tls_release(&tls); // not taken over by a failed open
        if (g->connection) log_printf("Starting MQTT on group id:%d...\n", id);
        else log_printf("Error create MQTT socket on group id:%d.\n", id);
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
        post(g->hdr.task, exsys_pdt_mqtt_up, m, nullptr, 0);
        mqtt_exsys_msg all{};
        all.group = g;
        post(exsys_all_tasks, exsys_pdt_mqtt_publish_all, all, nullptr, 0);
        if (g->debug) log_printf("MQTT client on group id:%d ready\n", id);
    } else {
        if (g->debug) log_printf("MQTT client on group id:%d disconnected\n", id);
        post(g->hdr.task, exsys_pdt_mqtt_down, m, nullptr, 0);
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
    // message's topic exactly, gets its own copy in its own task.
    for (fb_iter it = fb_out_links_begin(&g->hdr); !fb_out_links_end(&it); it = fb_out_links_next(&it)) {
        fb_link* l = fb_iter_link(it);
        if (l->cfg.src_out != 1) continue;
        mqtt_item* item = fb_mqtt_as_item(l->dest);
        const char* it_topic = item ? item->topic.load() : nullptr;
        if (!item || item->role != 1 || !it_topic || topic != it_topic) continue;
        mqtt_exsys_msg m{};
        m.group = g;
        m.subscriber = item;
        post(item->hdr.task, exsys_pdt_mqtt_received, m, payload, plen);
    }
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
    int r = mqtt_subscribe(g->connection, topic, 0, mqtt_group_on_message);
    if (g->debug) log_printf("Subscribe topic %s result %d\n", topic, r);
}

int8_t mqtt_group_on_exsys_event(uint8_t task, uint8_t type, uint32_t size, void* data) {
    if (!data || size < sizeof(mqtt_exsys_msg)) return 1;
    mqtt_exsys_msg m;
    std::memcpy(&m, data, sizeof m);
    m.payload = static_cast<char*>(data) + sizeof m; // zero-terminated by post
    mqtt_group* g = m.group;
    if (!g) return 0;
    switch (type) {
    case exsys_pdt_mqtt_received:
        if (!m.subscriber) break;
        if (g->debug) log_printf("Received topic: %s; Data: %s\n", m.subscriber->topic.load(), m.payload);
        if (g->deliver) g->deliver(m.subscriber, m.payload);
        break;
    case exsys_pdt_mqtt_publish_all:
        if (g->publish_all) g->publish_all(g, task);
        break;
    case exsys_pdt_mqtt_up:
        if (g->on_connect) g->on_connect(g, m.send, m.subscribe);
        break;
    case exsys_pdt_mqtt_down:
        if (g->on_disconnect) g->on_disconnect(g);
        break;
    default:
        break;
    }
    return 0;
}
