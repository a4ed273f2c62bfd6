// JSON document publisher and subscriber: a build root's document sent as a message after
// each rebuild, and each message received on a topic handed to a parse root.
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "engine/link.h"
#include "engine/module.h"
#include "engine/registry.h"
#include "mqtt/blocks.h"
#include "mqtt/record.h"

namespace {

struct pub_doc {
  mqtt_item item;
  uint32_t published;  // build number of the document last sent, 0 before the first
  bytebuf* text;       // the text of the last send, kept for the next one (NULL before)
};

// The publishers' text buffers, released with the program.
std::vector<std::unique_ptr<bytebuf, void (*)(bytebuf*)>>& text_buffers() {
  static std::vector<std::unique_ptr<bytebuf, void (*)(bytebuf*)>> v;
  return v;
}
std::mutex& text_buffers_mutex() {
  static std::mutex m;
  return m;
}
void release_text_buffers() {
  std::lock_guard<std::mutex> g(text_buffers_mutex());
  text_buffers().clear();
}
void free_text_buffer(bytebuf* b) {
  bytebuf_free(b);
  delete b;
}
// The publisher's buffer, made at its first send (NULL without memory). Only the publisher's
// task sends (its exec and the group's publish-all event both run there).
bytebuf* text_buffer(pub_doc* p) {
  if (p->text) return p->text;
  auto* b = new (std::nothrow) bytebuf{};
  if (!b) return nullptr;
  if (!bytebuf_init(b, 100) || !b->data) {
    bytebuf_free(b);
    delete b;
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> g(text_buffers_mutex());  // publishers of several tasks
    text_buffers().emplace_back(b, free_text_buffer);
  }
  p->text = b;
  return b;
}

fb_pool pub_pool{fb_mqtt_pub_doc_code, sizeof(pub_doc), 1, 0};
fb_pool sub_pool{fb_mqtt_sub_doc_code, sizeof(mqtt_item), 1, 0};

fb_instance* source(fb_instance* inst, uint8_t n) {
  fb_iter it;
  fb_find_in_link(&it, inst, n);
  auto* l = static_cast<fb_link*>(it.ptr);
  return l ? l->source : nullptr;
}

void fb_mqtt_doc_count(uint8_t code) {
  fb_pool_count(&pub_pool, code);
  fb_pool_count(&sub_pool, code);
}
void fb_mqtt_doc_alloc(uint8_t code, uint16_t* i, uint16_t* w, uint16_t* p) {
  if (code == fb_mqtt_pub_doc_code) fb_pool_alloc(&pub_pool, code, i, w, p);
  if (code == fb_mqtt_sub_doc_code) fb_pool_alloc(&sub_pool, code, i, w, p);
}

fb_instance* fb_mqtt_doc_create(const uint8_t* record, uint16_t length) {
  if (!record || length < 6) return nullptr;
  rec_reader r{record, length};
  if (record[0] == fb_mqtt_pub_doc_code) {
    auto* p = fb_pool_take<pub_doc>(&pub_pool, record, length, 0);
    const char* topic = nullptr;
    if (!p || !r.text(&topic)) return nullptr;
    p->item.topic = topic;
    p->item.role = 0;
    p->item.handler = reinterpret_cast<void*>(fb_mqtt_pub_doc_send);
    p->item.flag = 0;
    p->published = 0;
    p->text = nullptr;
    return &p->item.hdr;
  }
  if (record[0] == fb_mqtt_sub_doc_code) {
    auto* s = fb_pool_take<mqtt_item>(&sub_pool, record, length, 0);
    const char* topic = nullptr;
    if (!s || !r.text(&topic)) return nullptr;
    s->topic = topic;
    s->role = 1;
    s->handler = reinterpret_cast<void*>(fb_mqtt_sub_doc_receive);
    s->flag = 0;
    return &s->hdr;
  }
  return nullptr;
}

void fb_mqtt_doc_exec(fb_instance* inst, uint32_t) {
  if (fb_type_code(inst) != fb_mqtt_pub_doc_code) return;
  auto* p = reinterpret_cast<pub_doc*>(inst);
  if (fb_type_code(source(inst, 1)) != fb_mqtt_group_code) return;
  fb_instance* root = source(inst, 2);
  uint32_t t = 0;
  if (fb_type_code(root) != fb_json_build_doc_code || !json_doc_build_time(root, &t)) return;
  if (t == p->published) return;
  fb_mqtt_pub_doc_send(&p->item);
}

const fb_type_desc descs[] = {
    {fb_mqtt_pub_doc_code, fb_mqtt_doc_exec, fb_mqtt_doc_create, fb_mqtt_doc_count, fb_mqtt_doc_alloc,
     nullptr, nullptr, 0},
    {fb_mqtt_sub_doc_code, fb_mqtt_doc_exec, fb_mqtt_doc_create, fb_mqtt_doc_count, fb_mqtt_doc_alloc,
     nullptr, nullptr, 0},
};

}  // namespace

void fb_mqtt_doc_register() {
  for (const fb_type_desc& d : descs) fb_register_type(&d);
  fb_add_reset_hook(release_text_buffers);
}

uint8_t fb_mqtt_pub_doc_send(mqtt_item* item) {
  if (!item || fb_type_code(&item->hdr) != fb_mqtt_pub_doc_code) return 1;
  auto* p = reinterpret_cast<pub_doc*>(item);
  fb_instance* gi = source(&item->hdr, 1);
  fb_instance* root = source(&item->hdr, 2);
  if (fb_type_code(gi) != fb_mqtt_group_code || fb_type_code(root) != fb_json_build_doc_code) return 1;
  auto* g = reinterpret_cast<mqtt_group*>(gi);
  mqtt_send_fn send = g->send.load();
  if (!send) return 1;
  uint32_t t = 0;
  if (!json_doc_build_time(root, &t)) return 0;
  bytebuf* buf = text_buffer(p);
  if (!buf) return 0;
  if (json_doc_to_text(root, buf) && send(g, item->topic, reinterpret_cast<char*>(buf->data)) == 0)
    p->published = t;
  return 0;
}

void fb_mqtt_sub_doc_receive(mqtt_item* item, const char* text) {
  if (!item || fb_type_code(&item->hdr) != fb_mqtt_sub_doc_code) return;
  fb_instance* root = source(&item->hdr, 2);
  if (fb_type_code(root) == fb_json_parse_doc_code) json_doc_parse(root, text);
}
