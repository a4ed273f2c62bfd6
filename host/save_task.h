// The save task "flash_sv_task": writes the running image into the active copy 3000 ms after
// it first sees the config-dirty flag set (one write for a burst of changes), never while a
// project is on trial, and once more at stop; in its other rounds it probes, in turn, the
// socket layer's mutexes and the MQTT client's mutex for dead-locks.
// Threads: its own (lowest priority); start and stop run on the start-up / stop thread; any
// thread may wake it for a round at once (flash_sv_task_wake).
// Locks: none of its own; the dirty flag and the save take cfg_mutex, a probe takes one
// foreign mutex at a time, for 100 ms at most.
#pragma once

#include <cstdint>

#include "platform/time.h"

constexpr uint32_t flash_sv_delay_ms = 3000;
constexpr uint32_t flash_sv_round_ms = 100;

void flash_sv_task_start();  // nothing in single-file mode
void flash_sv_task_stop();   // waits for the task's end (it saves what is pending first)
uint32_t flash_sv_task(void* ctx);

// A lock probe: 0 when the mutexes could be taken within the time left on t, else 1 (it
// logs the one that could not). The socket layer's probe is installed by default; the MQTT
// client installs its own when it is part of the program (until then that round probes nothing).
using flash_lock_probe = int (*)(tick_timeout* t);
void flash_sv_set_probes(flash_lock_probe sock_probe, flash_lock_probe mqtt_probe);
// Wakes the task for a round at once (a confirm of the system block whose state file is to be
// written). Never waits; any thread, ExSys tasks included.
void flash_sv_task_wake();
// What a save does (flash_config_save by default; tests count saves). NULL restores it.
void flash_sv_set_saver(void (*save)());
