// mvtune: the tuning client on the command line.
//   mvtune [-a ADDRESS] [-p PORT] [-t TIMEOUT_MS] COMMAND [ARGUMENTS] [COMMAND [ARGUMENTS] ...]
//   mvtune [-a ADDRESS] [-p PORT] [-t TIMEOUT_MS] -i      (commands from standard input)
// All commands of one call share one connection, so a trace started by one command is still on
// for the next (the runtime ends a trace when its tool goes). Every argument is checked before
// the runtime is reached. Results go to stdout, faults to stderr; exit 0 when every command
// succeeded, 1 when one failed (refused, no answer, no connection), 2 for a wrong command line.
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/tuning_status.h"
#include "tools/tuning_client.h"

#ifndef MORVANE_VERSION
#define MORVANE_VERSION "unknown"
#endif

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---------------------------------------------------------------- the commands

enum class op {
  status,
  target,
  info,
  download,
  upload,
  restart,
  confirm,
  revert,
  mode,
  watch,
  force,
  release,
  forced,
  options_read,
  options_set,
  param_read,
  param_write,
  trace_on,
  trace_off,
  trace_time,
  trace_tag,
  trace_next,
  trace_break,
  trace_run,
};

// One command as the table describes it; args_min..args_max words follow its name. The table
// is the whole list: parsing finds a command here, the usage prints it from here.
struct command_entry {
  const char* name;
  const char* args;
  const char* help;
  size_t args_min, args_max;
  bool trace_op;  // a word after `trace` (several may follow one `trace`)
  op what;        // the step it becomes (options, param: their reading form; trace: none, its
                  // operations are the steps)
};

const command_entry commands[] = {
    {"status", "", "runtime clock, state and remaining trial seconds", 0, 0, false, op::status},
    {"target", "", "the runtime's target", 0, 0, false, op::target},
    {"info", "", "the running project's program info (hex)", 0, 0, false, op::info},
    {"download", "AREA FILE",
     "writes FILE into area 1 (passive copy, on trial), 3 (primary) or 4 (secondary)", 2, 2, false,
     op::download},
    {"upload", "AREA FILE", "reads area 1 (passive), 2 (active), 3 (primary) or 4 (secondary) into FILE", 2,
     2, false, op::upload},
    {"restart", "", "restarts the runtime", 0, 0, false, op::restart},
    {"confirm", "", "keeps the project on trial", 0, 0, false, op::confirm},
    {"revert", "", "drops the project on trial and goes back to the previous one", 0, 0, false, op::revert},
    {"mode", "", "the trace mode (0 off, 1 by tag, 2 by time, 3 realtime, 4 paused, 5 run to block)", 0, 0,
     false, op::mode},
    {"watch", "SECONDS", "prints the notifications that arrive for SECONDS", 1, 1, false, op::watch},
    {"force", "LINK TYPE VALUE", "forces a link; TYPE: bool, float, int, uint, any", 3, 3, false, op::force},
    {"release", "LINK", "ends the forcing of a link", 1, 1, false, op::release},
    {"forced", "LINK", "whether a link is forced, and to what", 1, 1, false, op::forced},
    {"options", "LINK [INVERT MASK]", "reads, or sets, a link's invert bit (0/1) and quality mask", 1, 3,
     false, op::options_read},
    {"param", "BLOCK NO [TYPE VALUE]", "reads, or writes, a block parameter", 2, 4, false, op::param_read},
    {"trace", "OP ...", "one or more trace operations:", 1, 1, false, op::trace_on},
    {"on", "", "realtime trace: changed links are reported", 0, 0, true, op::trace_on},
    {"off", "", "trace off", 0, 0, true, op::trace_off},
    {"time", "MS", "step trace by time: each step runs MS ms of project time", 1, 1, true, op::trace_time},
    {"tag", "", "step trace by block: each step runs one block", 0, 0, true, op::trace_tag},
    {"next", "", "the next step (waits for its reports)", 0, 0, true, op::trace_next},
    {"break", "BLOCK", "during a realtime trace: pause when BLOCK has run", 1, 1, true, op::trace_break},
    {"run", "BLOCK", "during a step trace by block: run up to BLOCK", 1, 1, true, op::trace_run},
};

const command_entry* find_command(const std::string& word, bool trace_op) {
  for (const auto& c : commands)
    if (c.trace_op == trace_op && word == c.name) return &c;
  return nullptr;
}

