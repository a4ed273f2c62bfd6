// Command line of the runtime: reads the options in their fixed order (-s or -t, -n, -f, -p,
// then at most one service operation) and says what main has to do.
// Pure: the file system and the service manager are reached only through the cmd_env callbacks,
// so the parser can be tested with a table. Entered by the main thread before any other
// thread starts; holds no lock and no global state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Option flags (sys_option_flags).
inline constexpr uint8_t cmd_flag_name = 0x08;
inline constexpr uint8_t cmd_flag_folder = 0x10;
inline constexpr uint8_t cmd_flag_port = 0x20;

inline constexpr uint16_t cmd_default_port = 12000;

enum class cmd_action {
  usage,              // refused: the usage text and the error line on stderr, exit 2
  help,               // "--help": the usage text on stdout, exit 0
  version,            // print "Version: ..."
  start_command,      // "/start" one-shot: run start_command through the shell
  console,            // run the controller in this process
  service_none,       // -s without an operation: nothing to do
  service_install,    // -i
  service_uninstall,  // -u
  service_start,      // -r
  service_stop,       // -q
  service_list,       // -l
  service_run,        // -e: run as an installed service
};

// What the parser may ask of the world. Every callback must be set.
struct cmd_env {
  // the working folder can be changed to this path
  std::function<bool(const std::string&)> is_dir;
  // an existing file that can be opened for reading
  std::function<bool(const std::string&)> is_readable_file;
  // the service manager can be opened (for -s)
  std::function<bool()> service_manager_open;
  // default folder of an instance, created when needed; empty when it cannot be made
  std::function<std::string(const std::string& instance)> default_folder;
  // the tuning port for a newly installed instance
  std::function<uint16_t()> free_port;
};

struct cmd_result {
  cmd_action action = cmd_action::usage;
  uint8_t option_flags = 0;
  uint8_t service_mode = 0;
  uint8_t tuning_mode = 0;
  std::string service_name;   // "morvanecore_" + name, "--all", or empty
  std::string instance_name;  // the -n name
  std::string project_dir;    // folder to make the working folder (-f), empty: keep it
  std::string single_file;    // single project file name inside project_dir, empty: two copies
  uint16_t tuning_port = cmd_default_port;
  // The argument vector a restart runs: [program, arguments as read...]. For -i it is the
  // command line to install (defaults inserted, last argument -e).
  std::vector<std::string> restart_argv;
  std::string start_command;  // for cmd_action::start_command
  std::string error;          // cmd_action::usage: what is wrong, one line without its line end
};

// The one-shot requests ("/start" command, "--version", "--help"), looked at before anything else;
// cmd_action::usage when the arguments are not one of them.
cmd_action cmd_one_shot(const std::vector<std::string>& args);

// args: the arguments after the program name. program: the executable path, or, when the
// system gives none, the name the program was invoked by.
cmd_result cmd_parse(const std::vector<std::string>& args, const std::string& program, const cmd_env& env);

// The usage text, byte for byte.
const std::string& cmd_usage_text();

// An instance name accepted by -n: letters, digits, '_', '-' and '.', not starting with '.'.
bool cmd_name_ok(const std::string& name);

// The -p value: leading digits as a decimal number (after optional blanks and sign, as the C
// text-to-integer conversion reads them); 0 when out of 1..65535 or unreadable.
uint16_t cmd_port_value(const std::string& text);

// The restart argument vector as one readable line: the program in double quotes, then each
// argument after a blank (for log lines only; a restart never re-splits this text).
std::string cmd_argv_text(const std::vector<std::string>& argv);
