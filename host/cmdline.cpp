// The command-line reader (cmdline.h): the options in their fixed order, what main is to do
// with them or why they are refused, and the usage text. No I/O of its own.
#include "host/cmdline.h"

#include <cctype>
#include <climits>

namespace {

const char* const service_prefix = "morvanecore";

bool starts_with_dash(const std::string& s) { return !s.empty() && s[0] == '-'; }

// These five letters are listed again in operation_action, so a new operation has to be added in
// both places.
bool is_service_operation(const std::string& a) {
  return a == "-i" || a == "-u" || a == "-r" || a == "-q" || a == "-l";
}

// Expects a string that is_service_operation has accepted: whatever is not matched by the first
// four tests comes back as service_list.
cmd_action operation_action(const std::string& a) {
  if (a == "-i") return cmd_action::service_install;
  if (a == "-u") return cmd_action::service_uninstall;
  if (a == "-r") return cmd_action::service_start;
  if (a == "-q") return cmd_action::service_stop;
  return cmd_action::service_list;
}

// A refused command line and the one line that says why.
cmd_result refused(std::string why) {
  // Starts from a fresh result, so flags, names and restart arguments gathered before the refusal
  // do not reach the caller.
  cmd_result r;
  r.action = cmd_action::usage;
  r.error = std::move(why);
  return r;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// -f path: a folder, or a single project file "<folder>/<name>.bin".
bool read_project_path(const std::string& path, const cmd_env& env, cmd_result& r) {
  // The folder test comes first, so a folder whose own name ends in ".bin" is taken as a folder
  // and not as a project file.
  if (env.is_dir(path)) {
    r.project_dir = path;
    r.single_file.clear();
    return true;
  }
  // The comparison runs from the last dot to the end of the path, so "/data/a.bin" passes while
  // "/data/a.bin.old" and "/data/a.BIN" do not.
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || path.compare(dot, std::string::npos, ".bin") != 0) return false;
  if (!env.is_readable_file(path)) return false;
  // A bare "a.bin" is refused because the folder has to be named; "./a.bin" gives folder "." and
  // file "a.bin".
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  std::string dir = path.substr(0, slash);
  // For a file directly under the root, such as "/a.bin", the part before the slash is empty and
  // the folder is the root itself.
  if (dir.empty()) dir = "/";
  if (!env.is_dir(dir)) return false;
  r.project_dir = dir;
  r.single_file = path.substr(slash + 1);
  return !r.single_file.empty();
}

}  // namespace

bool cmd_name_ok(const std::string& name) {
  // Refusing a leading dot also rules out "." and "..".
  if (name.empty() || name[0] == '.') return false;
  // The loop variable is unsigned because std::isalnum is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.')) return false;
  }
  return true;
}

uint16_t cmd_port_value(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  long value = 0;
  bool any = false;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    any = true;
    // Digits are still consumed once the value has passed 65535 but no longer added, so value
    // stays at or below 655359 and a long digit string cannot overflow. "655360" stops at 65536
    // and is refused below.
    if (value <= 65535) value = value * 10 + (text[i] - '0');
    ++i;
  }
  // Text after the digits is ignored, so "80x" gives 80. No digits, a minus sign, "0" and "65536"
  // all give 0, which the caller can use as the error value because it is not an accepted port.
  if (!any || negative || value < 1 || value > 65535) return 0;
  return static_cast<uint16_t>(value);
}

const std::string& cmd_usage_text() {
  // Built on the first call and kept until the process ends, so the returned reference stays
  // valid.
  static const std::string text =
      "\ncommand [-s] [[-n name] [--all]] [-f path] [-p port] [[-i] [-u] [-r] [-q] [-l]]\n"
      "\t-s\tStart in Service mode\n"
      "\t-n name\tService name or Console title\n"
      "\t--all\tAll services\n"
      "\t-f path\tDirectory for configuration files otherwise the current\n\t\tapplication directory\n"
      "\t-p port\tTCP port (default is 12000)\n"
      "\t-i\tInstall service\n"
      "\t-u\tUninstall service\n"
      "\t-r\tStart service\n"
      "\t-q\tStop service\n"
      "\t-l\tList current mode service\n\n";
  return text;
}

std::string cmd_argv_text(const std::vector<std::string>& argv) {
  std::string s;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i == 0) {
      s += '"';
      s += argv[0];
      s += '"';
    } else {
      s += ' ';
      s += argv[i];
    }
  }
  return s;
}

// The argument count has to match exactly: "--help" followed by anything else is not a one-shot
// request and goes on to cmd_parse, which refuses it as an unknown option.
cmd_action cmd_one_shot(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "/start") return cmd_action::start_command;
  if (args.size() == 1 && args[0] == "--version") return cmd_action::version;
  if (args.size() == 1 && args[0] == "--help") return cmd_action::help;
  return cmd_action::usage;
}

