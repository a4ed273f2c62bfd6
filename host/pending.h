// Stand-ins for entry points of components that are not in the tree yet, under the names and
// signatures those components provide. Each one is removed when its component lands. A
// stand-in never pretends to work: the engine parts answer "nothing there" (no system block,
// no task), so a start without them ends in tuning mode; the socket layer and the tuning port
// open nothing.
#pragma once

#include <cstdint>

// ---- ExSys tasks and the system block (engine) ----
constexpr uint8_t exsys_max_tasks = 10;
struct exsys_task_def {
    uint16_t queue_length;
    int32_t (*prio_fn)();
    uint16_t stack_size;
    uint32_t cycle;
    uint32_t cycle_80;
};
void exsys_install_hooks();
uint8_t exsys_build_task_defs(exsys_task_def* defs);
void exsys_start_tasks(uint8_t n, const exsys_task_def* defs);
void exsys_stop_tasks();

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
    const char* debug_address;
    uint16_t debug_port;
    uint16_t time_bias;
};
void fb_system_set_services(const system_services* services);
const config_info* fb_system_config();

// ---- socket layer (platform) ----
void sock_init_once();
int sock_start(int32_t priority, uint32_t rx_entries, uint32_t event_entries, uint32_t rx_idle_ms,
               uint32_t send_ms);
int sock_stop();
void sock_close_all();

// ---- drivers of later work: their entry points find nothing to start ----
void serial_init();
void modbus_init();
void modbus_done();
void opcua_setup();
void opcua_teardown();
void mqtt_groups_start();
void mqtt_groups_stop();

// ---- save task and tuning port ----
void flash_sv_task_start();
void flash_sv_task_stop();
void tuning_start(uint8_t lock);