void print_usage(FILE* to) {
  std::fputs(
      "usage: mvtune [-a ADDRESS] [-p PORT] [-t TIMEOUT_MS] COMMAND [ARGUMENTS] [COMMAND [ARGUMENTS] ...]\n"
      "       mvtune [-a ADDRESS] [-p PORT] [-t TIMEOUT_MS] -i\n"
      "       mvtune --help | --version\n"
      "Speaks to the tuning port of a runtime (default 127.0.0.1 port 12000, time-out 3000 ms).\n"
      "The commands of one call run in order over one connection; with -i they are read from\n"
      "standard input, one or more a line, and notifications are printed as they arrive.\n"
      "After a trace command the trace operations stand on their own (trace tag next next off).\n"
      "A trace ends when mvtune ends. -w SECONDS after a command prints notifications meanwhile.\n"
      "commands:\n",
      to);
  for (const auto& c : commands) {
    const std::string head = std::string(c.trace_op ? "    " : "  ") + c.name + (*c.args ? " " : "") + c.args;
    std::fprintf(to, "%-30s %s\n", head.c_str(), c.help);
  }
  std::fputs("example: mvtune trace tag next next off     (three steps, one block each)\n", to);
}

int usage_error(const std::string& what) {
  std::fprintf(stderr, "mvtune: %s\n(mvtune --help lists the commands)\n", what.c_str());
  return 2;
}

bool number(const std::string& s, unsigned long max, unsigned long* out) {
  char* end = nullptr;
  errno = 0;
  if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  const unsigned long v = std::strtoul(s.c_str(), &end, 0);
  if (*end || errno || v > max) return false;
  *out = v;
  return true;
}

bool seconds_of(const std::string& s, double* out) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  if (s.empty() || *end || errno || !(v >= 0) || v > 86400.0 * 365) return false;
  *out = v;
  return true;
}

// One parsed command, ready to run.
struct step {
  op what = op::status;
  std::string text;  // as given, for messages
  unsigned long a = 0, b = 0, c = 0;
  mvtune::value v;
  double seconds = 0;
  std::string file;
  mvtune::bytes image;
};

struct parse_error {
  std::string text;
};

