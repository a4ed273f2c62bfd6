// OPC UA server benchmark: node-opcua clients against the runtime's server (the real binary with
// a project of 250 Int32 variables written by clients) and against a minimal node-opcua server
// with the same variables, in one run. Rows: Read of 10 values with 1 and with 10 clients, Read
// of 1000 values (each variable four times), Write of 200 values; each client repeats its
// request back to back for a fixed time (MORVANE_BENCH_UA_SECONDS, default 3) and the answers
// must all be Good. Each client is a process of its own, so that the clients' side is not one
// Node thread. A summary with the requests per second of both servers and their ratio ends the
// output.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/test_ports.h"
#include "tools/image_builder.h"

namespace {

namespace fs = std::filesystem;

// A block has at most 255 outgoing links, so a server block at most 255 variables.
constexpr int variables = 250;
constexpr int start_ms = 60000;

// A child process with its standard input and output on pipes (standard error is inherited).
class child {
 public:
  child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(out[1], 1);
      ::dup2(in[0], 0);
      for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    out_ = out[0];
    in_ = in[1];
  }
  ~child() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (in_ >= 0) ::close(in_);
  }
  child(const child&) = delete;
  child& operator=(const child&) = delete;

  // Reads lines until one contains piece (true) or the time runs out or the output ends.
  bool wait_for(const std::string& piece, int ms, std::string* line_out = nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      size_t nl;
      while ((nl = buf_.find('\n')) != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        seen_ += line + "\n";
        if (line.find(piece) != std::string::npos) {
          if (line_out) *line_out = line;
          return true;
        }
      }
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
              .count());
      if (left <= 0 || out_ < 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) continue;
      char tmp[4096];
      const ssize_t n = ::read(out_, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  void send(const std::string& text) {
    if (in_ >= 0 && ::write(in_, text.data(), text.size()) < 0) return;
  }
  const std::string& seen() const { return seen_; }
  void stop(int sig) {
    if (pid_ > 0) ::kill(-pid_, sig);
  }
  int wait_exit(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      }
      ::usleep(10000);
    }
    return -1;
  }

 private:
  int pid_ = -1;
  int out_ = -1, in_ = -1;
  std::string buf_, seen_;
};

// The runtime's project: a server block and 250 Int32 variables written by clients (0x8f, no
// time-out, no write-back) in the folder Bench, run every 100 ms.
std::vector<uint8_t> project(uint16_t port) {
  using namespace imgb;
  image img;
  img.target = target_info{};
  std::vector<imgb::block> blocks = {system_block(1, 1000),
                                     task_block(2, 100),
                                     {0x8c, 0, 3, 100, {u16(port), u8(0), u8(0), text(""), text("")}}};
  std::vector<imgb::link> links;
  for (int i = 0; i < variables; ++i) {
    const std::string id = "V" + std::to_string(i);
    const uint16_t b = static_cast<uint16_t>(10 + i);
    blocks.push_back({0x8f, 0, b, 100, {text(id), text(id), text(""), text("Bench"), u8(5), u16(0), u8(0)}});
    links.push_back({static_cast<uint16_t>(1 + i), 3, 1, b, 1});
  }
  // A record holds at most 64 KiB: the blocks and links go in several.
  for (size_t i = 0; i < blocks.size(); i += 200)
    img.blocks({blocks.begin() + long(i), blocks.begin() + long(std::min(blocks.size(), i + 200))});
  for (size_t i = 0; i < links.size(); i += 1000)
    img.links({links.begin() + long(i), links.begin() + long(std::min(links.size(), i + 1000))});
  return img.bytes();
}

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

struct row {
  const char* label;
  const char* op;
  int clients;
  double rate[2] = {0, 0};  // runtime, node-opcua
};

