#include "host/pending.h"

#include "host/storage.h"

void serial_init() {}
void modbus_init() {}
void modbus_done() {}
void opcua_setup() {}
void opcua_teardown() {}
void mqtt_groups_start() {}
void mqtt_groups_stop() {}

