#include "mqtt/client.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/log.h"

namespace {

uint16_t new_id(mqtt_client* c) {
    c->next_id = (c->next_id >= 65535) ? 1 : c->next_id + 1;
    return static_cast<uint16_t>(c->next_id);
}

void arm(tick_timeout* t, uint32_t ms) {
    if (ms) timeout_start(ms, t);
    else timeout_clear(t);
}

// Length of the whole packet at the start of the inbox, 0 while its header is incomplete.
int64_t packet_total(const mqtt_client* c, int32_t* rem) {
    if (c->inbox.size() < 2) return 0;
    int32_t avail = static_cast<int32_t>(std::min<size_t>(c->inbox.size() - 1, 4));
    int32_t n = mqtt_decode_length_buf(c->inbox.data() + 1, avail, rem);
    if (n == 0) return 0;
    return 1 + n + static_cast<int64_t>(*rem);
}

void drop_front(mqtt_client* c, size_t n) {
    n = std::min(n, c->inbox.size());
    c->inbox.erase(c->inbox.begin(), c->inbox.begin() + static_cast<std::ptrdiff_t>(n));
}

// One read from the network into the inbox. >0 bytes, 0 nothing arrived, <0 error.
int32_t fill(mqtt_client* c, tick_timeout* timer) {
    if (!c->net || !c->net->read) return -1;
    uint8_t chunk[4096];
    int32_t r = c->net->read(c->net, chunk, sizeof chunk, timeout_left(timer));
    if (r <= 0) return r;
    uint32_t n = static_cast<uint32_t>(r);
    uint32_t s = std::min(n, c->skip);
    c->skip -= s;
    c->inbox.insert(c->inbox.end(), chunk + s, chunk + n);
    return r;
}

// The answer gets a time limit of its own: the cycle that read the packet may have had none.
int32_t send_ack(mqtt_client* c, uint8_t type, uint16_t id, tick_timeout*) {
    tick_timeout own;
    timeout_start(c->command_timeout, &own);
    tick_timeout* timer = &own;
    if (!bytebuf_set(c->send_buf, nullptr, 4)) return -1;
    int32_t n = mqtt_serialize_ack(c->send_buf->data, static_cast<int32_t>(c->send_buf->capacity),
                                   type, 0, id);
    if (n <= 0) return -1;
    return mqttc_send_packet(c, n, timer);
}

void deliver(mqtt_client* c, mqtt_message* m, mqtt_string* topic) {
    mqtt_message_data md{m, topic, c};
    // The list may change inside a handler: walk a copy.
    std::vector<mqtt_handler_entry> list = c->handlers;
    bool any = false;
    for (auto& e : list) {
        if (!e.filter || !e.handler) continue;
        if (mqtt_topic_equals(topic, e.filter) || mqtt_topic_matches(e.filter, topic)) {
            e.handler(&md);
            any = true;
        }
    }
    if (!any && c->default_handler) c->default_handler(&md);
}

} // namespace

handle_cell* mqtt_mutex() {
    static handle_cell cell = nullptr;
    static std::once_flag once;
    std::call_once(once, [] { mutex_create(&cell); });
    return &cell;
}

void mqttc_init(mqtt_client* c, mqtt_network* net, uint32_t command_timeout_ms, bytebuf* send,
                bytebuf* read) {
    c->next_id = 1;
    c->command_timeout = command_timeout_ms;
    c->send_buf = send;
    c->read_buf = read;
    c->keep_alive = 0;
    c->ping_outstanding = 0;
    c->connected = 0;
    c->clean_session = 0;
    c->handlers.clear();
    c->default_handler = nullptr;
    c->net = net;
    timeout_clear(&c->last_sent);
    timeout_clear(&c->last_received);
    timeout_clear(&c->next_check);
    timeout_clear(&c->ping_deadline);
    c->inbox.clear();
    c->skip = 0;
}

void mqttc_deinit(mqtt_client* c) {
    c->handlers.clear();
    c->handlers.shrink_to_fit();
    c->inbox.clear();
    c->inbox.shrink_to_fit();
}

void mqttc_reset_stream(mqtt_client* c) {
    c->inbox.clear();
    c->skip = 0;
}

void mqttc_close_session(mqtt_client* c) {
    if (!c->connected) return;
    c->ping_outstanding = 0;
    c->connected = 0;
    if (c->clean_session) c->handlers.clear();
    if (c->net && c->net->sock) sock_disconnect(c->net->sock);
}

int32_t mqttc_send_packet(mqtt_client* c, int32_t length, tick_timeout* timer) {
    if (!c->net || !c->net->write || !c->send_buf || length <= 0 ||
        static_cast<uint32_t>(length) > c->send_buf->capacity)
        return -1;
    int32_t sent = 0;
    while (sent < length) {
        uint32_t left = timeout_left(timer);
        if (left == 0) return -1;
        int32_t r = c->net->write(c->net, c->send_buf->data + sent, length - sent, left);
        if (r < 0) return -1;
        sent += r;
    }
    arm(&c->last_sent, c->keep_alive * 1000);
    return 0;
}

