// Start-up, stop and restart (startup.h): system_init loads and builds the program and starts
// the drivers, the tasks, the save task and the tuning port in that order; program_stop stops
// them in reverse under the stop watchdog; shutdown_task restarts the process in place. Here
// the lower floors are wired up: the system block's services, the engine's hooks, the drivers'
// sizing, the storage's and the socket layer's restart hooks.
#include "host/startup.h"

#include "engine/exsys.h"
#include "engine/instance.h"
#include "engine/loader.h"
#include "engine/registry.h"
#include "engine/system_block.h"
#include "host/save_task.h"
#include "host/tuning_port.h"
#include "mqtt/blocks.h"
#include "modbus/channel.h"
#include "platform/serial.h"
#include "opcua/startup.h"
#include "platform/log.h"
#include "host/storage.h"
#include "platform/process.h"
#include "platform/sock.h"
#include "platform/sysinfo.h"
#include "platform/thread.h"
#include "platform/time.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

uint8_t sys_tuning_mode = 0;
std::string sys_single_file;
std::vector<std::string> sys_restart_argv;
uint8_t* sys_image = nullptr;
uint32_t sys_image_size = 0;
uint16_t tuning_port = 12000;
std::atomic<uint8_t> sys_started{0};
uint8_t sys_test_hang_stop = 0;
uint32_t sys_test_restart_ms = 0;
uint32_t sys_test_restart_caller_delay_ms = 0;
uint32_t sys_test_stop_ms = 0;

