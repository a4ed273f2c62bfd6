// mvtune: the tuning client on the command line.
//   mvtune [-a address] [-p port] [-t timeout_ms] command [arguments]
// Prints what the runtime answers; exits 0 on success, 1 on a refusal (the status is printed),
// 2 on a usage error, 3 when the runtime cannot be reached or does not answer.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tools/tuning_client.h"

namespace {

// A new command needs a line here, an entry in the shapes table and a branch in the chain of main.
const char* usage_text =
    "usage: mvtune [-a address] [-p port] [-t timeout_ms] command [arguments]\n"
    "commands:\n"
    "  status                      runtime clock, state and remaining trial seconds\n"
    "  target                      the runtime's target\n"
    "  info                        the running project's program info (hex)\n"
    "  download AREA FILE          writes FILE into area 1 (passive), 3 (primary) or 4 (secondary)\n"
    "  upload AREA FILE            reads area 1 to 4 into FILE\n"
    "  restart                     restarts the runtime\n"
    "  confirm | revert            keeps or drops the project on trial\n"
    "  trace on|off                realtime trace on / trace off\n"
    "  trace time MS | tag | next  step traces\n"
    "  trace break BLOCK | run BLOCK\n"
    "  mode                        the trace mode\n"
    "  watch SECONDS               prints the notifications that arrive\n"
    "  force LINK TYPE VALUE       TYPE: bool, float, int, uint, any\n"
    "  release LINK | forced LINK\n"
    "  options LINK [OPTIONS MASK] reads, or sets, a link's invert bit and quality mask\n"
    "  param BLOCK NO [TYPE VALUE] reads, or writes, a block parameter\n"
    "  trace commands accept -w SECONDS after them to print notifications meanwhile\n";

int usage()
{
  std::fputs(usage_text, stderr);
  return 2;
}

// Base 0 accepts decimal, hex with 0x and octal with a leading 0, so "010" is 8. *out is written
// only on success, so a caller's default survives a refused text.
bool number(const char* s, unsigned long max, unsigned long* out)
{
  char* end = nullptr;
  // strtoul sets errno on overflow but does not clear it, so an old value would look like a
  // failure here.
  errno = 0;
  const unsigned long v = std::strtoul(s, &end, 0);
  // Refuses an empty text, leftover characters such as in "12x", a value too large for unsigned
  // long, and one above max.
  if (!*s || *end || errno || v > max) return false;
  *out = v;
  return true;
}

// Turns a client result into the exit code: the two tc_ codes mean no usable answer and give 3,
// any other nonzero value is the runtime's refusal and gives 1.
int report(int r)
{
  if (r == 0) return 0;
  if (r == mvtune::tc_no_answer) {
    std::fprintf(stderr, "no answer\n");
    return 3;
  }
  if (r == mvtune::tc_bad_reply) {
    std::fprintf(stderr, "unexpected answer\n");
    return 3;
  }
  std::fprintf(stderr, "refused: status %d\n", r);
  return 1;
}

void watch(mvtune::client& c, double seconds)
{
  // Fractions work down to a millisecond: 1.5 becomes 1500. The steady clock keeps the wait right
  // when the system time is changed.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(long(seconds * 1000));
  while (std::chrono::steady_clock::now() < end) {
    for (const auto& n : c.notifications(100)) std::printf("%s\n", mvtune::notification_text(n).c_str());
    // Output to a pipe or file is buffered in blocks; without the flush the lines would appear
    // late.
    std::fflush(stdout);
    // Tested after printing, so notifications already collected are shown before a lost connection
    // ends the wait.
    if (!c.connected()) break;
  }
}

const char* state_text(uint8_t s)
{
  switch (s) {
    case 1:
      return "tuning mode";
    case 2:
      return "running";
    case 3:
      return "new project written, not started";
    case 4:
      return "on trial";
    default:
      return "unknown";
  }
}

}  // namespace

