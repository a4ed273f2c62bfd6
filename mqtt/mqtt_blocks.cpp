// MQTT connection, value publish, value subscribe and text publish blocks.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/exsys.h"
#include "engine/link.h"
#include "engine/module.h"
#include "engine/registry.h"
#include "mqtt/blocks.h"
#include "mqtt/record.h"

namespace {

struct pub_value_inst {
  mqtt_item item;
  uint8_t format;
  value_cell value;
  wall_time stamp;
};
struct sub_value_inst {
  mqtt_item item;
  uint8_t type;
  value_cell received;
  uint16_t timeout;
  uint8_t store;
};
struct pub_text_inst {
  mqtt_item item;
  const char* text1;
  const char* text2;
};

constexpr uint8_t flag_connected = 0x01;  // word 1 bit 8: group connected / pub stamp unset / sub timing

fb_pool group_pool{fb_mqtt_group_code, sizeof(mqtt_group), 1, 1};
fb_pool pub_value_pool{fb_mqtt_pub_value_code, sizeof(pub_value_inst), 1, 0};
fb_pool sub_value_pool{fb_mqtt_sub_value_code, sizeof(sub_value_inst), 2, 1};
fb_pool pub_text_pool{fb_mqtt_pub_text_code, sizeof(pub_text_inst), 2, 0};
// Counting and allocation both walk this list, so a block type needs an entry here as well as one
// in descs.
fb_pool* pools[] = {&group_pool, &pub_value_pool, &sub_value_pool, &pub_text_pool};

// Topics with the group's prefix: owned here, released with the program.
std::vector<char*>& prefixed_texts() {
  static std::vector<char*> v;
  return v;
}
void release_texts() {
  for (char* p : prefixed_texts()) std::free(p);
  prefixed_texts().clear();
}

void fb_mqtt_count(uint8_t code) {
  for (fb_pool* p : pools) fb_pool_count(p, code);
}
void fb_mqtt_alloc(uint8_t code, uint16_t* i, uint16_t* w, uint16_t* p) {
  for (fb_pool* pool : pools)
    if (pool->type_code == code) fb_pool_alloc(pool, code, i, w, p);
}

bool read_item_head(mqtt_item* it, rec_reader& r, uint8_t role, void* handler) {
  const char* topic = nullptr;
  if (!r.text(&topic)) return false;
  it->topic = topic;
  it->role = role;
  it->handler = handler;
  it->flag = 0;
  return true;
}

fb_instance* fb_mqtt_create(const uint8_t* record, uint16_t length) {
  if (!record || length < 6) return nullptr;
  rec_reader r{record, length};
  switch (record[0]) {
    case fb_mqtt_group_code: {
      auto* g = fb_pool_take<mqtt_group>(&group_pool, record, length, 0);
      if (!g) return nullptr;
      bool ok = r.text(&g->address) && r.u16(&g->port) && r.text(&g->client_id) && r.text(&g->username) &&
                r.text(&g->password) && r.u16(&g->keep_alive) && r.u16(&g->command_timeout) &&
                r.u8(&g->tls_method) && r.u16(&g->cert_length) && r.bytes(&g->cert, g->cert_length) &&
                r.text(&g->will_topic) && r.text(&g->will_message) && r.text(&g->prefix);
      if (!ok) return nullptr;
      if (g->cert_length == 0) g->cert = nullptr;
      g->connection = nullptr;
      g->publish_all = fb_mqtt_group_publish_all;
      g->deliver = fb_mqtt_group_deliver;
      g->on_connect = fb_mqtt_group_on_connect;
      g->on_disconnect = fb_mqtt_group_on_disconnect;
      g->send = nullptr;
      g->debug = 0;
      g->prefixed = 0;
      return &g->hdr;
    }
    case fb_mqtt_pub_value_code: {
      auto* p = fb_pool_take<pub_value_inst>(&pub_value_pool, record, length, 0);
      if (!p || !read_item_head(&p->item, r, 0, reinterpret_cast<void*>(fb_mqtt_pub_send)) ||
          !r.u8(&p->format))
        return nullptr;
      p->value = value_make_bool(false, 0);
      return &p->item.hdr;
    }
    case fb_mqtt_sub_value_code: {
      auto* s = fb_pool_take<sub_value_inst>(&sub_value_pool, record, length, 0);
      if (!s || !read_item_head(&s->item, r, 1, reinterpret_cast<void*>(fb_mqtt_sub_receive)) ||
          !r.u8(&s->type) || !r.u16(&s->timeout) || !r.u8(&s->store))
        return nullptr;
      if (!fb_add_state_word(&s->item.hdr, 2)) return nullptr;
      return &s->item.hdr;
    }
    case fb_mqtt_pub_text_code: {
      auto* t = fb_pool_take<pub_text_inst>(&pub_text_pool, record, length, 0);
      if (!t || !read_item_head(&t->item, r, 0, reinterpret_cast<void*>(fb_mqtt_pub_send)) ||
          !r.text(&t->text1) || !r.text(&t->text2))
        return nullptr;
      if (!fb_add_state_word(&t->item.hdr, 2)) return nullptr;
      return &t->item.hdr;
    }
    default: return nullptr;
  }
}

bool fb_mqtt_pin_filter(fb_instance* inst, uint8_t out) {
  return inst && inst->desc && (inst->desc->type_code & 0xFF) == fb_mqtt_group_code && out == 1;
}

mqtt_group* group_of(mqtt_item* item) {
  fb_instance* g = fb_mqtt_item_group(item);
  if (!g || !g->desc || (g->desc->type_code & 0xFF) != fb_mqtt_group_code) return nullptr;
  return reinterpret_cast<mqtt_group*>(g);
}

fb_link* input(fb_instance* inst, uint8_t n) {
  fb_iter it;
  fb_find_in_link(&it, inst, n);
  return static_cast<fb_link*>(it.ptr);
}

void group_exec(mqtt_group* g) {
  fb_instance* inst = &g->hdr;
  fb_source src = fb_find_source(inst, 2, 1);
  value_cell work = value_make_bool(false, 0);
  bool changed = fb_read_source(src, &work);
  if (fb_first_run(inst) || changed) g->debug = fb_source_present(src) && work.value ? 1 : 0;
  uint32_t st = ((fb_type_flags(inst) & flag_connected) ? 1u : 0u) | (g->debug ? 2u : 0u);
  fb_write_uint(inst, 2, st, 0);
}

void pub_value_exec(pub_value_inst* p) {
  fb_instance* inst = &p->item.hdr;
  fb_link* l = input(inst, 2);
  if (!l) return;
  bool first = fb_first_run(inst);
  bool changed = fb_link_take_changed(l);
  if (first || changed) {
    p->value = fb_link_seen(l);
    if (p->format == 2 || p->format == 3) {
      time_now_us(&p->stamp);
      uint8_t f = fb_type_flags(inst);
      fb_set_type_flags(inst, time_is_set(p->stamp.seconds) ? (f & ~flag_connected) : (f | flag_connected));
    }
    p->item.flag = 1;
  } else if ((p->format == 2 || p->format == 3) && (fb_type_flags(inst) & flag_connected)) {
    time_now_us(&p->stamp);
    if (time_is_set(p->stamp.seconds)) {
      fb_set_type_flags(inst, fb_type_flags(inst) & ~flag_connected);
      p->item.flag = 1;
    }
  }
  if (p->item.flag && fb_mqtt_pub_send(&p->item) == 0) p->item.flag = 0;
}

void pub_text_exec(pub_text_inst* t) {
  fb_instance* inst = &t->item.hdr;
  fb_link* l = input(inst, 2);
  if (!l) return;
  bool first = fb_first_run(inst);
  if (fb_link_take_changed(l) || first) {
    value_cell b = value_make_bool(false, 0);
    value_cell seen = fb_link_seen(l);
    value_convert(&seen, &b);
    uint32_t v = b.value ? 1 : 0;
    if (v != fb_word_value(inst, 2)) {
      fb_set_word_value(inst, 2, v);
      t->item.flag = 1;
    }
  }
  if (t->item.flag && fb_mqtt_pub_send(&t->item) == 0) t->item.flag = 0;
}

fb_param* param1(fb_instance* inst) {
  fb_iter it;
  fb_find_param(&it, inst, 1);
  return static_cast<fb_param*>(it.ptr);
}

void sub_value_exec(sub_value_inst* s, uint32_t now) {
  fb_instance* inst = &s->item.hdr;
  fb_param* p = param1(inst);
  value_cell out{};
  out.type = s->type;
  if (fb_first_run(inst)) {
    if (p && s->timeout == 0) {
      stored_value sv = fb_param_value(p);
      value_load(&sv, &out);
      fb_write_output(inst, 1, &out);
    }
    return;
  }
  uint8_t f = fb_type_flags(inst);
  if (s->item.flag.load()) {
    value_cell rx = s->received;
    value_convert(&rx, &out);
    if (p && s->timeout == 0 && s->store && out.quality == 0) {
      stored_value cur = fb_param_value(p);
      stored_value nv{out.type, out.value};
      // Only a changed value is written back: each write makes the project be saved.
      if (cur.type != nv.type || cur.value != nv.value) fb_write_param(p, &nv);
      fb_param_take_changed(p);
    }
    if (s->timeout) {
      fb_set_type_flags(inst, f | flag_connected);
      fb_set_word_value(inst, 2, now);
    }
    s->item.flag = 0;
    fb_write_output(inst, 1, &out);
  } else if (p && fb_param_take_changed(p)) {
    stored_value sv = fb_param_value(p);
    value_load(&sv, &out);
    if (s->timeout) {
      fb_set_type_flags(inst, f | flag_connected);
      fb_set_word_value(inst, 2, now);
    }
    fb_write_output(inst, 1, &out);
  } else if ((f & flag_connected) && clock_elapsed(now, fb_word_value(inst, 2)) >= s->timeout) {
    fb_set_type_flags(inst, f & ~flag_connected);
    out.value = 0;
    out.quality = 0;
    fb_write_output(inst, 1, &out);
  }
}

void fb_mqtt_exec(fb_instance* inst, uint32_t now) {
  switch (inst->desc->type_code & 0xFF) {
    case fb_mqtt_group_code: group_exec(reinterpret_cast<mqtt_group*>(inst)); break;
    case fb_mqtt_pub_value_code: pub_value_exec(reinterpret_cast<pub_value_inst*>(inst)); break;
    case fb_mqtt_sub_value_code: sub_value_exec(reinterpret_cast<sub_value_inst*>(inst), now); break;
    case fb_mqtt_pub_text_code: pub_text_exec(reinterpret_cast<pub_text_inst*>(inst)); break;
    default: break;
  }
}

const fb_type_desc descs[] = {
    {fb_mqtt_sub_value_code, fb_mqtt_exec, fb_mqtt_create, fb_mqtt_count, fb_mqtt_alloc, nullptr, nullptr, 0},
    {fb_mqtt_pub_value_code, fb_mqtt_exec, fb_mqtt_create, fb_mqtt_count, fb_mqtt_alloc, nullptr, nullptr, 0},
    {fb_mqtt_group_code, fb_mqtt_exec, fb_mqtt_create, fb_mqtt_count, fb_mqtt_alloc, nullptr,
     fb_mqtt_pin_filter, 0},
    {fb_mqtt_pub_text_code, fb_mqtt_exec, fb_mqtt_create, fb_mqtt_count, fb_mqtt_alloc, nullptr, nullptr, 0},
};

bool is_number_text(const char* s) {
  // -?digits(.digits)?([eE][+-]?digits)?
  const char* p = s;
  if (*p == '-') ++p;
  if (!(*p >= '0' && *p <= '9')) return false;
  while (*p >= '0' && *p <= '9') ++p;
  if (*p == '.') {
    ++p;
    if (!(*p >= '0' && *p <= '9')) return false;
    while (*p >= '0' && *p <= '9') ++p;
  }
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '+' || *p == '-') ++p;
    if (!(*p >= '0' && *p <= '9')) return false;
    while (*p >= '0' && *p <= '9') ++p;
  }
  return *p == 0;
}

}  // namespace

