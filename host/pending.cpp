#include "host/pending.h"

#include "host/storage.h"

void opcua_setup() {}
void opcua_teardown() {}

