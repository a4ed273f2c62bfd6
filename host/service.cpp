// Service control (service.h) on systemd: the unit of each instance, its record in the system
// folder (installed argument vector, last state), the operations install, uninstall, start,
// stop and list, and what a running instance reports of itself.
#include "host/service.h"

#include "host/service_unit.h"
#include "host/startup.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/process_files.h"
#include "platform/thread.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace {

// Longest wait for an instance to report running after it was spawned, and for a stop.
constexpr int start_wait_ms = 10000;
constexpr int stop_wait_ms = 60000;

std::string records_dir(const std::string& root) { return root + "/.services"; }
std::string record_dir(const std::string& root, const std::string& name) {
  return records_dir(root) + "/" + name;
}

void out(FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

std::string fmt(const char* format, const std::string& a, const char* b) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, format, a.c_str(), b);
  return buf;
}

void report_not_installed(FILE* f, const std::string& name) {
  out(f, fmt("Service \"%s\" %s installed\n", name, "is not"));
}

bool is_dir(const std::string& p) { return file_is_dir(p); }

// Writes text to path through a synced temporary file and a rename, so readers see all or
// nothing, even after a power loss. The records are the owner's alone; a systemd unit is
// rw-r--r-- like every unit file (systemd warns of one others cannot read).
constexpr unsigned record_mode = 0600;
constexpr unsigned unit_mode = 0644;
bool write_file_atomic(const std::string& path, const std::string& text, unsigned mode = record_mode) {
  return file_write_atomic(path, reinterpret_cast<const uint8_t*>(text.data()), text.size(), mode) == 0;
}

bool read_file(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *text = ss.str();
  return true;
}

// One argument a line; a backslash escapes itself and the line end.
std::string encode_argv(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) {
    for (char c : a) {
      if (c == '\\')
        s += "\\\\";
      else if (c == '\n')
        s += "\\n";
      else
        s += c;
    }
    s += '\n';
  }
  return s;
}

std::vector<std::string> decode_argv(const std::string& s) {
  std::vector<std::string> argv;
  std::string cur;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\n') {
      argv.push_back(cur);
      cur.clear();
    } else if (c == '\\' && i + 1 < s.size()) {
      cur += s[++i] == 'n' ? '\n' : s[i];
    } else {
      cur += c;
    }
  }
  return argv;
}

bool read_config(const std::string& root, const std::string& name, std::vector<std::string>* argv) {
  std::string text;
  if (!read_file(record_dir(root, name) + "/cmdline", &text)) return false;
  *argv = decode_argv(text);
  return !argv->empty();
}

// ---------------------------------------------------------------- systemd

// systemd runs the instances where it is the service manager. Test-only: MORVANE_TEST_UNIT_DIR
// takes the systemd path with the units in that folder (and whatever systemctl is on PATH).
bool systemd_manages() {
  static const bool on = process_systemd_running() || !process_env("MORVANE_TEST_UNIT_DIR").empty();
  return on;
}

std::string unit_file(const std::string& name) {
  std::string dir = process_env("MORVANE_TEST_UNIT_DIR");
  if (dir.empty()) dir = "/etc/systemd/system";
  return dir + "/" + name + ".service";
}

int systemctl(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return process_run(argv, out);
}