namespace {

std::atomic<uint8_t> sys_restart_requested{0};
std::atomic<const char*> restart_why{nullptr};
std::atomic<bool> stop_begun{false};
std::atomic<bool> restart_begun{false};
std::atomic<bool> restart_spawned{false};
std::atomic<bool> stop_wanted{false};  // a service's stop control came during the restart
std::atomic<int64_t> uptime_base{-1};

uint32_t rd32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

void on_log_level() {}

void service_set_log_level(uint8_t level) { log_set_level(level); }
void service_confirm() { flash_config_confirm(); }
void service_revert() { flash_config_revert(); }
void service_restart() { shutdown_task_start("Restart asked by the project's system block.\n"); }
void listener_restart() { shutdown_task_start("Restart: a listening socket cannot be reopened.\n"); }

const system_services services = {
    service_set_log_level, log_get_level,   sys_free_memory, flash_state_get, service_confirm,
    service_revert,        sys_service_nop, service_restart, sys_cpu_load,    sys_uptime,
};

// The restart of a revert (by the tool, by the system block, or at the end of the trial time).
uint8_t restart_hook() {
  if (trial_timed_out.load())
    return shutdown_task_start(
        "Restart: the trial time ran out without a confirm; the previous project runs again.\n");
  return shutdown_task_start("Restart after a revert: the previous project runs again.\n");
}

void timer_stop_programm(void*) {
  if (sys_restart_requested.load()) process_restart();
  process_exit_now(255);
}

uint32_t shutdown_task(void*) {
  if (const char* why = restart_why.load()) log_printf("%s", why);
  log_printf("The stop mode of this process is running!\n");
  sys_restart_requested = 1;
  tuning_finish_requests();  // the answer to the request that asked for this restart
  program_stop(sys_test_stop_ms ? sys_test_stop_ms : 5000);
  flash_state_flush();  // a revert of the system block is in memory until here at the latest
  if (stop_wanted.load()) {
    log_printf("Stop asked during the restart: the program is not started again.\n");
    process_exit(0);
  }
  // Returns only when the program cannot be started again (or the watchdog does it).
  if (process_restart() < 0) process_exit(255);
  for (;;) thread_sleep(1000);
}

// The image of an area in a new buffer; nullptr when the area has no readable image.
uint8_t* read_area_image(uint16_t area, uint32_t* size) {
  *size = 0;
  flash_area_read(area, size, nullptr);
  if (*size == 0) return nullptr;
  uint8_t* image = new (std::nothrow) uint8_t[*size]();
  if (!image) return nullptr;
  if (flash_area_read(area, size, image) != 0) {
    delete[] image;
    return nullptr;
  }
  return image;
}

// Reads the project from the two copies; 1 with sys_image set, 0 on failure (logged).
int load_two_copies() {
  uint16_t area = flash_area_active;
  uint32_t size = 0;
  flash_area_read(area, &size, nullptr);
  if (size == 0) {
    log_printf("Corrupt flash active config.\r\n");
    area = flash_area_passive;
    flash_area_read(area, &size, nullptr);
    if (size == 0) {
      log_printf("Corrupt flash passive config.\r\n");
      return 0;
    }
    log_printf("Load passive config.\r\n");
  }
  uint8_t* image = new (std::nothrow) uint8_t[size]();
  if (!image) {
    log_printf("Error allocate memory buff size %d byte.\r\n", static_cast<int>(size));
    return 0;
  }
  if (flash_area_read(area, &size, image) != 0) {
    delete[] image;
    log_printf("Error read config file.\r\n");
    return 0;
  }
  sys_image = image;
  sys_image_size = size;
  return 1;
}

// Builds the program from sys_image and checks it against this runtime; 1 when it can run.
int build_program() {
  static bool engine_ready = false;
  if (!engine_ready) {
    fb_register_all_types();
    exsys_install_hooks();
    fb_system_set_services(&services);
    engine_ready = true;
  }
  if (fb_load_program(sys_image, sys_image_size) != 0) {
    log_printf("Error loading config.\r\n");
    if (const fb_image_fault* why = fb_load_refusal()) {
      char line[200];
      fb_image_fault_line(why, line, sizeof line);
      log_printf("%s", line);
    }
    return 0;
  }
  if (!sys_target_matches(sys_image, sys_image_size)) {
    log_printf("Project does not match target device.\n");
    return 0;
  }
  if (!fb_system_config()) {
    log_printf("Not find config info.\r\n");
    return 0;
  }
  return 1;
}

// The boot rule, then the project of the two copies built; 1 when it can run. A trial copy
// that cannot be read or built ends its trial as a revert would: the previous copy runs.
int boot_two_copies() {
  if (flash_state_load() != 0) {
    log_printf("Corrupt flash state config. Set active primary config.\r\n");
    flash_state_fresh();
  }
  flash_boot_apply();
  uint32_t flags = 0;
  flash_state_get(&flags);
  if (flags & (flash_trial_primary | flash_trial_secondary)) {
    sys_image = read_area_image(flash_area_active, &sys_image_size);
    if (sys_image && build_program()) {
      // The trial time as the system block starts it at its first run, for a tool that
      // asks before that run.
      trial_seconds_left.store(static_cast<uint16_t>(fb_system_trial_ms / 1000));
      return 1;
    }
    fb_reset_program();  // nothing may point into the refused image
    delete[] sys_image;
    sys_image = nullptr;
    sys_image_size = 0;
    log_printf("Trial config cannot be run. Return to the previous config.\r\n");
    flash_boot_revert();
  }
  return load_two_copies() && build_program();
}

// The start after the program is built; 1 when everything was started.
int start_program() {
  const config_info* cfg = fb_system_config();
  sysinfo_init();
  startup_register_sizing();
  sock_start(thread_prio_highest(), 32, sock_event_queue_size(), 0, 0);
  log_set_destination(cfg->debug_address, cfg->debug_port, on_log_level);
  log_open();
  time_init();
  if (sys_single_file.empty()) modbus_init();
  opcua_setup();
  exsys_task_def defs[exsys_max_tasks] = {};
  const uint8_t n = exsys_build_task_defs(defs);
  if (n > 0) exsys_start_tasks(n, defs);
  if (sys_single_file.empty()) {
    mqtt_groups_start();
    flash_sv_set_probes(sock_lock_probe, mqtt_lock_probe);  // the save task probes mutMQTTSock too
  }
  flash_sv_task_start();
  tuning_start(0);
  return 1;
}

}  // namespace

void startup_register_sizing() {
  sizing_register(&modbus_sizing);
  sizing_register(&mqtt_sizing);
}

