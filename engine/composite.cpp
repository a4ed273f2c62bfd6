// Composite, terminal and cycle-time blocks (composite.h): a composite's exec passes its
// incoming values to its input terminals, runs its children in order and takes its outputs
// from the output terminals.
#include "engine/composite.h"

#include "engine/instance.h"
#include "engine/link.h"
#include "engine/module.h"
#include "engine/registry.h"
#include "engine/value.h"
#include "platform/time.h"

namespace {

// Four block types share one set of registry functions, which pick the pool, the struct and the
// exec by type code. A composite finds its subtree as a half-open range of table positions, copies
// its incoming links to the input terminals among its direct children, then runs those children in
// table order. An output terminal, run as one of them, writes straight into its parent's outputs,
// so table order decides whether it passes on a value of this run or of the one before. Positions
// of -1 mean that the subtree has not been found.
struct composite_inst {
  fb_composite_head head;  // header, type id, first child (set by fb_create_instance)
  // The subtree's table positions, found at the first run (the table never changes then).
  int32_t first_index;
  int32_t end_index;
};

// The header comes first so that an fb_instance pointer can be cast to this struct. The number is
// matched against the destination input of the composite's links, or names the parent output to
// write.
struct terminal_inst {
  fb_instance hdr;
  uint8_t number;
};

struct cycle_inst {
  fb_instance hdr;
};

fb_pool composites{fb_composite_code, sizeof(composite_inst), 1, 0};
fb_pool inputs{fb_composite_in_code, sizeof(terminal_inst), 1, 0};
fb_pool outputs{fb_composite_out_code, sizeof(terminal_inst), 1, 0};
fb_pool cycles{fb_cycle_time_code, sizeof(cycle_inst), 2, 0};

// Null for a foreign code turns the count and alloc calls into no-ops.
fb_pool* pool_of(uint8_t code) {
  switch (code) {
    case fb_composite_code: return &composites;
    case fb_composite_in_code: return &inputs;
    case fb_composite_out_code: return &outputs;
    case fb_cycle_time_code: return &cycles;
    default: return nullptr;
  }
}

uint16_t table_size() { return fb_get_instance_capacity()->created; }
fb_instance* table_at(uint16_t i) { return fb_get_instance_capacity()->entries[i]; }

fb_link* input_link(fb_instance* inst, uint8_t input) {
  fb_iter it{};
  return fb_iter_link(*fb_find_in_link(&it, inst, input));
}

// The four types share their functions; only the code differs.
constexpr fb_type_desc composite_type_desc(uint8_t code) {
  return {
      code, fb_composite_exec, fb_composite_create, fb_composite_count, fb_composite_alloc, nullptr, nullptr,
      0};
}
// The descriptors are registered by address, so they have static storage and outlive every use.
const fb_type_desc desc_composite = composite_type_desc(fb_composite_code);
const fb_type_desc desc_in = composite_type_desc(fb_composite_in_code);
const fb_type_desc desc_out = composite_type_desc(fb_composite_out_code);
const fb_type_desc desc_cycle = composite_type_desc(fb_cycle_time_code);

// The walk starts at the parent, so an instance does not descend from itself, while grandchildren
// at any depth do.
bool descends_from(const fb_instance* inst, const fb_instance* ancestor) {
  for (const fb_instance* p = inst->parent; p != nullptr; p = p->parent)
    if (p == ancestor) return true;
  return false;
}

// Finds the table positions of the composite's subtree: from its first child up to the first
// later instance that is not inside the composite.
void locate_subtree(composite_inst* c) {
  // Both stay -1 when there is no child or it is not in the table; exec_composite then searches
  // again at its next run.
  c->first_index = -1;
  c->end_index = -1;
  if (c->head.first_child == nullptr) return;
  const int32_t idx = fb_find_instance_index(c->head.first_child);
  if (idx < 0) return;
  const int32_t n = table_size();
  // The subtree has to be contiguous in the table. With the first child at 5, descendants up to 8
  // and a foreign instance at 9, the range is 5 to 9 with 9 excluded. An instance of this
  // composite placed after the foreign one would not be reached.
  int32_t end = idx;
  while (end < n && descends_from(table_at(static_cast<uint16_t>(end)), &c->head.hdr)) ++end;
  c->first_index = idx;
  c->end_index = end;
}

// Inputs are copied before any child runs, so the children work on the values of this run.
void exec_composite(composite_inst* c, uint32_t now) {
  if (c->end_index < 0) locate_subtree(c);
  if (c->first_index < 0) return;
  fb_instance* self = &c->head.hdr;
  // Inputs: every incoming link reaches the input terminal of its number, every run.
  for (fb_iter it = fb_in_links_begin(self); !fb_in_links_end(&it); it = fb_in_links_next(&it)) {
    fb_link* link = fb_iter_link(it);
    if (link == nullptr) continue;
    const uint8_t pin = link->cfg.dst_in;
    for (int32_t i = c->first_index; i < c->end_index; ++i) {
      fb_instance* child = table_at(static_cast<uint16_t>(i));
      // The range also holds terminals of nested composites; the parent test keeps their equal pin
      // numbers from matching here.
      if (child->parent != self || fb_type_code(child) != fb_composite_in_code) continue;
      if (reinterpret_cast<terminal_inst*>(child)->number != pin) continue;
      const value_cell seen = fb_link_seen(link);
      fb_write_output(child, 1, &seen);
      break;
    }
    // The mark is taken even when no terminal has this pin, although the copy above does not
    // depend on it.
    fb_link_take_changed(link);
  }
  // Children, in table order, without a due test; grandchildren run inside their composite.
  for (int32_t i = c->first_index; i < c->end_index; ++i) {
    fb_instance* child = table_at(static_cast<uint16_t>(i));
    // Running a grandchild here as well would execute it twice, once here and once in its own
    // composite.
    if (child->parent == self) fb_exec_instance(child, now);
  }
}

// Writes only when the link has changed; otherwise the parent's output keeps its previous value.
void exec_output_terminal(terminal_inst* t) {
  fb_instance* parent = t->hdr.parent;
  if (parent == nullptr) return;  // a terminal outside any composite has nowhere to write
  fb_link* link = input_link(&t->hdr, 1);
  if (link == nullptr || !fb_link_take_changed(link)) return;
  const value_cell seen = fb_link_seen(link);
  fb_write_output(parent, t->number, &seen);
}

// Word 2 holds the time of the previous run. With 1000 stored and now at 1020 the output is 20.0.
void exec_cycle_time(cycle_inst* c, uint32_t now) {
  fb_instance* inst = &c->hdr;
  fb_state_word* w2 = fb_get_state_word(inst, 2);
  if (w2 == nullptr) return;
  float ms;
  // The first run has no previous time to measure from, so it reports the period of the root
  // instance instead.
  if (fb_first_run(inst))
    ms = static_cast<float>(fb_root_period(inst));
  else
    ms = static_cast<float>(clock_elapsed(now, w2->value));
  // Must follow the subtraction above, which needs the old time.
  fb_set_state_word(w2, now);
  const value_cell out = value_make_float(ms, q_good);
  fb_write_output(inst, 1, &out);
}

}  // namespace

