#include "host/pending.h"

#include "host/storage.h"

void sock_init_once() {}
int sock_start(int32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 1; }
int sock_stop() { return 1; }
void sock_close_all() {}

void serial_init() {}
void modbus_init() {}
void modbus_done() {}
void opcua_setup() {}
void opcua_teardown() {}
void mqtt_groups_start() {}
void mqtt_groups_stop() {}

void flash_sv_task_start() {}
void flash_sv_task_stop() {}
void tuning_start(uint8_t lock) { tuning_lock = lock; }