// Reads the words of one command line (or one line of -i) into steps. Every argument is checked
// here, files to download are read here; nothing reaches the runtime yet.
// After a `trace` word the trace operations stand on their own (`trace tag next mode next off`);
// *in_trace carries that from one line of a session to the next.
bool parse_steps(const std::vector<std::string>& words, std::vector<step>* out, std::string* error,
                 bool* in_trace_io = nullptr) {
  size_t i = 0;
  bool in_trace = in_trace_io && *in_trace_io;
  auto fail = [&](const std::string& e) {
    *error = e;
    return false;
  };
  while (i < words.size()) {
    const std::string& w = words[i];
    if (w == "-w") {
      double s = 0;
      if (i + 1 >= words.size() || !seconds_of(words[i + 1], &s))
        return fail("-w wants a number of seconds after it");
      step st;
      st.what = op::watch;
      st.text = "-w " + words[i + 1];
      st.seconds = s;
      out->push_back(st);
      i += 2;
      continue;
    }
    const command_entry* entry = find_command(w, false);
    if (entry && w == "trace") {
      if (i + 1 >= words.size() || !find_command(words[i + 1], true))
        return fail("trace wants one of on, off, time MS, tag, next, break BLOCK, run BLOCK after it");
      in_trace = true;
      ++i;
      continue;
    }
    if (!entry && in_trace) entry = find_command(w, true);
    if (!entry && find_command(w, true)) return fail("'" + w + "' is a trace operation: trace " + w);
    if (!entry) return fail("unknown command '" + w + "'");
    // Arguments: the fewest the command takes; the most when more words follow that are not
    // commands of their own.
    std::vector<std::string> args;
    size_t k = i + 1;
    while (args.size() < entry->args_max && k < words.size()) {
      const bool word_is_command =
          find_command(words[k], false) || words[k] == "-w" || (in_trace && find_command(words[k], true));
      if (args.size() >= entry->args_min && word_is_command) break;
      args.push_back(words[k++]);
    }
    std::string text = entry->trace_op ? std::string("trace ") + w : w;
    for (const auto& x : args) text += " " + x;
    if (args.size() < entry->args_min) return fail(text + ": wants " + entry->args);
    step st;
    st.text = text;
    const std::string name = entry->name;
    auto num = [&](size_t n, unsigned long max, unsigned long* to, const char* what) {
      if (number(args[n], max, to)) return true;
      *error = text + ": " + what + " '" + args[n] + "' is not a number from 0 to " + std::to_string(max);
      return false;
    };
    st.what = entry->what;
    if (name == "download" || name == "upload") {
      const bool down = name == "download";
      if (!num(0, 65535, &st.a, "AREA")) return false;
      if (down && st.a != flash_area_passive && st.a != flash_area_primary && st.a != flash_area_secondary)
        return fail(text + ": a download goes into area 1 (passive copy), 3 (primary) or 4 (secondary)");
      if (!down && (st.a < flash_area_passive || st.a > flash_area_secondary))
        return fail(text + ": the areas are 1 to 4");
      st.file = args[1];
      if (down) {
        std::ifstream in(st.file, std::ios::binary);
        if (!in) return fail(text + ": cannot read " + st.file + ": " + std::strerror(errno));
        st.image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (st.image.empty()) return fail(text + ": " + st.file + " is empty");
      }
    } else if (name == "watch") {
      if (!seconds_of(args[0], &st.seconds))
        return fail(text + ": '" + args[0] + "' is not a number of seconds");
    } else if (name == "force") {
      if (!num(0, 65535, &st.a, "LINK")) return false;
      if (!mvtune::parse_value(args[1], args[2], &st.v))
        return fail(text + ": '" + args[2] + "' is not a value of type '" + args[1] +
                    "' (bool 0/1, float, int, uint, any)");
    } else if (name == "release" || name == "forced") {
      if (!num(0, 65535, &st.a, "LINK")) return false;
    } else if (name == "options") {
      if (args.size() == 2) return fail(text + ": wants LINK, or LINK INVERT MASK");
      if (args.size() == 3) st.what = op::options_set;
      if (!num(0, 65535, &st.a, "LINK")) return false;
      if (args.size() == 3 && (!num(1, 1, &st.b, "INVERT") || !num(2, 65535, &st.c, "MASK"))) return false;
    } else if (name == "param") {
      if (args.size() == 3) return fail(text + ": wants BLOCK NO, or BLOCK NO TYPE VALUE");
      if (args.size() == 4) st.what = op::param_write;
      if (!num(0, 65535, &st.a, "BLOCK") || !num(1, 255, &st.b, "NO")) return false;
      if (args.size() == 4 && !mvtune::parse_value(args[2], args[3], &st.v))
        return fail(text + ": '" + args[3] + "' is not a value of type '" + args[2] +
                    "' (bool 0/1, float, int, uint, any)");
    } else if (name == "time") {
      if (!num(0, 86400000, &st.a, "MS")) return false;
    } else if (name == "break" || name == "run") {
      if (!num(0, 65535, &st.a, "BLOCK")) return false;
    }
    out->push_back(std::move(st));
    i = k;
  }
  if (in_trace_io) *in_trace_io = in_trace;
  return true;
}

// ---------------------------------------------------------------- running them

const char* state_text(uint8_t s) {
  switch (s) {
    case tuning_state_tuning_mode: return "tuning mode";
    case tuning_state_running: return "running";
    case tuning_state_new_written: return "new project written, not started";
    case tuning_state_on_trial: return "on trial";
    default: return "unknown";
  }
}

// The runtime lets a tool go when it has asked nothing for 10 s: a session that only listens
// asks for the trace mode this often.
constexpr auto keep_alive_period = std::chrono::seconds(3);

struct session {
  mvtune::client c;
  clock_type::time_point last_request = clock_type::now();
  uint8_t state = 0;     // from the status asked at the connect
  uint32_t step_ms = 0;  // of the by-time trace in force
  std::string address;
  unsigned long port = 12000;
  uint32_t timeout = mvtune::tc_default_timeout_ms;
};

void print_notes(const std::vector<mvtune::notification>& notes) {
  for (const auto& n : notes) std::printf("%s\n", mvtune::notification_text(n).c_str());
  std::fflush(stdout);
}