void fb_mqtt_register() {
  for (const fb_type_desc& d : descs) fb_register_type(&d);
  fb_add_reset_hook(release_texts);
}

void fb_mqtt_json_number(const value_cell* c, char* out, uint32_t size) {
  char buf[value_text_size(3) + 8];
  value_to_text(c, buf, 3);
  std::snprintf(out, size, "%s", is_number_text(buf) ? buf : "null");
}

uint8_t fb_mqtt_pub_send(mqtt_item* item) {
  mqtt_group* g = group_of(item);
  if (!g) return 1;
  mqtt_send_fn send = g->send.load();
  if (!send) return 1;
  uint8_t code = item->hdr.desc->type_code & 0xFF;
  std::string text;
  if (code == fb_mqtt_pub_value_code) {
    auto* p = reinterpret_cast<pub_value_inst*>(item);
    char v[value_text_size(3) + 8], q[16], d[date_text_size];
    switch (p->format) {
      case 0:
        value_to_text(&p->value, v, 3);
        text = v;
        break;
      case 1:
        std::snprintf(q, sizeof q, "%d", p->value.quality);
        text = q;
        break;
      case 2: text = local_date_text_ms(&p->stamp, d); break;
      case 3: {
        fb_mqtt_json_number(&p->value, v, sizeof v);
        std::snprintf(q, sizeof q, "%d", p->value.quality);
        utc_date_text_ms(&p->stamp, d);
        char buf[160];
        std::snprintf(buf, sizeof buf, "{\"value\": %s, \"quality\": %s, \"timestamp\": \"%s\"}", v, q, d);
        text = buf;
        break;
      }
      default: return 1;
    }
  } else if (code == fb_mqtt_pub_text_code) {
    auto* t = reinterpret_cast<pub_text_inst*>(item);
    text = fb_word_value(&item->hdr, 2) ? t->text2 : t->text1;
    if (text.empty()) return 0;
  } else {
    return 1;
  }
  return send(g, item->topic, text.c_str()) == 0 ? 0 : 1;
}