// The state index of the instance's unit as systemd sees it.
int systemd_state(const std::string& name) {
  std::string out;
  systemctl({"is-active", name + ".service"}, &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  if (out == "active") return service_state_running;
  if (out == "activating" || out == "reloading") return service_state_start_pending;
  if (out == "deactivating") return service_state_stop_pending;
  if (out == "inactive" || out == "failed") return service_state_stopped;
  return 0;
}

// ---------------------------------------------------------------- processes

struct proc_id {
  long pid = 0;
  unsigned long long start = 0;  // start time in clock ticks since boot
};

// The process is alive (not a zombie) and its start time says it is the same one.
bool proc_start_time(long pid, unsigned long long* start) {
  if (pid <= 0) return false;
  std::string text;
  if (!read_file("/proc/" + std::to_string(pid) + "/stat", &text)) return false;
  const auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream in(text.substr(close + 1));
  std::string field;
  std::vector<std::string> fields;
  while (in >> field && fields.size() < 20) fields.push_back(field);
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return false;
  *start = std::strtoull(fields[19].c_str(), nullptr, 10);
  return true;
}

bool proc_alive(const proc_id& p) {
  unsigned long long start = 0;
  return proc_start_time(p.pid, &start) && start == p.start;
}

// ---------------------------------------------------------------- status record

struct status {
  int state = service_state_stopped;
  proc_id proc;
  unsigned checkpoint = 0;
};

bool read_status(const std::string& root, const std::string& name, status* st) {
  std::string text;
  if (!read_file(record_dir(root, name) + "/status", &text)) return false;
  std::istringstream in(text);
  status s;
  if (!(in >> s.state >> s.proc.pid >> s.proc.start >> s.checkpoint)) return false;
  *st = s;
  return true;
}

// The current state: the reported one while its process lives, otherwise stopped.
int query_state(const std::string& root, const std::string& name, status* st_out = nullptr) {
  status st;
  if (!read_status(root, name, &st) || !proc_alive(st.proc)) {
    st.state = service_state_stopped;
  }
  if (st_out) *st_out = st;
  return st.state;
}

bool installed(const std::string& root, const std::string& name) { return is_dir(record_dir(root, name)); }

// ---------------------------------------------------------------- the running instance

struct instance {
  std::mutex lock;
  std::string root;
  std::string name;
  proc_id self;
  unsigned checkpoint_counter = 1;
  bool stopped = false;  // once stopped is reported nothing else is
  bool active = false;   // this process runs as an instance
};

instance& me() {
  static instance i;
  return i;
}

void report_status(int state) {
  instance& i = me();
  std::lock_guard<std::mutex> g(i.lock);
  if (!i.active || i.stopped) return;
  unsigned checkpoint = 0;
  if (state != service_state_running && state != service_state_stopped) checkpoint = i.checkpoint_counter++;
  if (state == service_state_stopped) i.stopped = true;
  const std::string text = std::to_string(state) + " " + std::to_string(i.self.pid) + " " +
                           std::to_string(i.self.start) + " " + std::to_string(checkpoint) + "\n";
  write_file_atomic(record_dir(i.root, i.name) + "/status", text);
}

// ---------------------------------------------------------------- operations

// The folder an instance runs in: the -f value, or the folder of a -f project file.
std::string instance_folder(const std::vector<std::string>& argv) {
  for (size_t i = 1; i + 1 < argv.size(); ++i) {
    if (argv[i] != "-f") continue;
    const std::string& f = argv[i + 1];
    if (is_dir(f)) return f;
    const auto slash = f.rfind('/');
    return slash == std::string::npos ? std::string(".") : (slash == 0 ? "/" : f.substr(0, slash));
  }
  return "/";
}

// Starts the installed command line detached: a session of its own, no terminal, its output
// appended to service.log in the instance folder. 0 when it could not be spawned.
long spawn_detached(const std::vector<std::string>& argv) {
  return process_spawn_detached(argv, instance_folder(argv) + "/service.log");
}

// Sends the stop control and waits (polling every 100 ms) until the instance is stopped and
// its process has ended: a process that reported stopped may still hold the tuning port.
bool stop_and_wait(const std::string& root, const std::string& name) {
  status st;
  if (query_state(root, name, &st) != service_state_stopped) process_send_stop(st.proc.pid);
  const auto ended = [&] {
    status now;
    return query_state(root, name, &now) == service_state_stopped && !proc_alive(now.proc);
  };
  for (int waited = 0; !ended(); waited += 100) {
    if (waited >= stop_wait_ms) return false;
    thread_sleep(100);
  }
  return true;
}

void op_start(FILE* f, const std::string& root, const std::string& name) {
  if (!installed(root, name)) return report_not_installed(f, name);
  if (systemd_manages()) {
    if (systemd_state(name) == service_state_running) {
      out(f, fmt("Service \"%s\" already %s\n", name, "started"));
      return;
    }
    const bool ok = systemctl({"start", name + ".service"}) == 0;
    out(f, fmt(ok ? "Service \"%s\" %s successfully\n" : "Service \"%s\" cannot be %s\n", name, "started"));
    return;
  }
  if (query_state(root, name) == service_state_running) {
    out(f, fmt("Service \"%s\" already %s\n", name, "started"));
    return;
  }
  std::vector<std::string> argv;
  bool ok = stop_and_wait(root, name) && read_config(root, name, &argv);
  if (ok) {
    const long pid = spawn_detached(argv);
    ok = pid > 0;
    // Wait until the new process reports running (or ends).
    for (int waited = 0; ok; waited += 100) {
      status st;
      if (query_state(root, name, &st) == service_state_running && st.proc.pid == pid) break;
      if (process_child_ended(pid) || waited >= start_wait_ms)
        ok = false;
      else
        thread_sleep(100);
    }
  }
  if (ok)
    out(f, fmt("Service \"%s\" %s successfully\n", name, "started"));
  else
    out(f, fmt("Service \"%s\" cannot be %s\n", name, "started"));
}

void op_stop(FILE* f, const std::string& root, const std::string& name) {
  if (!installed(root, name)) return report_not_installed(f, name);
  if (systemd_manages()) {
    if (systemd_state(name) != service_state_running) {
      out(f, fmt("Service \"%s\" already %s\n", name, "stopped"));
      return;
    }
    const bool ok = systemctl({"stop", name + ".service"}) == 0;
    out(f, fmt(ok ? "Service \"%s\" %s successfully\n" : "Service \"%s\" cannot be %s\n", name, "stopped"));
    return;
  }
  // An instance on its way (starting, or stopping for a restart) is stopped as well.
  if (query_state(root, name) == service_state_stopped) {
    out(f, fmt("Service \"%s\" already %s\n", name, "stopped"));
    return;
  }
  if (stop_and_wait(root, name))
    out(f, fmt("Service \"%s\" %s successfully\n", name, "stopped"));
  else
    out(f, fmt("Service \"%s\" cannot be %s\n", name, "stopped"));
}

void remove_tree(const std::string& dir) { file_remove_tree(dir); }

void op_uninstall(FILE* f, const std::string& root, const std::string& name) {
  if (!installed(root, name)) return report_not_installed(f, name);
  if (systemd_manages()) {
    systemctl({"disable", "--quiet", name + ".service"});
    file_remove(unit_file(name));
    systemctl({"daemon-reload"});
  }
  remove_tree(record_dir(root, name));
  out(f, fmt("Service \"%s\" %s successfully\n", name, "uninstalled"));
}

void op_list(FILE* f, const std::string& root, const std::string& name) {
  if (!installed(root, name)) return report_not_installed(f, name);
  std::string line = name + "\t";
  std::vector<std::string> argv;
  if (read_config(root, name, &argv)) {
    line += service_state_text(systemd_manages() ? systemd_state(name) : query_state(root, name));
    line += "\t";
    line += cmd_argv_text(argv);
  }
  out(f, line + "\n");
}

void op_install(FILE* f, const std::string& root, const std::string& name,
                const std::vector<std::string>& argv) {
  // An instance without a port (no free one was left) could never start.
  if (!service_manager_open(root) || service_port_of(argv) == 0) return report_not_installed(f, name);
  const std::string dir = record_dir(root, name);
  if (!file_make_dir_new(dir)) {
    if (errno == EEXIST)
      out(f, fmt("Service \"%s\" %s installed\n", name, "is already"));
    else
      report_not_installed(f, name);
    return;
  }
  if (!write_file_atomic(dir + "/cmdline", encode_argv(argv))) {
    remove_tree(dir);
    return report_not_installed(f, name);
  }
  if (systemd_manages()) {
    // systemd starts it at boot and again after a crash.
    const std::string unit = unit_file(name);
    const std::string sys_dir = root.substr(0, root.rfind('/'));
    if (!write_file_atomic(unit, service_unit_text(name, argv, sys_dir.empty() ? "/" : sys_dir), unit_mode) ||
        systemctl({"daemon-reload"}) != 0 || systemctl({"enable", "--quiet", name + ".service"}) != 0) {
      std::fprintf(stderr, "Error: the unit %s cannot be written and enabled\n", unit.c_str());
      file_remove(unit);
      systemctl({"daemon-reload"});
      remove_tree(dir);
      return report_not_installed(f, name);
    }
  }
  out(f, fmt("Service \"%s\" %s successfully\n", name, "installed"));
}

using operation = void (*)(FILE*, const std::string&, const std::string&);

// The installed instances in name order; false when the records cannot be read.
bool list_instances(const std::string& root, std::vector<std::string>* names) {
  std::vector<std::string> entries;
  if (!file_list_dir(records_dir(root), &entries)) return false;
  const size_t plen = std::strlen(service_prefix);
  for (const auto& n : entries) {
    if (n.compare(0, plen, service_prefix) == 0 && is_dir(records_dir(root) + "/" + n)) names->push_back(n);
  }
  std::sort(names->begin(), names->end());
  return true;
}

int for_each(FILE* f, const std::string& root, operation op) {
  std::vector<std::string> names;
  if (!list_instances(root, &names)) {
    out(f, "WARNING: no access to services!\n");
    return 0;
  }
  for (const auto& n : names) op(f, root, n);
  if (names.empty()) out(f, fmt("WARNING: no services \"%s\"!\n", service_prefix, ""));
  return static_cast<int>(names.size());
}

// Runs our own program with argv and waits; its output goes to ours.
void run_own(const std::vector<std::string>& argv) {
  std::fflush(nullptr);
  const int pid = process_spawn(argv);
  if (pid > 0) process_wait(pid);
}

void uninstall_all(const std::string& root, const std::string& state_file) {
  file_remove(state_file);
  if (FILE* f = std::fopen(state_file.c_str(), "w")) {
    for_each(f, root, op_list);
    std::fclose(f);
  }
  if (for_each(stdout, root, op_stop) == 0) {
    file_remove(state_file);
    return;
  }
  for_each(stdout, root, op_uninstall);
}

void install_all(const std::string& exe, const std::string& state_file) {
  std::ifstream in(state_file);
  if (!in) return;
  thread_sleep(100);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> argv;
    std::string state;
    if (!service_state_line_parse(line, exe, &argv, &state)) continue;
    argv.back() = "-i";
    run_own(argv);
    if (state == "running") {
      argv.back() = "-r";
      run_own(argv);
    }
  }
  in.close();
  file_remove(state_file);
}

}  // namespace

