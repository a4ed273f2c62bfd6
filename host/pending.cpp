#include "host/pending.h"

#include "host/storage.h"

void opcua_setup() {}
void opcua_teardown() {}
void mqtt_groups_start() {}
void mqtt_groups_stop() {}