int main(int argc, char** argv)
{
  std::string address = "127.0.0.1";
  unsigned long port = 12000, timeout = mvtune::tc_default_timeout_ms;
  int i = 1;
  // Options come as pairs of name and value, up to the first word that does not start with a dash:
  // in "-p 12001 status" i ends at 3. A negative number after the command is therefore not taken
  // for an option.
  for (; i < argc && argv[i][0] == '-'; i += 2) {
    if (i + 1 >= argc) return usage();
    const std::string opt = argv[i];
    if (opt == "-a") {
      address = argv[i + 1];
    } else if (opt == "-p") {
      if (!number(argv[i + 1], 65535, &port) || port == 0) return usage();
    } else if (opt == "-t") {
      if (!number(argv[i + 1], 600000, &timeout)) return usage();
    } else {
      return usage();
    }
  }
  if (i >= argc) return usage();
  std::vector<std::string> args(argv + i, argv + argc);
  double wait_s = 0;
  // Looked for only in the last two words, so "trace on -w 5" becomes "trace on" with wait_s 5.
  // The command word cannot be -w, as the option loop would have refused it, so at least one word
  // remains. A text that is no number gives 0, which means no wait.
  if (args.size() >= 2 && args[args.size() - 2] == "-w") {
    wait_s = std::atof(args.back().c_str());
    args.resize(args.size() - 2);
  }
  const std::string cmd = args[0];
  // Checks the index first, so a missing argument reads as a bad number and not as an access
  // beyond args.
  auto arg_num = [&](size_t k, unsigned long max, unsigned long* out) {
    return k < args.size() && number(args[k].c_str(), max, out);
  };

  // The command and its number of arguments are checked before the runtime is bothered.
  struct shape {
    const char* name;
    // Both limits count the command word itself: force with link, type and value is 4.
    size_t min, max;
  };
  const shape shapes[] = {{"status", 1, 1},   {"target", 1, 1},  {"info", 1, 1},    {"download", 3, 3},
                          {"upload", 3, 3},   {"restart", 1, 1}, {"confirm", 1, 1}, {"revert", 1, 1},
                          {"mode", 1, 1},     {"watch", 2, 2},   {"trace", 2, 3},   {"force", 4, 4},
                          {"release", 2, 2},  {"forced", 2, 2},  {"options", 2, 4}, {"param", 3, 5}};
  bool known = false;
  // This is a first sieve. The branches below make the finer tests, such as that options takes 2
  // or 4 words but not 3, and that numbers are in range.
  for (const auto& sh : shapes) known |= cmd == sh.name && args.size() >= sh.min && args.size() <= sh.max;
  if (!known) return usage();

  mvtune::client c;
  c.timeout_ms = uint32_t(timeout);
  // A tool that has just left may still hold the runtime's one place for a moment: retry.
  bool up = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  while (!up && std::chrono::steady_clock::now() < give_up) {
    // A failed attempt is followed by a pause of 100 ms, so the loop does not spin when
    // connections are refused at once. The timeout covers all attempts together.
    up = c.connect(address, uint16_t(port), 500);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!up) {
    std::fprintf(stderr, "cannot connect to %s port %lu\n", address.c_str(), port);
    return 3;
  }
  // Stays 0 for watch, which has no status of its own and so counts as success.
  int r = 0;
  unsigned long a = 0, b = 0;
  if (cmd == "status" && args.size() == 1) {
    mvtune::runtime_status s;
    r = c.status(&s);
    if (!r)
      std::printf("state %u (%s)\nclock %u.%06u\ntrial seconds left %u\n", unsigned(s.state), state_text(s.state),
                  s.seconds, s.microseconds, unsigned(s.trial_seconds));
  } else if (cmd == "target" && args.size() == 1) {
    mvtune::target_info t;
    r = c.target(&t);
    if (!r) std::printf("target %s number 0x%x version %u\n", t.identifier.c_str(), t.number, unsigned(t.version));
  } else if (cmd == "info" && args.size() == 1) {
    mvtune::bytes info;
    r = c.program_info(&info);
    if (!r) {
      // Breaks the line after 16 bytes: k 15 ends the first row, k 31 the second.
      for (size_t k = 0; k < info.size(); ++k) std::printf("%02x%s", info[k], (k % 16 == 15) ? "\n" : " ");
      std::printf("\n");
    }
  } else if (cmd == "download" && args.size() == 3 && arg_num(1, 65535, &a)) {
    std::ifstream in(args[2], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", args[2].c_str());
      return 2;
    }
    // The braces matter: with parentheses this line would declare a function instead of reading
    // the file.
    const mvtune::bytes image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    r = c.download(uint16_t(a), image, [](uint32_t done, uint32_t total) {
      // The carriage return redraws the progress on one line, and the flush shows it although no
      // newline has been written. The newline after the call ends that line, also when the
      // download fails.
      std::printf("\r%u / %u bytes", done, total);
      std::fflush(stdout);
    });
    std::printf("\n");
    if (!r) std::printf("written; it runs after the next restart\n");
  } else if (cmd == "upload" && args.size() == 3 && arg_num(1, 65535, &a)) {
    mvtune::bytes image;
    r = c.upload(uint16_t(a), &image, [](uint32_t done, uint32_t total) {
      std::printf("\r%u / %u bytes", done, total);
      std::fflush(stdout);
    });
    std::printf("\n");
    if (!r) {
      // The file is opened only after the upload succeeded, so a refusal does not empty an
      // existing one.
      std::ofstream out(args[2], std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
      if (!out) {
        std::fprintf(stderr, "cannot write %s\n", args[2].c_str());
        return 2;
      }
    }
  } else if (cmd == "restart" && args.size() == 1) {
    r = c.restart();
  } else if (cmd == "confirm" && args.size() == 1) {
    r = c.confirm();
  } else if (cmd == "revert" && args.size() == 1) {
    r = c.revert();
  } else if (cmd == "mode" && args.size() == 1) {
    uint8_t m = 0;
    r = c.trace_mode(&m);
    if (!r) std::printf("trace mode %u\n", unsigned(m));
  } else if (cmd == "watch" && args.size() == 2) {
    watch(c, std::atof(args[1].c_str()));
  } else if (cmd == "trace" && args.size() >= 2) {
    const std::string op = args[1];
    if (op == "on" && args.size() == 2) {
      r = c.trace_realtime();
    } else if (op == "off" && args.size() == 2) {
      r = c.trace_off();
    } else if (op == "time" && arg_num(2, 0xFFFFFFFFul, &a) && args.size() == 3) {
      r = c.trace_by_time(uint32_t(a));
    } else if (op == "tag" && args.size() == 2) {
      r = c.trace_by_tag();
    } else if (op == "next" && args.size() == 2) {
      r = c.trace_next();
    } else if (op == "break" && arg_num(2, 65535, &a) && args.size() == 3) {
      r = c.trace_break(uint16_t(a));
    } else if (op == "run" && arg_num(2, 65535, &a) && args.size() == 3) {
      r = c.trace_run_to(uint16_t(a));
    } else {
      return usage();
    }
  } else if (cmd == "force" && args.size() == 4 && arg_num(1, 65535, &a)) {
    mvtune::value v;
    // The text is parsed before the call, so a bad type or value exits with 2 and nothing is
    // forced.
    if (!mvtune::parse_value(args[2], args[3], &v)) return usage();
    r = c.force(uint16_t(a), v);
  } else if (cmd == "release" && args.size() == 2 && arg_num(1, 65535, &a)) {
    r = c.release(uint16_t(a));
  } else if (cmd == "forced" && args.size() == 2 && arg_num(1, 65535, &a)) {
    mvtune::value v;
    uint8_t forced = 0;
    r = c.read_forced(uint16_t(a), &v, &forced);
    if (!r) std::printf("link %lu %s%s\n", a, forced ? "forced to " : "not forced, ", mvtune::value_text(v.type, v.bits).c_str());
  } else if (cmd == "options" && (args.size() == 2 || args.size() == 4) && arg_num(1, 65535, &a)) {
    // Four words set the options, two read them. The invert bit may be 0 or 1 and the mask has 16
    // bits, so the casts below lose nothing.
    if (args.size() == 4) {
      unsigned long o = 0, m = 0;
      if (!arg_num(2, 1, &o) || !arg_num(3, 65535, &m)) return usage();
      r = c.set_options(uint16_t(a), uint8_t(o), uint16_t(m));
    } else {
      uint8_t o = 0;
      uint16_t m = 0;
      r = c.read_options(uint16_t(a), &o, &m);
      if (!r) std::printf("link %lu options %u mask 0x%04x\n", a, unsigned(o), unsigned(m));
    }
  } else if (cmd == "param" && (args.size() == 3 || args.size() == 5) && arg_num(1, 65535, &a) &&
             arg_num(2, 255, &b)) {
    // Five words write the parameter, three read it. The limits 65535 and 255 tested above make
    // the narrowing casts exact.
    if (args.size() == 5) {
      mvtune::value v;
      if (!mvtune::parse_value(args[3], args[4], &v)) return usage();
      r = c.write_param(uint16_t(a), uint8_t(b), v);
    } else {
      mvtune::value v;
      r = c.read_param(uint16_t(a), uint8_t(b), &v);
      if (!r) std::printf("block %lu parameter %lu = %s\n", a, b, mvtune::value_text(v.type, v.bits).c_str());
    }
  } else {
    return usage();
  }
  const int rc = report(r);
  // Waits only after a success, and on the same connection, before it is closed below.
  if (rc == 0 && wait_s > 0) watch(c, wait_s);
  // The queries listed here have printed their own answer, so they get no "done". options and
  // param are queries only in their short form, hence the tests of the word count.
  if (rc == 0 && cmd != "status" && cmd != "target" && cmd != "info" && cmd != "mode" && cmd != "forced" &&
      cmd != "watch" && !(cmd == "options" && args.size() == 2) && !(cmd == "param" && args.size() == 3))
    std::printf("done\n");
  // _Exit need not flush the stdio buffers and runs no destructors, so both the flush and the
  // close must come before it.
  std::fflush(stdout);
  c.close();
  std::_Exit(rc);  // the socket layer's threads need no orderly end in a one-shot tool
}