// ------------------------------------------------------------------ start

uint32_t run_task(void*) {
  system_init();
  if (sys_test_restart_ms) {
    thread_sleep(sys_test_restart_ms);
    shutdown_task_start("Restart asked by the test hook.\n");
    shutdown_task_start("Restart asked by the test hook.\n");
  }
  return 0;
}

void system_init() {
  if (!sys_stop_event) event_create(&sys_stop_event, 0);
  log_init();
  serial_init();
  sock_init_once();
  flash_set_restart(restart_hook);
  sock_set_restart_hook(listener_restart);
  if (sys_single_file.empty()) {
    flash_remove_temporaries();
    // Downloads, confirms and parameter saves write here: say at once when they cannot.
    std::string reason;
    if (!process_dir_writable(".", &reason))
      log_printf("Error: the project folder %s is not writable: %s\n", process_current_dir().c_str(),
                 reason.c_str());
  }

  if (sys_tuning_mode) {
    log_printf("Tuning mode\n");
    tuning_mode_start(1);
    log_printf("System started...\r\n");
    return;
  }
  log_printf("Normal mode\n");
  flash_mutex_create();

  int ok;
  if (!sys_single_file.empty()) {
    uint32_t size = 0;
    sys_image = config_file_load(&size);
    sys_image_size = sys_image ? size : 0;
    ok = sys_image != nullptr;
    if (!ok) log_printf("Error read \"%s\" file.\n", sys_single_file.c_str());
    if (ok) ok = build_program();
  } else {
    ok = boot_two_copies();
  }
  if (ok) ok = start_program();

  if (!ok) {
    if (!sys_single_file.empty()) process_exit(255);
    log_printf("Change Normal mode to Tuning mode\n");
    tuning_mode_start(0);
    log_printf("System started...\r\n");
    return;
  }
  sys_started = 1;
  log_printf("System started...\r\n");
}

void tuning_mode_start(uint8_t create_config_mutex) {
  sysinfo_init();
  sock_start(thread_prio_highest(), 32, 64, 0, 0);
  if (create_config_mutex) flash_mutex_create();
  flash_state_fresh();
  tuning_start(1);
}

// ------------------------------------------------------------------ stop and restart

void program_stop(uint32_t ms) {
  if (stop_begun.exchange(true)) {
    // The first stop ends the process.
    for (;;) thread_sleep(1000);
  }
  event_set(&sys_stop_event);
  thread_sleep(100);
  os_timer_create("timer_stop_programm", ms + 3000, 0, nullptr, timer_stop_programm);

  const bool single = !sys_single_file.empty();
  if (sys_started) {
    exsys_stop_tasks();
    if (!single) mqtt_groups_stop();
    opcua_teardown();
    if (!single) modbus_done();
    log_close();
  }
  while (sys_test_hang_stop) thread_sleep(1000);
  sock_close_all();
  sock_stop();
  if (sys_started) {
    flash_sv_task_stop();
    time_done();
  }
  thread_sleep(ms);
}

bool sys_stop_instead_of_restart() {
  if (!restart_begun.load()) return false;
  stop_wanted = true;
  return true;
}

uint8_t sys_restart_by_tool() {
  uint32_t flags = 0;
  flash_state_get(&flags);
  if ((flags & flash_new_written) || flash_tuning_download_done())
    return shutdown_task_start("Restart asked by the development tool: the downloaded project runs.\n");
  return shutdown_task_start("Restart asked by the development tool.\n");
}

uint8_t shutdown_task_start(const char* why) {
  if (restart_begun.exchange(true)) return 0;
  restart_why.store(why);
  if (!thread_start_detached("shutdown_task", 512, thread_prio_normal(), shutdown_task, nullptr)) {
    restart_begun = false;
    return 10;
  }
  if (sys_test_restart_caller_delay_ms) thread_sleep(sys_test_restart_caller_delay_ms);
  return 0;
}

