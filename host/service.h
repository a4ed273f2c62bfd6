// Service control of the runtime: install, uninstall, start, stop and list the instances that
// run unattended, each a record in the system folder (<root>/.services/<name>/) holding its
// installed argument vector and its last reported state. Operations run in a short-lived
// process of their own (main thread only); an installed instance runs service_dispatch in its
// main thread and service_ctrl_handler in the signal thread. The status record is written
// under one mutex of this module; records of different processes meet only through renames.
#pragma once

#include "host/cmdline.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

inline constexpr const char* service_prefix = "morvanecore";

// Reported states (index into service_state_text).
inline constexpr int service_state_stopped = 1;
inline constexpr int service_state_start_pending = 2;
inline constexpr int service_state_stop_pending = 3;
inline constexpr int service_state_running = 4;

// "unknown", "stopped", "to start", ...; 0 ("unknown") for an index outside 0..7.
const char* service_state_text(int state);

// The service records can be reached (the folders exist or were created).
bool service_manager_open(const std::string& root);
// The same without creating anything: the folders exist and can be used, or the nearest
// folder that exists lets them be made.
bool service_manager_can_open(const std::string& root);

// Default folder of an instance: <root>/<instance> (not created here).
std::string service_default_folder(const std::string& root, const std::string& instance);

// The tuning port an installed argument vector names after its first "-p"; 0 when none.
uint16_t service_port_of(const std::vector<std::string>& argv);
// The port for a new instance from the ports of the installed ones, in enumeration order
// (0 ignored): at least 12000, above every installed port; when that would be above 65535, the
// lowest port from 12000 on that no instance has; 0 when there is none (the install is refused).
uint16_t service_free_port_of(const std::vector<uint16_t>& ports);
// The same over the installed instances; 12000 when they cannot be enumerated.
uint16_t service_free_port(const std::string& root);

// One line of the list file: "name\tstate\tcommand line". When it has that form, its command
// line starts with our own program ("\"exe\" -s -n name "), ends in " -e", holds none of
// & | < > ^ %, and reads as -s -n name -f path -p port -e, sets argv to that vector and
// state to the state field and answers 1; else 0.
int service_state_line_parse(const std::string& line, const std::string& exe, std::vector<std::string>* argv,
                             std::string* state);

// The systemd unit of an installed instance: the unit template with the instance's name, its
// system folder (MORVANECORE_SYSDIR, where its record lives) and its installed argument vector
// as ExecStart (each argument quoted as systemd reads it).
std::string service_unit_text(const std::string& name, const std::vector<std::string>& argv,
                              const std::string& sys_dir);

// Performs the service operation a parsed command line asks for, printing its results. Where
// systemd is the service manager the instance also gets a unit (enabled at install, started,
// stopped and listed through systemctl); elsewhere the records are all there is.
// exe: our own program; state_file: the list file of uninstall-all / install-all.
void service_command(const cmd_result& r, const std::string& root, const std::string& exe,
                     const std::string& state_file);

// Runs this process as the installed instance `name`: reports start pending, starts the
// thread "run_task", reports running, and reports stop pending when the stop begins. Returns
// at once (0) when the instance is not installed or another process runs it; otherwise it
// never returns (the process ends through service_ctrl_handler or a restart).
int service_dispatch(const std::string& name, const std::string& root);

// The stop control (a stop signal while running as an instance): reports stop pending, runs
// the stop sequence, reports stopped and ends the process with exit code 0.
void service_ctrl_handler(int signo);
