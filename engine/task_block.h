// Task-definition block (type 0x6f): one per ExSys task, giving its cycle (the block's period)
// and priority class. It computes nothing; start-up reads the instances after loading and
// starts one ExSys task per instance, in creation order (the first defines task 0).
// Threads: count/alloc/create/register on the start-up thread; the iteration is read-only
// afterwards and may be read from any thread. No locks.
#pragma once

#include <cstdint>

#include "engine/registry.h"

struct fb_instance;

constexpr uint8_t fb_task_code = 0x6f;

void fb_task_register();
void fb_task_count(uint8_t code);
void fb_task_alloc(uint8_t code, uint16_t* instances, uint16_t* state_words, uint16_t* params);
fb_instance* fb_task_create(const uint8_t* record, uint16_t record_length);
void fb_task_exec(fb_instance* inst, uint32_t now_ms);

// Iteration over the task-definition blocks in creation order.
fb_iter fb_tasks_begin();
bool fb_tasks_end(const fb_iter* it);
fb_iter fb_tasks_next(const fb_iter* it);
// The number of task-definition blocks (at most 255 are counted).
uint8_t fb_tasks_total();

// Priority class of a task-definition block (record byte 6) and the thread priority it gives:
// 1 high, 2 highest, any other normal.
uint8_t fb_task_priority_class(const fb_instance* inst);
int32_t (*fb_task_prio_fn(const fb_instance* inst))();
