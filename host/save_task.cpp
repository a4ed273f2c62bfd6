// The save task flash_sv_task (save_task.h): one round every 100 ms that either saves the
// running image once the config-dirty flag has been set for 3000 ms, or probes one of the
// foreign locks it was given for a dead-lock; its start, wake and stop.
#include "host/save_task.h"

#include <atomic>
#include <mutex>

#include "engine/link.h"
#include "host/startup.h"
#include "host/storage.h"
#include "platform/log.h"
#include "platform/sock.h"
#include "platform/thread.h"

namespace {

std::atomic<flash_lock_probe> sock_probe{sock_lock_probe};
std::atomic<flash_lock_probe> mqtt_probe{nullptr};
std::atomic<void (*)()> saver{flash_config_save};
thread_handle sv_thread = nullptr;

// Wakes the task before its round is over (a confirm to write, the stop). Created once, never
// closed: a task may wake it while the save task ends.
handle_cell wake_event = nullptr;
std::atomic<bool> wake_ready{false};
std::once_flag wake_once;

void wake_create() {
  std::call_once(wake_once, [] {
    if (event_create(&wake_event, 0)) wake_ready.store(true);
  });
}

bool stop_requested(uint32_t wait_ms) {
  if (wake_ready.load()) {
    event_wait(&wake_event, wait_ms);
    event_reset(&wake_event);  // before the round's work: a wake during it is kept for the next
    return sys_stop_event && event_poll(&sys_stop_event) != 0;
  }
  if (!sys_stop_event) {
    thread_sleep(wait_ms);
    return false;
  }
  return event_wait(&sys_stop_event, wait_ms) != 0;
}

void save_now() { saver.load()(); }

}  // namespace

void flash_sv_set_probes(flash_lock_probe s, flash_lock_probe m) {
  sock_probe = s;
  mqtt_probe = m;
}

void flash_sv_set_saver(void (*save)()) { saver = save ? save : flash_config_save; }

void flash_sv_task_wake() {
  if (wake_ready.load()) event_set(&wake_event);
}

uint32_t flash_sv_task(void*) {
  bool pending = false;
  uint32_t pending_epoch = 0;
  bool mqtt_turn = false;
  tick_timeout save_due{0, 0};
  tick_timeout probe{0, 0};
  tick_timeout flush_retry{0, 0};
  while (!stop_requested(flash_sv_round_ms)) {
    // A confirm or revert of the system block changed the state in memory only.
    if (timeout_left(&flush_retry) == 0 && flash_state_flush() != flash_ok)
      timeout_start(flash_sv_delay_ms, &flush_retry);
    // A download or revert took the running image away from the active copy.
    if (pending && flash_save_epoch() != pending_epoch) pending = false;
    if (flash_save_wanted()) {
      if (!pending) {
        pending = true;
        pending_epoch = flash_save_epoch();
        timeout_start(flash_sv_delay_ms, &save_due);
        continue;
      }
      if (timeout_left(&save_due) == 0) {
        save_now();
        pending = false;
        continue;
      }
    }
    timeout_start(flash_sv_round_ms, &probe);
    const flash_lock_probe p = mqtt_turn ? mqtt_probe.load() : sock_probe.load();
    mqtt_turn = !mqtt_turn;
    if (p) p(&probe);
  }
  flash_state_flush();
  // A change made since the last round is saved too, pending or not (the save itself decides
  // again, under the config lock, whether the image may be saved).
  if (flash_save_wanted()) save_now();
  return 0;
}

void flash_sv_task_start() {
  if (!sys_single_file.empty()) return;
  if (sv_thread) return;
  wake_create();
  sv_thread = thread_start("flash_sv_task", 256, thread_prio_lowest(), flash_sv_task, nullptr);
  if (!sv_thread && log_is_error()) log_printf("Error create Flash Save Task.\n");
}

void flash_sv_task_stop() {
  if (!sv_thread) return;
  flash_sv_task_wake();  // the stop event is set: the task ends without finishing its round
  thread_close(sv_thread);
  sv_thread = nullptr;
}