namespace {

// One word as systemd reads it in ExecStart and Environment: quoted when it holds a blank, a
// quote or a backslash; '%' and '$' doubled so that systemd takes them as they are.
std::string unit_word(const std::string& a) {
  std::string word;
  bool quote = a.empty();
  for (char c : a) {
    if (c == '%' || c == '$') word += c;
    if (c == '"' || c == '\\') {
      word += '\\';
      quote = true;
    }
    if (c == ' ' || c == '\t' || c == '\'' || c == ';') quote = true;
    word += c;
  }
  return quote ? "\"" + word + "\"" : word;
}

}  // namespace

std::string service_unit_text(const std::string& name, const std::vector<std::string>& argv,
                              const std::string& sys_dir) {
  std::string exec;
  for (const auto& a : argv) {
    if (!exec.empty()) exec += ' ';
    exec += unit_word(a);
  }
  std::string text = service_unit_template;
  const auto put = [&text](const std::string& field, const std::string& value) {
    for (size_t p = text.find(field); p != std::string::npos; p = text.find(field, p + value.size()))
      text.replace(p, field.size(), value);
  };
  put("@NAME@", name);
  put("@ENVIRONMENT@", unit_word("MORVANECORE_SYSDIR=" + sys_dir));
  put("@EXEC_START@", exec);
  return text;
}