// Keeps the tool place while nothing else is asked; false when the connection is gone.
bool keep_alive(session& s) {
  if (!s.c.connected()) return false;
  if (clock_type::now() - s.last_request < keep_alive_period) return true;
  s.last_request = clock_type::now();
  uint8_t mode = 0;
  return s.c.trace_mode(&mode) != mvtune::tc_no_answer;
}

int connection_lost() {
  std::fprintf(stderr, "mvtune: the runtime has closed the connection\n");
  return 1;
}

int watch(session& s, double seconds) {
  const auto end = clock_type::now() + milliseconds(long(seconds * 1000));
  while (clock_type::now() < end) {
    print_notes(s.c.notifications(100));
    if (!keep_alive(s)) return connection_lost();
  }
  print_notes(s.c.notifications(0));
  return 0;
}

// A step runs in the runtime after the request has been answered: waits for its reports (the
// first within limit_ms, then until none has come for a while) so that the next request finds
// the step done. Returns whether anything came.
bool wait_step(session& s, uint32_t limit_ms) {
  const auto end = clock_type::now() + milliseconds(limit_ms);
  bool seen = false;
  auto quiet_since = clock_type::now();
  while (clock_type::now() < end && s.c.connected()) {
    auto notes = s.c.notifications(50);
    if (!notes.empty()) {
      seen = true;
      quiet_since = clock_type::now();
      print_notes(notes);
    } else if (seen && clock_type::now() - quiet_since > milliseconds(250)) {
      break;
    }
  }
  return seen;
}

// Says a failed request in words; 1.
int refused(const step& st, int r) {
  if (r == mvtune::tc_no_answer) {
    std::fprintf(stderr, "mvtune: %s: no answer from the runtime\n", st.text.c_str());
  } else if (r == mvtune::tc_bad_reply) {
    std::fprintf(stderr, "mvtune: %s: the runtime's answer is not one this tool understands\n",
                 st.text.c_str());
  } else if (st.what == op::download && r == flash_no_trial) {
    std::fprintf(stderr,
                 "mvtune: %s: refused: a project is on trial; confirm or revert it first (status %d)\n",
                 st.text.c_str(), r);
  } else {
    const char* why = tuning_status_text(r);
    std::fprintf(stderr, "mvtune: %s: refused: %s (status %d)\n", st.text.c_str(),
                 why ? why : "unknown status", r);
  }
  return 1;
}

const char* download_text(uint8_t state, unsigned long area) {
  if (state == tuning_state_tuning_mode)
    return "written; it runs when the runtime restarts (it then leaves tuning mode)";
  if (area == flash_area_passive)
    return "written into the passive copy; it runs on trial after the next restart, then confirm or revert";
  if (area == flash_area_primary)
    return "written into the primary copy (fl1014.bin), now the active copy; it runs after the next restart";
  return "written into the secondary copy (fl1017.bin), now the active copy; it runs after the next restart";
}

