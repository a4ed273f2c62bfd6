// Stand-ins for entry points of components that are not in the tree yet, under the names and
// signatures those components provide. Each one is removed when its component lands. A
// stand-in never pretends to work: the engine parts answer "nothing there" (no system block,
// no task), so a start without them ends in tuning mode; the socket layer and the tuning port
// open nothing.
#pragma once

#include <cstdint>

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