int32_t mqttc_cycle(mqtt_client* c, tick_timeout* timer) {
    int32_t rem = 0;
    int64_t total = 0;
    for (;;) {
        total = packet_total(c, &rem);
        if (total > mqtt_max_packet) {
            // Too large to hold: its bytes are dropped as they come, the session stays.
            uint64_t have = c->inbox.size();
            c->skip = static_cast<uint32_t>(total - static_cast<int64_t>(std::min<uint64_t>(have, total)));
            drop_front(c, static_cast<size_t>(std::min<int64_t>(total, static_cast<int64_t>(have))));
            if (c->dropped++ == 0 || log_is_error())
                log_printf("MQTT packet of %lld bytes dropped\n", static_cast<long long>(total));
            continue;
        }
        if (total > 0 && c->inbox.size() >= static_cast<uint64_t>(total)) break;
        int32_t r = fill(c, timer);
        if (r < 0) {
            mqttc_close_session(c);
            return -1;
        }
        if (r == 0 && timeout_left(timer) == 0) return 0;
        if (r == 0) thread_sleep(1);
    }
    if (!bytebuf_set(c->read_buf, c->inbox.data(), static_cast<uint32_t>(total))) {
        drop_front(c, static_cast<size_t>(total));
        return -2;
    }
    drop_front(c, static_cast<size_t>(total));
    const uint8_t* p = c->read_buf->data;
    int32_t len = static_cast<int32_t>(total);
    arm(&c->last_received, c->keep_alive * 1000);
    uint8_t type = p[0] >> 4;
    switch (type) {
    case 0:
        return 0;
    case MQTT_CONNACK:
    case MQTT_PUBACK:
    case MQTT_PUBCOMP:
    case MQTT_SUBACK:
    case MQTT_UNSUBACK:
        return type;
    case MQTT_PUBLISH: {
        mqtt_message m;
        mqtt_string topic;
        int32_t qos = 0, plen = 0;
        const uint8_t* payload = nullptr;
        if (!mqtt_deserialize_publish(&m.dup, &qos, &m.retained, &m.id, &topic, &payload, &plen, p,
                                      len))
            return MQTT_PUBLISH;
        if (qos == 3) {
            mqttc_close_session(c);
            return -1;
        }
        m.qos = static_cast<uint32_t>(qos);
        m.payload = payload;
        m.payload_len = static_cast<uint32_t>(plen);
        uint16_t id = m.id;
        deliver(c, &m, &topic);
        if (qos > 0 && send_ack(c, qos == 1 ? MQTT_PUBACK : MQTT_PUBREC, id, timer) != 0) {
            mqttc_close_session(c);
            return -1;
        }
        return MQTT_PUBLISH;
    }
    case MQTT_PUBREC:
    case MQTT_PUBREL: {
        uint8_t t, dup;
        uint16_t id;
        if (!mqtt_deserialize_ack(&t, &dup, &id, p, len) ||
            send_ack(c, type == MQTT_PUBREC ? MQTT_PUBREL : MQTT_PUBCOMP, id, timer) != 0) {
            mqttc_close_session(c);
            return -1;
        }
        return type;
    }
    case MQTT_PINGRESP:
        c->ping_outstanding = 0;
        timeout_clear(&c->ping_deadline);
        return type;
    default: // a packet only a broker may receive
        mqttc_close_session(c);
        return type;
    }
}

int32_t mqttc_waitfor(mqtt_client* c, int32_t packet_type, tick_timeout* timer) {
    int32_t r = -1;
    while (timeout_left(timer) > 0) {
        r = mqttc_cycle(c, timer);
        if (r == packet_type || r < 0) break;
    }
    return r;
}

int32_t mqttc_connect_with_results(mqtt_client* c, const mqtt_connect_options* o,
                                   mqtt_connack_results* out) {
    mqtt_lock_guard g;
    if (c->connected || !o) return -1;
    tick_timeout timer;
    timeout_start(c->command_timeout, &timer);
    c->keep_alive = o->keep_alive;
    c->ping_outstanding = 0;
    c->clean_session = o->clean_session;
    arm(&c->last_received, c->keep_alive * 1000);
    timeout_clear(&c->next_check);
    timeout_clear(&c->ping_deadline);
    int32_t n = mqtt_serialize_connect(c->send_buf, o);
    if (n <= 0 || mqttc_send_packet(c, n, &timer) != 0) return -1;
    if (mqttc_waitfor(c, MQTT_CONNACK, &timer) != MQTT_CONNACK) return -1;
    mqtt_connack_results res{};
    if (mqtt_deserialize_connack(&res.session_present, &res.return_code, c->read_buf->data,
                                 static_cast<int32_t>(c->read_buf->length)) != 1)
        return -1;
    if (out) *out = res;
    if (res.return_code != 0) return res.return_code;
    c->connected = 1;
    c->ping_outstanding = 0;
    c->keep_alive = o->keep_alive;
    return 0;
}