int process_restart() {
  if (restart_spawned.exchange(true)) return 0;
  // A project downloaded in tuning mode runs after the restart: the program is not told to
  // stay in tuning mode.
  std::vector<std::string> argv = sys_restart_argv;
  if (sys_tuning_mode && flash_tuning_download_done() && argv.size() > 1 && argv[1] == "-t")
    argv.erase(argv.begin() + 1);
  // In place: the process id, its parent and its control group stay, so a supervisor (a
  // service manager, a container runtime) keeps the runtime it started.
  process_exec(argv);
  log_printf("Error restart: %s cannot be started: %s\n", argv[0].c_str(), process_last_error().c_str());
  return -1;
}

void console_ctrl_handler(int) {
  // A restart under way stops the process itself and starts the new one; a stop signal
  // must not end the process in between.
  if (restart_begun.load()) {
    for (;;) thread_sleep(1000);
  }
  program_stop(100);
  process_exit(0);
}

// ------------------------------------------------------------------ services

uint32_t sys_uptime() {
  const int64_t now = perf_seconds();
  int64_t base = uptime_base.load();
  if (base < 0) {
    uptime_base.compare_exchange_strong(base, now);
    base = uptime_base.load();
  }
  return static_cast<uint32_t>(now - base);
}

uint32_t sys_cpu_load() { return cpu_load_percent(); }
uint32_t sys_free_memory() { return free_memory_kb(); }
void sys_service_nop() {}

uint8_t sys_program_info(uint32_t* length, uint8_t** info) {
  if (!sys_image || sys_image_size < 12) return 0;
  const uint32_t a = rd32(sys_image + 4);
  if (uint64_t(12) + a > sys_image_size) return 0;
  *length = a;
  *info = a ? sys_image + 12 : nullptr;
  return 0;
}

void sys_program_target(const uint8_t* image, uint32_t size, const uint8_t** text, uint32_t* text_len,
                        uint32_t* number) {
  *text = nullptr;
  *text_len = 0;
  *number = 0;
  if (!image || size < 12) return;
  const uint64_t a = rd32(image + 4);
  if (12 + a > size || a < 22) return;
  const uint8_t* info = image + 12;
  const uint32_t l = rd16(info + 20);
  if (a <= uint64_t(l) + 28) return;  // no target fields
  *number = rd32(info + 22 + l);
  const uint32_t t = rd16(info + 26 + l);
  if (t == 0 || uint64_t(28) + l + t > a) return;
  const uint8_t* s = info + 28 + l;
  const void* zero = std::memchr(s, 0, t);
  *text = s;
  *text_len = zero ? uint32_t(static_cast<const uint8_t*>(zero) - s) : t;
}

int sys_target_matches(const uint8_t* image, uint32_t size) {
  const uint8_t* text = nullptr;
  uint32_t len = 0, number = 0;
  sys_program_target(image, size, &text, &len, &number);
  if (image && size >= 12) {
    // A text length that runs past the info is a damaged project, not a missing target.
    const uint64_t a = rd32(image + 4);
    if (12 + a <= size && a >= 22) {
      const uint32_t l = rd16(image + 12 + 20);
      if (a > uint64_t(l) + 28) {
        const uint32_t t = rd16(image + 12 + 26 + l);
        if (uint64_t(28) + l + t > a) return 0;
      }
    }
  }
  const char* id = nullptr;
  uint32_t version = 0;
  uint16_t revision = 0;
  fb_get_target(&id, &version, &revision);
  if (!text || !id || number == 0 || version == 0) return 1;
  const size_t id_len = std::strlen(id);
  if (len != id_len || std::memcmp(text, id, id_len) != 0) return 0;
  return number == version ? 1 : 0;
}

uint32_t sys_version_numbers(uint32_t* minor, uint32_t* patch) {
  if (minor) *minor = 2;
  if (patch) *patch = 1;
  return 1;
}

const char* version_string() {
  static char text[32];
  uint32_t minor = 0, patch = 0;
  const uint32_t major = sys_version_numbers(&minor, &patch);
  std::snprintf(text, sizeof text, "%u.%u.%u", major, minor, patch);
  return text;
}
