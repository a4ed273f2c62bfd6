// The system block (system_block.h): its config record, its parameters and commands (log
// level, confirm, revert, restart), the trial countdown and its status outputs, all through the
// host's system_services.
#include "engine/system_block.h"

#include <cstring>

#include "engine/instance.h"
#include "engine/link.h"
#include "engine/module.h"
#include "engine/registry.h"
#include "engine/value.h"
#include "platform/time.h"

std::atomic<uint16_t> trial_seconds_left{0};
std::atomic<bool> trial_timed_out{false};

namespace {

// hdr must stay the first member: exec casts the fb_instance pointer straight back to this type.
struct fb_system_inst {
  fb_instance hdr;
  config_info cfg;
  uint32_t last_command;
};

// Word 1 bits of the type.
constexpr uint32_t bit_first_cycle = 0x2;
// Only a run with bit_first_cycle set starts the countdown. Confirm, expiry or flags without a
// trial clear the bit.
constexpr uint32_t bit_countdown = 0x100;
constexpr uint32_t bit_first_run = 0x200;

constexpr uint32_t cmd_confirm = 3;
constexpr uint32_t cmd_revert = 4;
constexpr uint32_t cmd_restart = 5;

// Reserves two state words and parameter 1 (the log level).
fb_pool system_pool{fb_system_code, sizeof(fb_system_inst), 2, 1};

system_services services{};

const fb_type_desc system_desc = {
    fb_system_code, fb_system_exec, fb_system_create, fb_system_count, fb_system_alloc, nullptr, nullptr, 0,
};

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// A non-zero next means that create has taken a record. As create refuses a second one, the start
// of the pool is the instance.
fb_system_inst* the_block() {
  if (system_pool.records == nullptr || system_pool.next == 0) return nullptr;
  return static_cast<fb_system_inst*>(system_pool.records);
}

fb_link* input_link(fb_instance* inst, uint8_t input) {
  fb_iter it{};
  return fb_iter_link(*fb_find_in_link(&it, inst, input));
}

fb_param* param_of(fb_instance* inst, uint8_t number) { return fb_param_of(inst, number); }

bool on_trial(uint32_t flags) { return (flags & (fb_system_trial_primary | fb_system_trial_secondary)) != 0; }

// Confirm and revert act only on a running trial with no newer project waiting for its start.
bool may_change_trial(uint32_t flags) { return on_trial(flags) && (flags & fb_system_new_project) == 0; }

// Without the service the flags read 0, which means no trial: confirm and revert do nothing and a
// running countdown stops.
uint32_t read_flags() {
  uint32_t flags = 0;
  if (services.storage_flags) services.storage_flags(&flags);
  return flags;
}

void write_uint(fb_instance* inst, uint8_t out, uint32_t value, uint16_t quality) {
  value_cell c{};
  c.type = vt_uint;
  c.quality = quality;
  c.value = value;
  fb_write_output(inst, out, &c);
}

// A missing service gives 0 with q_sensor_failure, so a reader can tell it from a measured 0.
void write_service(fb_instance* inst, uint8_t out, uint32_t (*fn)()) {
  if (fn != nullptr)
    write_uint(inst, out, fn(), q_good);
  else
    write_uint(inst, out, 0, q_sensor_failure);
}

}  // namespace

void fb_system_register() { fb_register_type(&system_desc); }

void fb_system_count(uint8_t code) {
  // However many system block records there are, one instance is made.
  if (code == fb_system_code && system_pool.count == 0) fb_pool_count(&system_pool, code);
}

void fb_system_alloc(uint8_t code, uint16_t* instances, uint16_t* state_words, uint16_t* params) {
  if (code != fb_system_code) return;
  fb_pool_alloc(&system_pool, code, instances, state_words, params);
  // Clears the seconds of an earlier program, which would otherwise stay visible until the new
  // block's first run.
  trial_seconds_left.store(0);
}

fb_instance* fb_system_create(const uint8_t* record, uint16_t record_length) {
  if (record == nullptr || record_length < 8 || record[0] != fb_system_code) return nullptr;
  if (system_pool.next != 0) return nullptr;  // a second system block record creates nothing
  uint16_t off = 6;
  const char* text = nullptr;
  // {u16 n, n text bytes, u16 debug port, u16 time bias}
  if (!fb_record_text(record, record_length, &off, &text)) return nullptr;
  if (static_cast<uint32_t>(off) + 4u > record_length) return nullptr;
  auto* s =
      fb_pool_take<fb_system_inst>(&system_pool, record, record_length, static_cast<uint16_t>(off + 4 - 6));
  if (s == nullptr) return nullptr;
  s->cfg.debug_address = text;
  s->cfg.debug_port = rd16(record + off);
  s->cfg.time_bias = rd16(record + off + 2);
  s->last_command = 0;
  fb_add_state_word(&s->hdr, 2);
  return &s->hdr;
}