int run_step(session& s, const step& st) {
  mvtune::client& c = s.c;
  s.last_request = clock_type::now();
  int r = 0;
  bool said = false;  // printed its own result
  auto progress = [](uint32_t done, uint32_t total) {
    std::fprintf(stderr, "\r%u / %u bytes", done, total);
    std::fflush(stderr);
  };
  switch (st.what) {
    case op::status: {
      mvtune::runtime_status rs;
      r = c.status(&rs);
      if (!r)
        std::printf("state %u (%s)\nclock %u.%06u\ntrial seconds left %u\n", unsigned(rs.state),
                    state_text(rs.state), rs.seconds, rs.microseconds, unsigned(rs.trial_seconds));
      said = true;
      break;
    }
    case op::target: {
      mvtune::target_info t;
      r = c.target(&t);
      if (!r)
        std::printf("target %s number 0x%x version %u\n", t.identifier.c_str(), t.number,
                    unsigned(t.version));
      said = true;
      break;
    }
    case op::info: {
      mvtune::bytes info;
      r = c.program_info(&info);
      if (!r) {
        for (size_t k = 0; k < info.size(); ++k) std::printf("%02x%s", info[k], (k % 16 == 15) ? "\n" : " ");
        std::printf("\n");
      }
      said = true;
      break;
    }
    case op::download:
      r = c.download(uint16_t(st.a), st.image, progress);
      std::fputc('\n', stderr);
      if (!r) std::printf("%s\n", download_text(s.state, st.a));
      said = true;
      break;
    case op::upload: {
      mvtune::bytes image;
      r = c.upload(uint16_t(st.a), &image, progress);
      std::fputc('\n', stderr);
      if (!r) {
        std::ofstream out(st.file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
        out.flush();
        if (!out) {
          std::fprintf(stderr, "mvtune: %s: cannot write %s: %s\n", st.text.c_str(), st.file.c_str(),
                       std::strerror(errno));
          return 1;
        }
        std::printf("%zu bytes into %s\n", image.size(), st.file.c_str());
        said = true;
      }
      break;
    }
    case op::restart: r = c.restart(); break;
    case op::confirm: r = c.confirm(); break;
    case op::revert: r = c.revert(); break;
    case op::mode: {
      uint8_t m = 0;
      r = c.trace_mode(&m);
      if (!r) std::printf("trace mode %u\n", unsigned(m));
      said = true;
      break;
    }
    case op::watch: return watch(s, st.seconds);
    case op::force: r = c.force(uint16_t(st.a), st.v); break;
    case op::release: r = c.release(uint16_t(st.a)); break;
    case op::forced: {
      mvtune::value v;
      uint8_t forced = 0;
      r = c.read_forced(uint16_t(st.a), &v, &forced);
      // The runtime sends the value of a forced link only.
      if (!r && forced)
        std::printf("link %lu forced to %s\n", st.a, mvtune::value_text(v.type, v.bits).c_str());
      if (!r && !forced) std::printf("link %lu not forced\n", st.a);
      said = true;
      break;
    }
    case op::options_set: r = c.set_options(uint16_t(st.a), uint8_t(st.b), uint16_t(st.c)); break;
    case op::options_read: {
      uint8_t o = 0;
      uint16_t m = 0;
      r = c.read_options(uint16_t(st.a), &o, &m);
      if (!r) std::printf("link %lu options %u mask 0x%04x\n", st.a, unsigned(o), unsigned(m));
      said = true;
      break;
    }
    case op::param_write: r = c.write_param(uint16_t(st.a), uint8_t(st.b), st.v); break;
    case op::param_read: {
      mvtune::value v;
      r = c.read_param(uint16_t(st.a), uint8_t(st.b), &v);
      if (!r)
        std::printf("block %lu parameter %lu = %s\n", st.a, st.b, mvtune::value_text(v.type, v.bits).c_str());
      said = true;
      break;
    }
    case op::trace_on: r = c.trace_realtime(); break;
    case op::trace_off: r = c.trace_off(); break;
    case op::trace_time:
      r = c.trace_by_time(uint32_t(st.a));
      if (!r) s.step_ms = uint32_t(st.a);
      break;
    case op::trace_tag:
      r = c.trace_by_tag();
      if (!r) s.step_ms = 0;
      break;
    case op::trace_next: r = c.trace_next(); break;
    case op::trace_break: r = c.trace_break(uint16_t(st.a)); break;
    case op::trace_run: r = c.trace_run_to(uint16_t(st.a)); break;
  }
  if (r) return refused(st, r);
  if (!said) std::printf("%s: done\n", st.text.c_str());
  std::fflush(stdout);
  // A step trace's start, each next step and a run to a block run in the runtime after the
  // answer: their reports are waited for.
  if (st.what == op::trace_time || st.what == op::trace_tag || st.what == op::trace_next ||
      st.what == op::trace_run)
    wait_step(s, s.timeout + s.step_ms);
  else
    print_notes(c.notifications(0));
  return 0;
}

// Connects and asks the runtime's status. A tool that has just left may hold the runtime's one
// place for a moment, so both are tried again until the time-out.
int open_session(session& s) {
  const auto give_up = clock_type::now() + milliseconds(s.timeout);
  bool reached = false;
  for (;;) {
    const bool up = s.c.connect(s.address, uint16_t(s.port), 500);
    if (s.c.dropped()) reached = true;
    if (up) {
      reached = true;
      s.c.timeout_ms = std::min<uint32_t>(s.timeout, 1000);
      mvtune::runtime_status rs;
      const int r = s.c.status(&rs);
      s.c.timeout_ms = s.timeout;
      if (r == 0) {
        s.state = rs.state;
        return 0;
      }
      s.c.close();
    }
    if (clock_type::now() >= give_up) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  if (reached)
    std::fprintf(stderr, "mvtune: %s port %lu: the tool place is taken by another tool\n", s.address.c_str(),
                 s.port);
  else
    // The runtime takes one tool and keeps one more waiting; it refuses a third.
    std::fprintf(
        stderr,
        "mvtune: cannot connect to %s port %lu: no runtime listens there, or other tools hold its tool "
        "place\n",
        s.address.c_str(), s.port);
  return 1;
}

std::vector<std::string> split_words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Lines of standard input, read by a thread of their own so that notifications are printed
// while nothing is typed.
class line_reader {
 public:
  line_reader()
      : t_([this] {
          std::string line;
          while (std::getline(std::cin, line)) {
            std::lock_guard<std::mutex> g(m_);
            lines_.push_back(line);
          }
          std::lock_guard<std::mutex> g(m_);
          eof_ = true;
        }) {
    t_.detach();  // a blocked read of standard input is not waited for at the end
  }
  // The next line, or false when none has come (yet, or at the end: *eof says which).
  bool take(std::string* line, bool* eof) {
    std::lock_guard<std::mutex> g(m_);
    *eof = eof_ && lines_.empty();
    if (lines_.empty()) return false;
    *line = std::move(lines_.front());
    lines_.pop_front();
    return true;
  }

 private:
  std::mutex m_;
  std::deque<std::string> lines_;
  bool eof_ = false;
  std::thread t_;
};

int interactive(session& s) {
  line_reader in;
  int rc = 0;
  unsigned line_no = 0;
  bool in_trace = false;
  for (;;) {
    std::string line;
    bool eof = false;
    if (!in.take(&line, &eof)) {
      if (eof) break;
      print_notes(s.c.notifications(100));
      if (!keep_alive(s)) return connection_lost();
      continue;
    }
    ++line_no;
    const auto words = split_words(line);
    if (words.empty() || words[0][0] == '#') continue;
    std::vector<step> steps;
    std::string error;
    if (!parse_steps(words, &steps, &error, &in_trace)) {
      std::fprintf(stderr, "mvtune: line %u: %s\n", line_no, error.c_str());
      rc = std::max(rc, 2);
      continue;
    }
    for (const auto& st : steps) {
      if (run_step(s, st) != 0) {
        rc = std::max(rc, 1);
        break;
      }
    }
    if (!s.c.connected()) return connection_lost();
  }
  print_notes(s.c.notifications(0));
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  session s;
  s.address = "127.0.0.1";
  bool from_stdin = false;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && std::strcmp(argv[i], "-w") != 0; ++i) {
    const std::string opt = argv[i];
    if (opt == "--help" || opt == "-h") {
      print_usage(stdout);
      return 0;
    }
    if (opt == "--version") {
      std::printf("mvtune %s\n", MORVANE_VERSION);
      return 0;
    }
    if (opt == "-i") {
      from_stdin = true;
      continue;
    }
    if (opt != "-a" && opt != "-p" && opt != "-t") return usage_error("unknown option '" + opt + "'");
    if (i + 1 >= argc) return usage_error(opt + " wants a value after it");
    const std::string val = argv[++i];
    unsigned long n = 0;
    if (opt == "-a") {
      s.address = val;
    } else if (opt == "-p") {
      if (!number(val, 65535, &n) || n == 0)
        return usage_error("-p: '" + val + "' is not a port number (1-65535)");
      s.port = n;
    } else {
      if (!number(val, 600000, &n) || n == 0)
        return usage_error("-t: '" + val + "' is not a time-out in ms (1-600000)");
      s.timeout = uint32_t(n);
    }
  }
  std::vector<step> steps;
  if (from_stdin) {
    if (i < argc) return usage_error("-i reads the commands from standard input; none may follow it");
  } else {
    if (i >= argc) {
      print_usage(stderr);
      return 2;
    }
    std::string error;
    if (!parse_steps(std::vector<std::string>(argv + i, argv + argc), &steps, &error))
      return usage_error(error);
  }

  s.c.timeout_ms = s.timeout;
  int rc = open_session(s);
  if (rc == 0) {
    if (from_stdin) {
      rc = interactive(s);
    } else {
      for (const auto& st : steps)
        if ((rc = run_step(s, st)) != 0) break;
      if (rc == 0) print_notes(s.c.notifications(0));
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  s.c.close();
  std::_Exit(rc);  // the socket layer's threads need no orderly end in a one-shot tool
}
