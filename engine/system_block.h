// System block (type 0x64): the one block every project has. Its record carries the log
// destination and time bias that start-up reads (fb_system_config); its instance sets the log
// level, runs the confirm / revert / restart commands, counts down the trial of a new project
// and outputs status values, all through the host's system_services.
// Threads: create on the start-up thread; exec in the ExSys task that owns the block.
// Locks: none of its own; the services take theirs. trial_seconds_left is atomic.
#pragma once

#include <atomic>
#include <cstdint>

struct fb_instance;

constexpr uint8_t fb_system_code = 0x64;

// Ten host services, any of which may be NULL.
struct system_services {
  void (*set_log_level)(uint8_t level);
  uint8_t (*get_log_level)();
  uint32_t (*free_memory_kb)();
  void (*storage_flags)(uint32_t* flags);
  void (*confirm)();
  void (*revert)();
  void (*other_command)();
  void (*restart)();
  uint32_t (*cpu_load)();
  uint32_t (*uptime)();
};

struct config_info {
  const char* debug_address;  // zero-terminated; the shared empty text when absent
  uint16_t debug_port;
  uint16_t time_bias;
};

// Storage flags read by the block.
constexpr uint32_t fb_system_primary_active = 0x1;
constexpr uint32_t fb_system_secondary_active = 0x2;
constexpr uint32_t fb_system_trial_primary = 0x4;
constexpr uint32_t fb_system_trial_secondary = 0x8;
constexpr uint32_t fb_system_new_project = 0x10;

constexpr int32_t fb_system_trial_ms = 180000;

// Remaining trial seconds, written by every run of the block, read by the tuning status.
extern std::atomic<uint16_t> trial_seconds_left;
// Set just before the block reverts a trial whose time ran out unconfirmed, so that the host
// can say why it restarts.
extern std::atomic<bool> trial_timed_out;

void fb_system_register();
void fb_system_count(uint8_t code);
void fb_system_alloc(uint8_t code, uint16_t* instances, uint16_t* state_words, uint16_t* params);
fb_instance* fb_system_create(const uint8_t* record, uint16_t record_length);
void fb_system_exec(fb_instance* inst, uint32_t now_ms);
// Installs the services (start-up, before the program is loaded). NULL clears them.
void fb_system_set_services(const system_services* services);
// The system block's settings, or NULL when the program has none.
const config_info* fb_system_config();
// The system block's instance, or NULL.
fb_instance* fb_system_instance();