// The table is copied, so the caller's struct may go away afterwards. NULL leaves ten null
// pointers, which every use in this block tests for.
void fb_system_set_services(const system_services* s) { services = s != nullptr ? *s : system_services{}; }

const config_info* fb_system_config() {
  fb_system_inst* s = the_block();
  return s != nullptr ? &s->cfg : nullptr;
}

fb_instance* fb_system_instance() {
  fb_system_inst* s = the_block();
  return s != nullptr ? &s->hdr : nullptr;
}

void fb_system_exec(fb_instance* inst, uint32_t now_ms) {
  auto* s = reinterpret_cast<fb_system_inst*>(inst);
  fb_state_word* w1 = fb_get_state_word(inst, 1);
  fb_state_word* w2 = fb_get_state_word(inst, 2);
  if (w1 == nullptr || w2 == nullptr) return;
  uint32_t word1 = w1->value;
  int32_t remaining = static_cast<int32_t>(w2->value);

  // 1. storage flags
  uint32_t flags = read_flags();

  // 2. log level: input 2, else parameter 1
  value_cell level{};
  level.type = vt_uint;
  bool level_changed = false;
  fb_link* level_link = input_link(inst, 2);
  if (level_link != nullptr) {
    // Taken before it is read: a level stored in between stays flagged for the next run.
    value_cell seen{};
    level_changed = fb_link_take_seen(level_link, &seen);
    value_convert(&seen, &level);
  } else if (fb_param* p = param_of(inst, 1)) {
    level_changed = fb_param_take_changed(p);
    const stored_value v = fb_param_value(p);
    value_load(&v, &level);
  }

  if (word1 & bit_first_cycle) {
    // 3. first run
    if (services.set_log_level) services.set_log_level(static_cast<uint8_t>(level.value & 0xFF));
    if (on_trial(flags)) {
      word1 |= bit_countdown;
      remaining = fb_system_trial_ms;
    }
    word1 |= bit_first_run;
  } else {
    // 4. later runs
    word1 &= ~bit_first_run;
    if (word1 & bit_countdown) {
      if (!on_trial(flags)) {
        word1 &= ~bit_countdown;
        remaining = 0;
      } else {
        // The nominal period counts; a block of period 0 counts the time since its last run.
        uint32_t step = fb_root_period(inst);
        if (step == 0) step = clock_elapsed(now_ms, inst->last_exec);
        remaining -= static_cast<int32_t>(step > 0x7FFFFFFF ? 0x7FFFFFFF : step);
        if (remaining <= 0) {
          remaining = 0;
          word1 &= ~bit_countdown;  // revert once; the restart follows
          trial_timed_out.store(true);
          if (services.revert) services.revert();
        }
      }
    }
    if (level_changed && services.set_log_level)
      services.set_log_level(static_cast<uint8_t>(level.value & 0xFF));
  }

  // 5. command
  if (fb_link* cmd = input_link(inst, 1)) {
    if (fb_link_take_changed(cmd)) {
      const value_cell seen = fb_link_seen(cmd);
      if (seen.quality == 0 && seen.value != s->last_command) {
        switch (seen.value) {
          case cmd_confirm:
            if (may_change_trial(flags)) {
              if (services.confirm) services.confirm();
              word1 &= ~bit_countdown;
              flags = read_flags();
              remaining = 0;
            }
            break;
          case cmd_revert:
            if (may_change_trial(flags) && services.revert) services.revert();
            break;
          case cmd_restart:
            if (services.restart) services.restart();
            break;
          default:
            if (services.other_command) services.other_command();
            break;
        }
        s->last_command = seen.value;
      }
    }
  }

  fb_set_state_word(w1, word1);
  fb_set_state_word(w2, static_cast<uint32_t>(remaining));

  // 6. status bits
  uint32_t status = 0;
  if (services.get_log_level) {
    switch (services.get_log_level()) {
      case 1: status |= 0x20; break;
      case 2: status |= 0x40; break;
      case 3: status |= 0x80; break;
      default: break;
    }
  }
  if (on_trial(flags)) {
    status |= 0x08;
    if (flags & fb_system_trial_primary) status |= 0x02;
    if (flags & fb_system_trial_secondary) status |= 0x04;
  } else {
    if (flags & fb_system_primary_active) status |= 0x02;
    if (flags & fb_system_secondary_active) status |= 0x04;
  }
  if (word1 & bit_first_run) status |= 0x10;
  write_uint(inst, 1, status, q_good);

  // 7-9. free memory, trial seconds, CPU load, uptime
  write_service(inst, 2, services.free_memory_kb);
  const uint32_t seconds =
      (word1 & bit_countdown) && remaining > 0 ? static_cast<uint32_t>(remaining) / 1000u : 0;
  write_uint(inst, 3, seconds, q_good);
  trial_seconds_left.store(static_cast<uint16_t>(seconds & 0xFFFF));
  write_service(inst, 4, services.cpu_load);
  write_service(inst, 5, services.uptime);
}
