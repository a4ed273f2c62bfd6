// Composite blocks (0x67) run a copy of a composite definition as child instances; input
// terminals (0x65) present a composite input inside, output terminals (0x66) pass a value
// inside to a composite output; the cycle-time block (0x79) outputs the time between its runs.
// One module serves the four types. Threads: create on the start-up thread; exec in the ExSys
// task of the top-level composite (children run inside their composite's exec). No locks.
#pragma once

#include <cstdint>

#include "engine/instance.h"  // fb_composite_code, fb_composite_head

constexpr uint8_t fb_composite_in_code = 0x65;
constexpr uint8_t fb_composite_out_code = 0x66;
constexpr uint8_t fb_cycle_time_code = 0x79;

void fb_composite_register();
void fb_composite_count(uint8_t code);
void fb_composite_alloc(uint8_t code, uint16_t* instances, uint16_t* state_words, uint16_t* params);
fb_instance* fb_composite_create(const uint8_t* record, uint16_t record_length);
void fb_composite_exec(fb_instance* inst, uint32_t now_ms);

// The type byte (composite type id, or the terminal's pin number); 0 for other instances.
uint8_t fb_composite_type_byte(const fb_instance* inst);
