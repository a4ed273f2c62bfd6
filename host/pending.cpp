#include "host/pending.h"

#include "host/storage.h"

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