cmd_result cmd_parse(const std::vector<std::string>& args, const std::string& program, const cmd_env& env) {
  const cmd_action one_shot = cmd_one_shot(args);
  if (one_shot != cmd_action::usage) {
    cmd_result r;
    r.action = one_shot;
    if (one_shot == cmd_action::start_command) r.start_command = args[1];
    return r;
  }
  if (args.empty()) return refused("no arguments: a console run needs -n name or -t");

  cmd_result r;
  r.restart_argv.push_back(program);
  // Position reached in the fixed order: 0 at the start, 1 after -s, 2 after -t, 3 after -n, 4
  // after -f, 5 after -p or --all. Each option tests it against the highest position it may
  // follow, which catches both wrong order and repetition.
  int state = 0;
  bool ended = false;

  for (size_t i = 0; i < args.size() && !ended; ++i) {
    const std::string& a = args[i];
    const size_t pos = r.restart_argv.size();  // where this option stands in the restart argv
    r.restart_argv.push_back(a);

    const bool takes_value = a == "-n" || a == "-f" || a == "-p";
    std::string value;
    if (takes_value) {
      if (i + 1 >= args.size()) return refused(a + " needs a value");
      // A value may not begin with a dash, so in "-n -f /data" the missing name is reported
      // instead of "-f" being taken as the name.
      if (starts_with_dash(args[i + 1])) return refused(a + " needs a value, not " + quoted(args[i + 1]));
      // Steps over the value so that the loop does not read it as an option.
      value = args[++i];
      r.restart_argv.push_back(value);
    }

    if (a == "-s") {
      if (state != 0) return refused("-s must be the first option");
      if (!env.service_manager_open()) return refused("-s: the service manager cannot be opened");
      r.service_mode = 1;
      state = 1;
    } else if (a == "-t") {
      if (r.service_mode) return refused("-t cannot be used with -s");
      if (state > 1) return refused("-t must be the first option");
      r.tuning_mode = 1;
      state = 2;
    } else if (a == "-n") {
      if (state > 2) return refused("-n must come before -f and -p, and only once");
      if (!cmd_name_ok(value))
        return refused("-n " + quoted(value) +
                       ": a name holds letters, digits, '_', '-' and '.', and does not begin with '.'");
      r.service_name = std::string(service_prefix) + "_" + value;
      r.instance_name = value;
      r.option_flags |= cmd_flag_name;
      state = 3;
    } else if (a == "-f") {
      if (!(r.option_flags & cmd_flag_name)) return refused("-f needs -n name before it");
      if (state > 3) return refused("-f must come before -p, and only once");
      if (!read_project_path(value, env, r))
        return refused("-f " + quoted(value) +
                       ": neither a folder nor a readable project file \"<folder>/<name>.bin\"");
      r.option_flags |= cmd_flag_folder;
      state = 4;
    } else if (a == "-p") {
      if (!(r.option_flags & cmd_flag_name)) return refused("-p needs -n name before it");
      if (state > 4) return refused("-p must come last before the operation, and only once");
      const uint16_t port = cmd_port_value(value);
      if (port == 0) return refused("-p " + quoted(value) + ": the port is a number from 1 to 65535");
      if (!(r.option_flags & cmd_flag_folder)) {
        if (!r.service_mode || r.instance_name.empty()) return refused("-p needs -f path before it");
        const std::string folder = env.default_folder(r.instance_name);
        if (folder.empty()) return refused("-p: the default folder of the instance cannot be had");
        // Inserted at pos, before the -p already copied, because -f is refused after -p. With pos
        // 4, [prog, -s, -n, a, -p, 80] becomes [prog, -s, -n, a, -f, folder, -p, 80].
        r.restart_argv.insert(r.restart_argv.begin() + pos, {"-f", folder});
        r.option_flags |= cmd_flag_folder;
      }
      r.tuning_port = port;
      r.option_flags |= cmd_flag_port;
      state = 5;
    } else if (a == "--all") {
      if (!r.service_mode) return refused("--all needs -s before it");
      if (state > 2) return refused("--all must come right after -s, in place of -n name");
      r.service_name = "--all";
      r.option_flags |= cmd_flag_name;
      // Jumps to the last position, so -n, -f and -p are refused after --all and only an operation
      // can follow.
      state = 5;
    } else if (is_service_operation(a)) {
      if (!r.service_mode) return refused(a + " needs -s before it");
      if (!(r.option_flags & cmd_flag_name)) return refused(a + " needs -n name or --all before it");
      r.action = operation_action(a);
      ended = true;
      if (a == "-i" && r.service_name != "--all") {
        // The installed command line names its folder and port.
        if (!(r.option_flags & cmd_flag_folder)) {
          const std::string folder = env.default_folder(r.instance_name);
          if (folder.empty()) return refused("-i: the default folder of the instance cannot be had");
          // The last element is the -i just copied, so inserting before it keeps the order -f, -p,
          // operation. [prog, -s, -n, a, -i] ends as [prog, -s, -n, a, -f, folder, -p, port, -e].
          r.restart_argv.insert(r.restart_argv.end() - 1, {"-f", folder});
          r.option_flags |= cmd_flag_folder;
        }
        // Tests the flag and not the number, since tuning_port holds its default even when no -p
        // was given.
        if (!(r.option_flags & cmd_flag_port)) {
          r.tuning_port = env.free_port();
          r.restart_argv.insert(r.restart_argv.end() - 1, {"-p", std::to_string(r.tuning_port)});
          r.option_flags |= cmd_flag_port;
        }
        // Replaces -i, so that the installed command line runs the instance instead of installing
        // it again.
        r.restart_argv.back() = "-e";
      }
    } else if (a == "-e") {
      const uint8_t all = cmd_flag_name | cmd_flag_folder | cmd_flag_port;
      if (!r.service_mode || r.service_name == "--all" || r.instance_name.empty() ||
          (r.option_flags & all) != all)
        return refused("-e needs -s, -n name, -f path and -p port before it");
      r.action = cmd_action::service_run;
      // A restart runs this same command line again in the same process, so the
      // instance stays the one its supervisor started.
      ended = true;
    } else {
      return refused("unknown option " + quoted(a));
    }
  }

  // Without an operation the action depends on -s alone; r.action still holds its initial value,
  // usage, until this point.
  if (!ended) r.action = r.service_mode ? cmd_action::service_none : cmd_action::console;
  return r;
}
