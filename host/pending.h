// Entry points of components that are not in the tree yet, under the names and signatures
// those components will provide; each one goes when its component lands. They start nothing:
// the drivers find no channel, connection or server to start, the save task does not run and
// the tuning port is not opened (the tuning lock is still set, so storage maps every area as
// in tuning mode).
#pragma once

#include <cstdint>

#include "mqtt/blocks.h"  // mqtt_groups_start, mqtt_groups_stop

// ---- drivers of later work: their entry points find nothing to start ----

// ---- save task and tuning port: landed ----
#include "host/save_task.h"
#include "host/tuning_port.h"