void fb_mqtt_sub_receive(mqtt_item* item, const char* text) {
  if (!item || !text || (item->hdr.desc->type_code & 0xFF) != fb_mqtt_sub_value_code) return;
  auto* s = reinterpret_cast<sub_value_inst*>(item);
  char* end = nullptr;
  value_cell c{};
  c.type = s->type;
  uint16_t q = 0;
  errno = 0;
  switch (s->type) {
    case vt_bool: {
      unsigned long long v = std::strtoull(text, &end, 10);
      c.value = v != 0 ? 1 : 0;
      break;
    }
    case vt_float: {
      float f = std::strtof(text, &end);
      std::memcpy(&c.value, &f, 4);
      break;
    }
    case vt_int: {
      long long v = std::strtoll(text, &end, 10);
      // Clamped to 32 bits (long has 64 here): an overflow is out of range, not wrapped.
      if (v > INT32_MAX) {
        v = INT32_MAX;
        q |= q_out_of_range;
      } else if (v < INT32_MIN) {
        v = INT32_MIN;
        q |= q_out_of_range;
      }
      c.value = static_cast<uint32_t>(static_cast<int32_t>(v));
      break;
    }
    case vt_uint: {
      const char* p = text;
      while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
      unsigned long long v = std::strtoull(text, &end, 10);
      if (*p == '-' && v != 0) {
        v = 0;
        q |= q_out_of_range;
      } else if (v > UINT32_MAX) {
        v = UINT32_MAX;
        q |= q_out_of_range;
      }
      c.value = static_cast<uint32_t>(v);
      break;
    }
    default: return;
  }
  if (end && *end != 0) q |= q_out_of_range;
  c.quality = q;
  s->received = c;
  item->flag = 1;
}

