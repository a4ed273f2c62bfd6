// Entry of the process: the one-shot requests, the folders, the command line, then the
// controller in the thread "run_task" while the main thread sleeps. Stop signals are blocked
// in every thread and taken by the signal thread, which runs the stop sequence.
#include "host/cmdline.h"
#include "host/service.h"
#include "host/startup.h"
#include "platform/process.h"
#include "platform/thread.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string sys_root_dir;
std::string sys_services_state;
// Written by main before it starts the signal thread, which reads it to choose the stop sequence;
// a later write would race with that read.
bool run_as_service = false;

uint32_t signal_thread(void*) {
  const int signo = process_wait_stop_signal();
  if (run_as_service)
    service_ctrl_handler(signo);
  else
    console_ctrl_handler(signo);
  return 0;
}

void print(FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// A refused command line: the usage text and what is wrong on the error stream, exit code 2
// (a service manager then sees a failure, not a clean end).
int refuse(const std::string& why) {
  print(stderr, cmd_usage_text());
  print(stderr, "Error in the command line: " + why + "\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);

  // 1. one-shot requests
  switch (cmd_one_shot(args)) {
    case cmd_action::start_command: process_run_shell(args[1]); return 0;
    case cmd_action::version: std::printf("Version: %s\n", version_string()); return 0;
    default: break;
  }

  // 2. the system folder: named now, made only for a service operation that needs it
  std::string sys_dir = process_env("MORVANECORE_SYSDIR");
  if (sys_dir.empty()) sys_dir = "/var/lib";
  sys_root_dir = sys_dir + "/mvcore";
  sys_services_state = sys_root_dir + "/services.state";

  // 3. the program's own folder is the working folder
  const std::string exe = process_exe_path();
  if (!exe.empty()) {
    const auto slash = exe.rfind('/');
    process_change_dir(slash == 0 ? "/" : exe.substr(0, slash));
  }

  // 4.-6. the options; reading them creates nothing
  bool default_folder_used = false;
  cmd_env env;
  env.is_dir = process_is_dir;
  env.is_readable_file = process_is_readable_file;
  env.service_manager_open = [] { return service_manager_can_open(sys_root_dir); };
  env.default_folder = [&default_folder_used](const std::string& name) {
    default_folder_used = true;
    return service_default_folder(sys_root_dir, name);
  };
  env.free_port = [] { return service_free_port(sys_root_dir); };
  const cmd_result r = cmd_parse(args, exe.empty() ? std::string(argv[0]) : exe, env);

  if (r.action == cmd_action::help) {
    print(stdout, cmd_usage_text());
    return 0;
  }
  if (r.action == cmd_action::usage) return refuse(r.error);
  if (r.action != cmd_action::console && r.action != cmd_action::service_run) {
    if (!service_manager_open(sys_root_dir)) {
      std::fprintf(stderr, "Error: the service records in %s cannot be made\n", sys_root_dir.c_str());
      return 1;
    }
    if (r.action == cmd_action::service_install && default_folder_used) {
      const std::string folder = service_default_folder(sys_root_dir, r.instance_name);
      if (!process_make_dir(folder)) {
        std::fprintf(stderr, "Error: the folder %s cannot be made: %s\n", folder.c_str(),
                     process_last_error().c_str());
        return 1;
      }
    }
    service_command(r, sys_root_dir, exe.empty() ? std::string(argv[0]) : exe, sys_services_state);
    return 0;
  }
  run_as_service = r.action == cmd_action::service_run;

  // 7. console run (8. or an installed instance)
  if (!r.project_dir.empty() && !process_change_dir(r.project_dir))
    return refuse("-f " + r.project_dir + ": the folder cannot be entered: " + process_last_error());
  sys_single_file = r.single_file;
  sys_tuning_mode = r.tuning_mode;
  tuning_port = r.tuning_port;
  sys_restart_argv = r.restart_argv;
  sys_test_hang_stop = process_env("MORVANE_TEST_HANG_STOP") == "1" ? 1 : 0;
  sys_test_restart_ms =
      static_cast<uint32_t>(std::strtoul(process_env("MORVANE_TEST_RESTART_MS").c_str(), nullptr, 10));
  sys_test_restart_caller_delay_ms = static_cast<uint32_t>(
      std::strtoul(process_env("MORVANE_TEST_RESTART_CALLER_DELAY_MS").c_str(), nullptr, 10));
  sys_test_stop_ms =
      static_cast<uint32_t>(std::strtoul(process_env("MORVANE_TEST_STOP_MS").c_str(), nullptr, 10));

  process_block_stop_signals();
  event_create(&sys_stop_event, 0);
  if (!thread_start_detached("signal_wait", 256, thread_prio_normal(), signal_thread, nullptr)) {
    std::fprintf(stderr, "cannot start the runtime threads\n");
    return 1;
  }
  if (run_as_service) return service_dispatch(r.service_name, sys_root_dir);
  if (!thread_start_detached("run_task", 512, thread_prio_normal(), run_task, nullptr)) {
    std::fprintf(stderr, "cannot start the runtime threads\n");
    return 1;
  }
  for (;;) thread_sleep(100);
}