void fb_composite_register() {
  fb_register_type(&desc_composite);
  fb_register_type(&desc_in);
  fb_register_type(&desc_out);
  fb_register_type(&desc_cycle);
}

void fb_composite_count(uint8_t code) {
  if (fb_pool* p = pool_of(code)) fb_pool_count(p, code);
}

void fb_composite_alloc(uint8_t code, uint16_t* instances, uint16_t* state_words, uint16_t* params) {
  if (fb_pool* p = pool_of(code)) fb_pool_alloc(p, code, instances, state_words, params);
}

// Byte 0 of the record selects the pool and struct, and byte 6 becomes the composite's type id or
// the terminal's pin number. An unknown code or a failed take from the pool gives null.
fb_instance* fb_composite_create(const uint8_t* record, uint16_t record_length) {
  if (record == nullptr || record_length < 6) return nullptr;
  switch (record[0]) {
    case fb_composite_code: {
      auto* c = fb_pool_take<composite_inst>(&composites, record, record_length, 1);
      if (c == nullptr) return nullptr;
      c->head.type_id = record[6];
      c->head.first_child = nullptr;
      c->first_index = -1;
      // A negative end makes exec_composite look up the subtree at the first run, since no child
      // is linked yet.
      c->end_index = -1;
      return &c->head.hdr;
    }
    case fb_composite_in_code:
    case fb_composite_out_code: {
      fb_pool* p = record[0] == fb_composite_in_code ? &inputs : &outputs;
      auto* t = fb_pool_take<terminal_inst>(p, record, record_length, 1);
      if (t == nullptr) return nullptr;
      t->number = record[6];
      return &t->hdr;
    }
    case fb_cycle_time_code: {
      auto* c = fb_pool_take<cycle_inst>(&cycles, record, record_length, 0);
      if (c == nullptr) return nullptr;
      // Without word 2 exec_cycle_time returns early and writes no output.
      fb_add_state_word(&c->hdr, 2);
      return &c->hdr;
    }
    default: return nullptr;
  }
}

// The type code must be tested before the cast, because the structs differ behind their common
// header.
void fb_composite_exec(fb_instance* inst, uint32_t now_ms) {
  if (inst == nullptr) return;
  switch (fb_type_code(inst)) {
    case fb_composite_code: exec_composite(reinterpret_cast<composite_inst*>(inst), now_ms); break;
    case fb_composite_out_code: exec_output_terminal(reinterpret_cast<terminal_inst*>(inst)); break;
    case fb_cycle_time_code: exec_cycle_time(reinterpret_cast<cycle_inst*>(inst), now_ms); break;
    default: break;  // input terminals: their composite writes them
  }
}

// A cycle-time block takes the default branch, as it keeps no byte of its record.
uint8_t fb_composite_type_byte(const fb_instance* inst) {
  if (inst == nullptr) return 0;
  switch (fb_type_code(inst)) {
    case fb_composite_code: return reinterpret_cast<const composite_inst*>(inst)->head.type_id;
    case fb_composite_in_code:
    case fb_composite_out_code: return reinterpret_cast<const terminal_inst*>(inst)->number;
    default: return 0;
  }
}