void fb_mqtt_group_publish_all(mqtt_group* g, uint8_t task) {
  if (!g) return;
  for (fb_iter it = fb_out_links_begin(&g->hdr); !fb_out_links_end(&it); it = fb_out_links_next(&it)) {
    fb_link* l = fb_iter_link(it);
    if (l->cfg.src_out != 1) continue;
    mqtt_item* item = fb_mqtt_as_item(l->dest);
    if (!item || item->role != 0 || !item->handler) continue;
    if (task != exsys_all_tasks && item->hdr.task != task) continue;
    auto h = reinterpret_cast<mqtt_pub_handler>(item->handler);
    item->flag = h(item) != 0 ? 1 : 0;
  }
}

void fb_mqtt_group_deliver(mqtt_item* item, const char* text) {
  if (!item || item->role != 1 || !item->handler) return;
  reinterpret_cast<mqtt_sub_handler>(item->handler)(item, text);
}

void fb_mqtt_group_on_connect(mqtt_group* g, mqtt_send_fn send, mqtt_subscribe_fn subscribe) {
  if (!g) return;
  g->send = send;
  fb_set_type_flags(&g->hdr, fb_type_flags(&g->hdr) | flag_connected);
  if (!subscribe) return;
  for (fb_iter it = fb_out_links_begin(&g->hdr); !fb_out_links_end(&it); it = fb_out_links_next(&it)) {
    fb_link* l = fb_iter_link(it);
    if (l->cfg.src_out != 1) continue;
    mqtt_item* item = fb_mqtt_as_item(l->dest);
    if (item && item->role == 1) subscribe(g, item->topic);
  }
}