const char* service_state_text(int state) {
  static const char* const texts[8] = {"unknown", "stopped",     "to start", "to stop",
                                       "running", "to continue", "to pause", "paused"};
  return state >= 0 && state < 8 ? texts[state] : texts[0];
}

bool service_manager_open(const std::string& root) {
  file_make_dir_new(root);
  file_make_dir_new(records_dir(root));
  return is_dir(records_dir(root)) && file_dir_usable(records_dir(root), true);
}

bool service_manager_can_open(const std::string& root) {
  const std::string records = records_dir(root);
  if (is_dir(records)) return file_dir_usable(records, true);
  std::string dir = is_dir(root) ? root : root.substr(0, root.rfind('/'));
  if (dir.empty()) dir = "/";
  return is_dir(dir) && file_dir_usable(dir, false);
}

std::string service_default_folder(const std::string& root, const std::string& instance) {
  return root + "/" + instance;
}

uint16_t service_port_of(const std::vector<std::string>& argv) {
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] != "-p") continue;
    if (i + 1 >= argv.size()) return 0;
    unsigned long v = 0;
    for (char c : argv[i + 1]) {
      if (c < '0' || c > '9') break;
      v = v * 10 + static_cast<unsigned long>(c - '0');
      if (v > 65535) return 0;
    }
    return static_cast<uint16_t>(v);
  }
  return 0;
}

uint16_t service_free_port_of(const std::vector<uint16_t>& ports) {
  uint32_t port = cmd_default_port;
  for (uint16_t p : ports) {
    if (p != 0 && p >= port) port = static_cast<uint32_t>(p) + 1;
  }
  if (port <= 65535) return static_cast<uint16_t>(port);
  // Above the last port there is none: the lowest one from 12000 on that no instance has.
  std::vector<bool> taken(65536, false);
  for (uint16_t p : ports) taken[p] = true;
  for (uint32_t p = cmd_default_port; p <= 65535; ++p) {
    if (!taken[p]) return static_cast<uint16_t>(p);
  }
  return 0;
}