// Requests per second of `clients` node-opcua clients doing op against url; < 0 on failure.
double measure(const std::string& url, const char* op, int clients, double seconds,
               const std::vector<std::string>& env) {
  const std::string script = std::string(MORVANE_SOURCE_DIR) + "/bench/opcua_bench_client.js";
  std::vector<std::unique_ptr<child>> procs;
  for (int i = 0; i < clients; ++i)
    procs.push_back(std::make_unique<child>(
        std::vector<std::string>{"node", script, url, op, std::to_string(seconds)}, env));
  for (auto& p : procs) {
    if (!p->wait_for("\"ready\"", start_ms)) {
      std::fprintf(stderr, "client for %s did not get ready:\n%s\n", op, p->seen().c_str());
      return -1;
    }
  }
  for (auto& p : procs) p->send("go\n");
  long total = 0;
  for (auto& p : procs) {
    std::string line;
    if (!p->wait_for("\"result\"", static_cast<int>(seconds * 1000) + start_ms, &line)) {
      std::fprintf(stderr, "client for %s gave no result:\n%s\n", op, p->seen().c_str());
      return -1;
    }
    const size_t c = line.find("\"count\":");
    const size_t b = line.find("\"bad\":");
    if (c == std::string::npos || b == std::string::npos || std::atol(line.c_str() + b + 6) != 0) {
      std::fprintf(stderr, "client for %s: %s\n", op, line.c_str());
      return -1;
    }
    total += std::atol(line.c_str() + c + 8);
  }
  return static_cast<double>(total) / seconds;
}

}  // namespace

int main() {
  const double seconds = std::atof(env_or("MORVANE_BENCH_UA_SECONDS", "3").c_str());
  const std::vector<std::string> env = {"NODE_PATH=" + std::string(MORVANE_SOURCE_DIR) +
                                        "/tests/node_modules"};

  char tmpl[] = "/tmp/uabench.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  struct cleanup {
    fs::path p;
    ~cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } clean{dir};

  const uint16_t rt_port = testports::pick();
  const std::vector<uint8_t> image = project(rt_port);
  if (image.empty()) return 1;
  std::ofstream(dir / "bench.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  child runtime({MORVANE_RUNTIME, "-n", "bench", "-f", (dir / "bench.bin").string()},
                {"MORVANECORE_SYSDIR=" + dir.string()});
  if (!runtime.wait_for("System started...", start_ms)) {
    std::fprintf(stderr, "the runtime did not start:\n%s\n", runtime.seen().c_str());
    return 1;
  }
  const uint16_t node_port = testports::pick();
  child node({"node", std::string(MORVANE_SOURCE_DIR) + "/bench/opcua_bench_server.js",
              std::to_string(node_port), std::to_string(variables)},
             env);
  if (!node.wait_for("\"ready\"", start_ms)) {
    std::fprintf(stderr, "the node-opcua server did not start:\n%s\n", node.seen().c_str());
    return 1;
  }
  const std::string urls[2] = {"opc.tcp://127.0.0.1:" + std::to_string(rt_port),
                               "opc.tcp://127.0.0.1:" + std::to_string(node_port)};

  row rows[] = {
      {"Read of 10 values, 1 client", "read10", 1},
      {"Read of 10 values, 10 clients", "read10", 10},
      {"Read of 1000 values, 1 client", "read1000", 1},
      {"Write of 200 values, 1 client", "write200", 1},
  };
  int status = 0;
  for (row& r : rows) {
    for (int side = 0; side < 2; ++side) {
      r.rate[side] = measure(urls[side], r.op, r.clients, seconds, env);
      std::printf("%-32s %-10s %10.1f requests/s\n", r.label, side == 0 ? "runtime" : "node-opcua",
                  r.rate[side]);
      std::fflush(stdout);
      if (r.rate[side] < 0) status = 1;
    }
  }
  runtime.stop(SIGINT);
  runtime.wait_exit(30000);

  std::printf("\nSummary\n");
  std::printf("OPC UA requests per second, node-opcua clients, %.0f s per row\n", seconds);
  std::printf("%-32s %12s %12s %8s\n", "", "runtime", "node-opcua", "ratio");
  for (const row& r : rows) {
    const double ratio = r.rate[1] > 0 ? r.rate[0] / r.rate[1] : 0;
    std::printf("%-32s %12.1f %12.1f %7.2fx\n", r.label, r.rate[0], r.rate[1], ratio);
  }
  return status;
}
