// Start-up, stop and restart of the runtime, and the small system services the system block
// calls. system_init runs once in the thread "run_task"; program_stop runs in the thread that
// asks for the stop (the signal thread or "shutdown_task") and at most once per process; the
// stop watchdog runs on its timer thread. The mode flags, the restart argument vector and the
// image are set before other threads start and are read-only afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

extern uint8_t sys_tuning_mode;
extern std::string sys_single_file;  // empty: two-copy mode
extern std::vector<std::string> sys_restart_argv;
extern uint8_t* sys_image;  // the running image, never freed
extern uint32_t sys_image_size;
extern uint16_t tuning_port;
extern std::atomic<uint8_t> sys_started;  // a complete start in normal mode
// Test-only: a stop step that never ends (to exercise the stop watchdog); set by main from
// the environment variable MORVANE_TEST_HANG_STOP.
extern uint8_t sys_test_hang_stop;
// Test-only: ask for a restart this many ms after the start (0: never), twice in a row, as
// two requesters would; set by main from MORVANE_TEST_RESTART_MS.
extern uint32_t sys_test_restart_ms;
// Test-only: the thread that asks for a restart is held this many ms after the stop thread
// has started, as a thread of a loaded machine may be before it answers the request; set by
// main from MORVANE_TEST_RESTART_CALLER_DELAY_MS.
extern uint32_t sys_test_restart_caller_delay_ms;
// Test-only: the time a restart's stop waits at its end (0: the 5000 ms it waits otherwise), so
// that tests can go through many restarts; set by main from MORVANE_TEST_STOP_MS.
extern uint32_t sys_test_stop_ms;

uint32_t run_task(void* ctx);
void system_init();
// Registers each driver module's needs for the start-up sizing (sock_event_queue_size,
// exsys_queue_length); done by the start before it sizes the queues.
void startup_register_sizing();
void tuning_mode_start(uint8_t create_config_mutex);
// The stop sequence. A second caller (a signal during a restart) waits here until the first
// one has ended the process.
void program_stop(uint32_t ms);
// 0 when the restart thread runs (or a restart is already under way), 10 when it cannot start.
// why: the line that says why the process restarts (logged by the restart that begins).
uint8_t shutdown_task_start(const char* why = nullptr);
// A stop control that comes while a restart is under way: the restart then ends the process
// (exit code 0) instead of running the program again. false when no restart is under way.
bool sys_stop_instead_of_restart();
// The restart that the development tool asks for (tuning command 8).
uint8_t sys_restart_by_tool();
// Runs sys_restart_argv again in this same process (exec), at most once per process: returns
// 0 when another caller does it, -1 (logged) when the program could not be started; never
// returns otherwise.
int process_restart();
// The stop signal handler of a console run: stop, then end the process with exit code 0.
void console_ctrl_handler(int signo);

// System services of the system block.
uint32_t sys_uptime();
uint32_t sys_cpu_load();
uint32_t sys_free_memory();
void sys_service_nop();

// The image's program_info (tuning command 27); sets nothing when no image is loaded.
uint8_t sys_program_info(uint32_t* length, uint8_t** info);
// The image's target: number and text (text_len bytes, no terminator needed) when the info
// holds target fields inside its bounds; both 0 otherwise.
void sys_program_target(const uint8_t* image, uint32_t size, const uint8_t** text, uint32_t* text_len,
                        uint32_t* number);
// 1 when the project may run on this runtime: target fields absent, or text and number equal.
int sys_target_matches(const uint8_t* image, uint32_t size);

uint32_t sys_version_numbers(uint32_t* minor, uint32_t* patch);
const char* version_string();