uint16_t service_free_port(const std::string& root) {
  std::vector<std::string> names;
  if (!list_instances(root, &names)) return cmd_default_port;
  std::vector<uint16_t> ports;
  for (const auto& n : names) {
    std::vector<std::string> argv;
    ports.push_back(read_config(root, n, &argv) ? service_port_of(argv) : 0);
  }
  return service_free_port_of(ports);
}

int service_state_line_parse(const std::string& line, const std::string& exe, std::vector<std::string>* argv,
                             std::string* state) {
  const auto t1 = line.find('\t');
  if (t1 == std::string::npos) return 0;
  const auto t2 = line.find('\t', t1 + 1);
  if (t2 == std::string::npos || line.find('\t', t2 + 1) != std::string::npos) return 0;
  const std::string cmd = line.substr(t2 + 1);
  const std::string head = "\"" + exe + "\" -s -n ";
  const std::string tail = " -e";
  if (cmd.size() < head.size() + tail.size() || cmd.compare(0, head.size(), head) != 0 ||
      cmd.compare(cmd.size() - tail.size(), tail.size(), tail) != 0)
    return 0;
  if (cmd.find_first_of("&|<>^%") != std::string::npos) return 0;
  // name -f path -p port
  const std::string mid = cmd.substr(head.size(), cmd.size() - head.size() - tail.size());
  const auto blank = mid.find(' ');
  if (blank == std::string::npos) return 0;
  const std::string name = mid.substr(0, blank);
  if (!cmd_name_ok(name) || mid.compare(blank, 4, " -f ") != 0) return 0;
  const auto p = mid.rfind(" -p ");
  if (p == std::string::npos || p < blank + 4) return 0;
  const std::string path = mid.substr(blank + 4, p - blank - 4);
  const std::string port = mid.substr(p + 4);
  if (path.empty() || port.empty() || port.find_first_not_of("0123456789") != std::string::npos ||
      cmd_port_value(port) == 0)
    return 0;
  *argv = {exe, "-s", "-n", name, "-f", path, "-p", port, "-e"};
  *state = line.substr(t1 + 1, t2 - t1 - 1);
  return 1;
}

void service_command(const cmd_result& r, const std::string& root, const std::string& exe,
                     const std::string& state_file) {
  const bool all = r.service_name == "--all";
  const std::string& name = r.service_name;
  switch (r.action) {
    case cmd_action::service_install:
      if (all)
        install_all(exe, state_file);
      else
        op_install(stdout, root, name, r.restart_argv);
      break;
    case cmd_action::service_uninstall:
      if (all) {
        uninstall_all(root, state_file);
      } else if (!installed(root, name)) {
        report_not_installed(stdout, name);
      } else {
        op_stop(stdout, root, name);
        op_uninstall(stdout, root, name);
      }
      break;
    case cmd_action::service_start:
      if (all)
        for_each(stdout, root, op_start);
      else
        op_start(stdout, root, name);
      break;
    case cmd_action::service_stop:
      if (all)
        for_each(stdout, root, op_stop);
      else
        op_stop(stdout, root, name);
      break;
    case cmd_action::service_list:
      if (all)
        for_each(stdout, root, op_list);
      else
        op_list(stdout, root, name);
      break;
    default: break;
  }
}

int service_dispatch(const std::string& name, const std::string& root) {
  instance& i = me();
  {
    std::lock_guard<std::mutex> g(i.lock);
    i.root = root;
    i.name = name;
    i.self.pid = process_id();
    if (!installed(root, name) || !proc_start_time(i.self.pid, &i.self.start)) return 0;
    status st;
    if (read_status(root, name, &st) && st.proc.pid != i.self.pid && proc_alive(st.proc)) return 0;
    i.active = true;
  }
  sys_service_mode = 1;
  report_status(service_state_start_pending);
  if (!thread_start_detached("run_task", 512, thread_prio_normal(), run_task, nullptr)) {
    report_status(service_state_stopped);
    return 0;
  }
  report_status(service_state_running);
  // A stop that does not come through the stop control (a restart) is reported here.
  event_wait(&sys_stop_event, 0xFFFFFFFF);
  report_status(service_state_stop_pending);
  for (;;) thread_sleep(100);
}

void service_ctrl_handler(int) {
  report_status(service_state_stop_pending);
  // A stop during a restart: the restart ends the process rather than starting it again.
  if (sys_stop_instead_of_restart()) {
    for (;;) thread_sleep(1000);
  }
  program_stop(100);
  report_status(service_state_stopped);
  process_exit(0);
}
