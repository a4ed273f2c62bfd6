// Engine-private glue between the instance, link and loader sources (not for other components).
#pragma once

#include <cstdint>

#include "engine/instance.h"

namespace engine_detail {

// The parameter capacity counted so far (records counted plus the alloc reports).
uint32_t param_capacity_counted();
void add_param_capacity(uint32_t n);
bool alloc_param_table(uint32_t capacity);
void reset_links();
void reset_pools();
void note_pool_failure();
bool take_pool_failure();
// Index of an instance in the table after the create pass (-1 when absent), O(1).
int32_t instance_index(const fb_instance* inst);
void build_instance_index();
void log_line(const char* text);
uint32_t clock_elapsed_ms(uint32_t now, uint32_t then);
const char* empty_text();

}  // namespace engine_detail
