// Block instances, the engine's instance table, state-word pool and flexible block memory.
// Built once by the loader on the start-up thread before any ExSys task runs, read-only after
// that except for the fields the running task owns: last_exec and the state words of an
// instance are written only by the thread that runs it. flex_mem_alloc may be called from
// several ExSys tasks at once (its running total is atomic, its chunk list under its own lock).
#pragma once

#include <cstdint>

#include "engine/registry.h"
#include "platform/time.h"

struct fb_link;
struct fb_param;

struct fb_state_word {
  uint16_t index;  // from 1
  fb_instance* owner;
  uint32_t value;
};

// Bits of state word 1; bits 8 to 15 are the type's own flags, bits 2 to 7 are not used.
constexpr uint32_t fb_word1_enabled = 0x1;
constexpr uint32_t fb_word1_first_cycle = 0x2;

// The common header of every block instance; the type's own fields follow it in the module's
// instance record (struct my_inst { fb_instance hdr; ...type fields... }).
struct fb_instance {
  fb_instance* parent;       // the composite block that contains it, NULL at top level
  const fb_type_desc* desc;  // the first registered descriptor with the record's code
  uint8_t task;              // position of an fb_task block; a child takes its parent's
  uint16_t block_id;         // unique under one parent
  uint16_t period;           // ms between runs
  uint32_t last_exec;        // clock at the start of the last run, 0 before the first
  uint8_t out_count;
  fb_link* out_links;  // consecutive in the link table
  uint8_t in_count;
  fb_link** in_links;  // this instance's run in the incoming-link index
  uint8_t word_count;
  fb_state_word* words;  // consecutive in the word pool
  uint8_t param_count;
  fb_param* params;  // consecutive in the parameter table
};

// The block-type code of an instance (the low byte of its descriptor's code); 0 for none.
inline uint8_t fb_type_code(const fb_instance* inst) {
  return inst != nullptr && inst->desc != nullptr ? static_cast<uint8_t>(inst->desc->type_code & 0xFF) : 0;
}

// The instance record of a composite block (code 0x67) starts with this: fb_create_instance
// stores the first child created under it here.
struct fb_composite_head {
  fb_instance hdr;
  uint8_t type_id;  // byte 6 of its block record
  fb_instance* first_child;
};

constexpr uint8_t fb_composite_code = 0x67;

struct fb_instance_table {
  uint16_t capacity;
  fb_instance** entries;  // creation order; entries past `created` are NULL
  uint16_t created;
};

struct flex_chunk {
  fb_instance* owner;
  uint32_t size;
  uint8_t* data;  // size bytes, zero-filled, never moved or freed while the program runs
};

// The common head of a block record: {u8 type code, u8 task, u16 block id, u16 period}.
uint8_t fb_block_header_size();  // 6
// Fills desc, task, block_id, period; adds state word 1 with bits 0 and 1 set; returns 6.
uint8_t fb_init_instance(fb_instance* inst, const uint8_t* record);
// Adds state word n (at most word_count + 1). Returns false, adding nothing, when n skips a
// word or the pool has no free entry left.
bool fb_add_state_word(fb_instance* inst, uint8_t n);
// NULL when n > word_count
inline fb_state_word* fb_get_state_word(fb_instance* inst, uint8_t n) {
  if (inst == nullptr || n == 0 || n > inst->word_count || inst->words == nullptr) return nullptr;
  return &inst->words[n - 1];
}
void fb_set_state_word(fb_state_word* word, uint32_t value);

// Asks every registered create slot in registration order; appends the first instance made.
fb_instance* fb_create_instance(const uint8_t* record, uint16_t record_length, fb_instance* parent);
void fb_count_block(uint8_t type_code);
// Sizes and allocates the instance table, word pool and parameter table from the alloc slots:
// 0, or 0xFF when an allocation fails, a module's pool failed, or a count passes 65535.
uint8_t fb_alloc_tables();

fb_instance* fb_find_instance(uint16_t block_id, const fb_instance* parent);
int32_t fb_find_instance_index(const fb_instance* inst);  // -1 when absent
const fb_instance_table* fb_get_instance_capacity();
fb_iter fb_instances_begin();
bool fb_instances_end(const fb_iter* it);
fb_iter fb_instances_next(const fb_iter* it);
inline fb_instance* fb_iter_instance(const fb_iter& it) { return static_cast<fb_instance*>(it.ptr); }
// The first instance with block_id whose parent has parent_id; parent_id 0 matches any parent.
fb_iter* fb_find_instance_by_id(fb_iter* out, uint16_t block_id, uint16_t parent_id);

// True on a thread while it runs a block through fb_exec_instance (links count the stores made
// then apart from all others; see fb_link).
extern constinit thread_local bool fb_in_block_run;

// After a run: last_exec := now; the first-cycle bit of an enabled instance is cleared (the task
// passes call it with state word 1 from their run lists).
inline void fb_end_run(fb_instance* inst, uint32_t now, fb_state_word* w1) {
  inst->last_exec = now;
  constexpr uint32_t both = fb_word1_enabled | fb_word1_first_cycle;
  if (w1 == nullptr) return;
  const uint32_t v = w1->value;
  if ((v & both) == both) w1->value = v & ~fb_word1_first_cycle;
}
// Runs desc->exec(inst, now) with fb_in_block_run set, then fb_end_run. Inline with fb_is_due:
// a task pass calls both for every instance.
inline void fb_exec_instance(fb_instance* inst, uint32_t now) {
  if (inst->desc != nullptr && inst->desc->exec != nullptr) {
    const bool outer = fb_in_block_run;  // a composite runs its children inside its own run
    fb_in_block_run = true;
    inst->desc->exec(inst, now);
    fb_in_block_run = outer;
  }
  fb_end_run(inst, now, fb_get_state_word(inst, 1));
}
inline bool fb_is_due(uint32_t now, const fb_instance* inst) {
  const fb_state_word* w = fb_get_state_word(const_cast<fb_instance*>(inst), 1);
  if (w == nullptr || !(w->value & fb_word1_enabled)) return false;
  if (inst->period == 0) return true;
  return clock_elapsed(now, inst->last_exec) >= inst->period;
}
uint16_t fb_root_period(const fb_instance* inst);

// A new zero-filled chunk; logs "Error allocate flexable memory\n" and returns NULL on failure.
flex_chunk* flex_mem_alloc(fb_instance* owner, uint32_t size);
void flex_mem_touched(flex_chunk* chunk);
uint32_t flex_mem_total();

// Changes whenever instances are created, their links or parameters grouped, or the program
// reset: what a task keeps about the program (its run list) is rebuilt when this differs.
uint32_t fb_program_generation();

// Frees every table, module pool and chunk of the loaded program, so that a new image can be
// loaded in the same process (tests, fuzz targets). The runtime itself loads only once.
void fb_reset_program();
// Called by fb_reset_program, for module state kept outside a pool (see engine/module.h).
void fb_add_reset_hook(void (*hook)());