int32_t mqttc_connect(mqtt_client* c, const mqtt_connect_options* o) {
    return mqttc_connect_with_results(c, o, nullptr);
}

int32_t mqttc_set_message_handler(mqtt_client* c, const char* filter, mqtt_message_handler h) {
    if (!filter) return -1;
    mqtt_lock_guard g;
    for (size_t i = 0; i < c->handlers.size(); ++i) {
        if (c->handlers[i].filter && std::strcmp(c->handlers[i].filter, filter) == 0) {
            if (!h) {
                c->handlers.erase(c->handlers.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                c->handlers[i].handler = h;
                c->handlers[i].filter = filter;
            }
            return 0;
        }
    }
    if (!h) return -1;
    try {
        c->handlers.push_back({filter, h});
    } catch (...) {
        return -1;
    }
    return 0;
}

int32_t mqttc_subscribe_with_results(mqtt_client* c, const char* filter, int32_t qos,
                                     mqtt_message_handler h, int32_t* granted) {
    mqtt_lock_guard g;
    if (!c->connected || !filter) return -1;
    tick_timeout timer;
    timeout_start(c->command_timeout, &timer);
    uint16_t id = new_id(c);
    mqtt_string f;
    f.text = filter;
    int32_t q[1] = {qos};
    int32_t n = mqtt_serialize_subscribe(c->send_buf, 0, id, 1, &f, q);
    if (n <= 0) return -1; // a filter the wire cannot carry: nothing was sent
    if (mqttc_send_packet(c, n, &timer) != 0 || mqttc_waitfor(c, MQTT_SUBACK, &timer) != MQTT_SUBACK) {
        mqttc_close_session(c);
        return -1;
    }
    uint16_t rid = 0;
    int32_t count = 0, gv[1] = {0x80};
    int r = mqtt_deserialize_suback(&rid, 1, &count, gv, c->read_buf->data,
                                    static_cast<int32_t>(c->read_buf->length));
    if (granted) *granted = count ? gv[0] : 0x80;
    // A refused or unreadable answer installs nothing and is reported as a failure; the
    // session itself is fine.
    if (r != 1 || count < 1 || gv[0] == 0x80) return -1;
    if (mqttc_set_message_handler(c, filter, h) != 0) {
        mqttc_close_session(c);
        return -1;
    }
    return 0;
}

int32_t mqttc_subscribe(mqtt_client* c, const char* filter, int32_t qos, mqtt_message_handler h) {
    return mqttc_subscribe_with_results(c, filter, qos, h, nullptr);
}

int32_t mqttc_publish(mqtt_client* c, const char* topic, mqtt_message* m) {
    mqtt_lock_guard g;
    if (!c->connected || !topic || !m) return -1;
    tick_timeout timer;
    timeout_start(c->command_timeout, &timer);
    if (m->qos == 1 || m->qos == 2) m->id = new_id(c);
    mqtt_string t;
    t.text = topic;
    int32_t n = mqtt_serialize_publish(c->send_buf, 0, static_cast<int32_t>(m->qos), m->retained,
                                       m->id, t, m->payload, static_cast<int32_t>(m->payload_len));
    if (n <= 0) return -1; // too large for the wire: nothing was sent, the session stays
    if (mqttc_send_packet(c, n, &timer) != 0) {
        mqttc_close_session(c);
        return -1;
    }
    if (m->qos == 0) return 0;
    int32_t want = m->qos == 1 ? MQTT_PUBACK : MQTT_PUBCOMP;
    if (mqttc_waitfor(c, want, &timer) != want) {
        mqttc_close_session(c);
        return -1;
    }
    uint8_t type, dup;
    uint16_t id;
    if (!mqtt_deserialize_ack(&type, &dup, &id, c->read_buf->data,
                              static_cast<int32_t>(c->read_buf->length))) {
        mqttc_close_session(c);
        return -1;
    }
    return 0;
}

int32_t mqttc_disconnect(mqtt_client* c) {
    mqtt_lock_guard g;
    tick_timeout timer;
    timeout_start(c->command_timeout, &timer);
    int32_t r = -1;
    if (bytebuf_set(c->send_buf, nullptr, 2)) {
        int32_t n = mqtt_serialize_disconnect(c->send_buf->data,
                                              static_cast<int32_t>(c->send_buf->capacity));
        if (n > 0) r = mqttc_send_packet(c, n, &timer);
    }
    if (r == 0) thread_sleep(100);
    mqttc_close_session(c);
    return r;
}

int32_t mqttc_yield(mqtt_client* c, uint32_t ms) {
    mqtt_lock_guard g;
    tick_timeout timer;
    timeout_start(ms, &timer);
    int32_t r = mqttc_cycle(c, &timer);
    // Everything that has already arrived is handled in the same call.
    for (int guard = 0; r > 0 && guard < 100000; ++guard) {
        tick_timeout none{0, 0};
        r = mqttc_cycle(c, &none);
    }
    return r;
}

uint32_t mqttc_is_connected(mqtt_client* c) {
    mqtt_lock_guard g;
    return c->connected;
}
