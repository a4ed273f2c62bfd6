// Start-up, stop and restart of the runtime, and the small system services the system block
// calls. system_init runs once in the thread "run_task"; program_stop runs in the thread that
// asks for the stop (signal thread or shutdown_task) and at most once per process.
// The mode flags and the image are set before other threads start and read-only afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern uint8_t sys_tuning_mode;
extern uint8_t sys_service_mode;
extern std::string sys_single_file;            // empty: two-copy mode
extern std::vector<std::string> sys_restart_argv;
extern uint8_t* sys_image;                     // the running image, never freed
extern uint32_t sys_image_size;
extern uint16_t tuning_port;

uint32_t sys_version_numbers(uint32_t* minor, uint32_t* patch);
const char* version_string();
