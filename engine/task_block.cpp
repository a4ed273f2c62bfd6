// The task-definition block (task_block.h): its pool, the iteration over its instances in
// creation order and the priority of each.
#include "engine/task_block.h"

#include "engine/instance.h"
#include "engine/module.h"
#include "platform/thread.h"

namespace {

struct fb_task_inst {
  fb_instance hdr;
  uint8_t prio_class;
};

fb_pool task_pool{fb_task_code, sizeof(fb_task_inst), 1, 0};

const fb_type_desc task_desc = {
    fb_task_code, fb_task_exec, fb_task_create, fb_task_count, fb_task_alloc, nullptr, nullptr, 0,
};

fb_task_inst* record_at(uint16_t i) { return static_cast<fb_task_inst*>(task_pool.records) + i; }

// Past the last created record, or before the pool has memory, the iterator gets a null ptr, which
// fb_tasks_end takes as the end.
fb_iter iter_at(uint16_t i) {
  if (task_pool.records == nullptr || i >= task_pool.next) return fb_iter{nullptr, 0};
  return fb_iter{&record_at(i)->hdr, i};
}

}  // namespace

void fb_task_register() { fb_register_type(&task_desc); }

void fb_task_count(uint8_t code) { fb_pool_count(&task_pool, code); }

void fb_task_alloc(uint8_t code, uint16_t* instances, uint16_t* state_words, uint16_t* params) {
  fb_pool_alloc(&task_pool, code, instances, state_words, params);
}

fb_instance* fb_task_create(const uint8_t* record, uint16_t record_length) {
  auto* t = fb_pool_take<fb_task_inst>(&task_pool, record, record_length, 1);
  if (t == nullptr) return nullptr;
  // The class is the first byte after the 6-byte head and is stored unchecked; unknown values
  // become normal priority later.
  t->prio_class = record[6];
  return &t->hdr;
}

void fb_task_exec(fb_instance*, uint32_t) {}

fb_iter fb_tasks_begin() { return iter_at(0); }

bool fb_tasks_end(const fb_iter* it) {
  return it == nullptr || it->ptr == nullptr || it->index >= task_pool.next;
}

fb_iter fb_tasks_next(const fb_iter* it) {
  if (it == nullptr) return fb_iter{nullptr, 0};
  return iter_at(static_cast<uint16_t>(it->index + 1));
}

// Saturates instead of wrapping: 300 blocks give 255, not 44.
uint8_t fb_tasks_total() { return task_pool.next > 0xFF ? 0xFF : static_cast<uint8_t>(task_pool.next); }

uint8_t fb_task_priority_class(const fb_instance* inst) {
  if (inst == nullptr) return 0;
  return reinterpret_cast<const fb_task_inst*>(inst)->prio_class;
}

int32_t (*fb_task_prio_fn(const fb_instance* inst))() {
  switch (fb_task_priority_class(inst)) {
    case 1: return thread_prio_high;
    case 2: return thread_prio_highest;
    default: return thread_prio_normal;
  }
}