void fb_mqtt_group_on_disconnect(mqtt_group* g) {
  if (!g) return;
  fb_set_type_flags(&g->hdr, fb_type_flags(&g->hdr) & ~flag_connected);
  g->send = nullptr;
}

uint16_t fb_mqtt_group_count() { return group_pool.next; }

mqtt_group* fb_mqtt_group_get(uint16_t index) {
  if (index >= group_pool.next || !group_pool.records) return nullptr;
  auto* g = reinterpret_cast<mqtt_group*>(static_cast<uint8_t*>(group_pool.records) +
                                          static_cast<size_t>(index) * group_pool.record_size);
  if (!g->prefixed && g->prefix && *g->prefix) {
    for (fb_iter it = fb_out_links_begin(&g->hdr); !fb_out_links_end(&it); it = fb_out_links_next(&it)) {
      fb_link* l = fb_iter_link(it);
      if (l->cfg.src_out != 1) continue;
      mqtt_item* item = fb_mqtt_as_item(l->dest);
      const char* old = item ? item->topic.load() : nullptr;
      if (!old || !*old) continue;
      // A block linked twice to its group gets the prefix once.
      bool again = false;
      for (char* p : prefixed_texts())
        if (p == old) again = true;
      if (again) continue;
      size_t n = std::strlen(g->prefix) + std::strlen(old) + 1;
      char* t = static_cast<char*>(std::malloc(n));
      if (!t) continue;
      std::snprintf(t, n, "%s%s", g->prefix, old);
      prefixed_texts().push_back(t);
      item->topic = t;
    }
  }
  g->prefixed = 1;
  return g;
}

mqtt_item* fb_mqtt_find_subscriber(const char* topic) {
  if (!topic) return nullptr;
  for (uint16_t i = 0; i < group_pool.next; ++i) {
    auto* g = reinterpret_cast<mqtt_group*>(static_cast<uint8_t*>(group_pool.records) +
                                            static_cast<size_t>(i) * group_pool.record_size);
    for (fb_iter it = fb_out_links_begin(&g->hdr); !fb_out_links_end(&it); it = fb_out_links_next(&it)) {
      fb_link* l = fb_iter_link(it);
      if (l->cfg.src_out != 1) continue;
      mqtt_item* item = fb_mqtt_as_item(l->dest);
      if (item && item->role == 1 && item->topic.load() && std::strcmp(item->topic.load(), topic) == 0)
        return item;
    }
  }
  return nullptr;
}

fb_instance* fb_mqtt_item_group(mqtt_item* item) {
  if (!item) return nullptr;
  fb_link* l = input(&item->hdr, 1);
  return l ? l->source : nullptr;
}

mqtt_item* fb_mqtt_as_item(fb_instance* inst) {
  if (!inst || !inst->desc) return nullptr;
  switch (inst->desc->type_code & 0xFF) {
    case fb_mqtt_pub_value_code:
    case fb_mqtt_sub_value_code:
    case fb_mqtt_pub_text_code:
    case fb_mqtt_pub_doc_code:
    case fb_mqtt_sub_doc_code: return reinterpret_cast<mqtt_item*>(inst);
    default: return nullptr;
  }
}

// ---- start-up sizing ----------------------------------------------------------------------------

namespace {

void mqtt_sizing_sock(uint32_t* tcp, uint32_t*) {
  for (fb_iter it = fb_instances_begin(); !fb_instances_end(&it); it = fb_instances_next(&it)) {
    const fb_instance* inst = fb_iter_instance(it);
    if (inst != nullptr && inst->desc != nullptr && fb_type_code(inst) == fb_mqtt_group_code) ++*tcp;
  }
}

uint32_t mqtt_sizing_exsys(uint8_t task) {
  uint32_t n = 0;
  for (fb_iter it = fb_instances_begin(); !fb_instances_end(&it); it = fb_instances_next(&it)) {
    const fb_instance* inst = fb_iter_instance(it);
    if (inst == nullptr || inst->desc == nullptr || inst->task != task) continue;
    const uint8_t code = fb_type_code(inst);
    if (code == fb_mqtt_sub_value_code || code == fb_mqtt_pub_value_code) ++n;
  }
  return n;
}

}  // namespace

const sizing_needs mqtt_sizing = {mqtt_sizing_sock, mqtt_sizing_exsys};
