// JSON documents through the runtime: the CPU the whole runtime process spends per document
// message it publishes, next to the CPU mosquitto_pub spends sending the same text, in one run
// against one mosquitto.
// The runtime runs a project of 10 document roots in a 1 ms task, each with N value members
// (N = 10, then 200) fed by a sine generator, so that every document is rebuilt and published in
// every pass; its CPU (all threads, from /proc/PID/task/*/schedstat) over a window is divided by
// the messages a subscriber (mosquitto_sub) counted in it. mosquitto_pub -l then sends one of
// the runtime's texts as many times, and its CPU per message is taken the same way (the CPU of
// its start and connect left out).
// Usage: json_bench PATH_TO_MORVANECORE [window seconds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_process.h"
#include "mqtt/blocks.h"
#include "tests/test_ports.h"
#include "tools/image_builder.h"

namespace {

namespace fs = std::filesystem;
using benchproc::child;
using benchproc::cpu_ns;
using benchproc::read_text;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int documents = 10;

// Writes all of s to the child's standard input.
bool write_all(child& c, const std::string& s) {
  for (size_t at = 0; at < s.size();) {
    const ssize_t n = ::write(c.in, s.data() + at, s.size() - at);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Lines of a file that another process appends to.
size_t lines_of(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  size_t n = 0;
  char buf[1 << 16];
  while (f.read(buf, sizeof buf) || f.gcount() > 0)
    n += static_cast<size_t>(std::count(buf, buf + f.gcount(), '\n'));
  return n;
}

template <class F>
bool wait_until(F cond, std::chrono::milliseconds limit) {
  const auto end = clock_type::now() + limit;
  while (clock_type::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

std::vector<uint8_t> document_project(uint16_t broker_port, int members) {
  using imgb::text;
  using imgb::u16;
  using imgb::u8;
  imgb::image img;
  img.target = imgb::target_info{};
  constexpr uint16_t group = 20;
  std::vector<imgb::block> blocks{
      imgb::system_block(1, 100),
      imgb::task_block(2, 1),
      {fb_mqtt_group_code,
       0,
       group,
       0,
       {text("127.0.0.1"), u16(broker_port), text("json-bench"), text(""), text(""), u16(60), u16(3000),
        u8(0), u16(0), text(""), text(""), text("")}}};
  std::vector<imgb::link> links;
  std::vector<imgb::param> params{imgb::param_uint(1, 1, 1, 1)};
  uint16_t link_id = 1, param_id = 2;
  auto link = [&](uint16_t src, uint8_t out, uint16_t dst, uint8_t in) {
    links.push_back({.id = link_id++, .src = src, .src_out = out, .dst = dst, .dst_in = in});
  };
  for (int d = 0; d < documents; ++d) {
    const uint16_t root = static_cast<uint16_t>(1000 + 300 * d), pub = root + 1, on = root + 2,
                   sine = root + 3;
    blocks.push_back({fb_json_build_doc_code, 0, root, 0, {}});
    blocks.push_back({fb_mqtt_pub_doc_code, 0, pub, 0, {text("doc/" + std::to_string(d))}});
    // A constant true (a move block of a bool parameter) runs a sine generator whose output
    // changes in every pass.
    blocks.push_back({0x0b, 0, on, 0, {u8(vt_bool), u8(0)}});
    params.push_back(imgb::param_bool(param_id++, on, 1, true));
    blocks.push_back({0x08, 0, sine, 0, {}});
    params.push_back(imgb::param_float(param_id++, sine, 1, 100.0f));
    params.push_back(imgb::param_uint(param_id++, sine, 2, 60000));
    params.push_back(imgb::param_float(param_id++, sine, 3, 0.3f * static_cast<float>(d)));
    link(on, 1, sine, 1);
    link(group, 1, pub, 1);
    link(root, 1, pub, 2);
    for (int m = 0; m < members; ++m) {
      const uint16_t id = static_cast<uint16_t>(root + 10 + m);
      char name[32];
      std::snprintf(name, sizeof name, "sensor_%03d", m);
      blocks.push_back({fb_json_build_value_code, 0, id, 0, {text(name), u8(0)}});
      link(root, 2, id, 1);
      link(sine, 1, id, 2);
    }
  }
  for (size_t i = 0; i < blocks.size(); i += 4000)
    img.blocks({blocks.begin() + i, blocks.begin() + std::min(blocks.size(), i + 4000)});
  for (size_t i = 0; i < links.size(); i += 4000)
    img.links({links.begin() + i, links.begin() + std::min(links.size(), i + 4000)});
  img.params(params);
  return img.bytes();
}

struct row {
  int members = 0;
  double runtime_us = -1, runtime_rate = 0, peer_us = -1;
  size_t text_bytes = 0;
  bool ok = false;
};

// Subscribes with mosquitto_sub to a topic filter; one line per message (its topic) in a file.
bool start_counter(child& sub, uint16_t port, const std::string& filter, const fs::path& out,
                   const char* id) {
  return sub.start(
      {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-i", id, "-t", filter, "-F", "%t"},
      out.string());
}

row measure(const std::string& runtime, const fs::path& dir, uint16_t port, int members, int window_s) {
  row r;
  r.members = members;
  const std::string tag = std::to_string(members);
  const std::vector<uint8_t> image = document_project(port, members);
  if (image.empty()) {
    std::fprintf(stderr, "the project could not be built\n");
    return r;
  }

  // The runtime.
  std::string sample;
  {
    child sub;
    benchproc::runtime_process rt;
    const fs::path counted = dir / ("rt_count" + tag), rt_dir = dir / ("runtime" + tag);
    if (!start_counter(sub, port, "doc/#", counted, "json-bench-count")) {
      std::fprintf(stderr, "mosquitto_sub cannot start\n");
      return r;
    }
    std::this_thread::sleep_for(300ms);
    if (!rt.start(runtime, rt_dir, image, testports::pick()) ||
        !wait_until([&] { return lines_of(counted) > 1000; }, 20s)) {
      std::fprintf(stderr, "the runtime publishes no documents:\n%s\n", read_text(rt.out).c_str());
      return r;
    }
    std::this_thread::sleep_for(1s);  // warm-up
    const size_t n0 = lines_of(counted);
    const double c0 = static_cast<double>(cpu_ns(rt.proc.pid));
    const auto t0 = clock_type::now();
    std::this_thread::sleep_for(std::chrono::seconds(window_s));
    const double c1 = static_cast<double>(cpu_ns(rt.proc.pid));
    const size_t n1 = lines_of(counted);
    const double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
    if (n1 > n0 && c0 >= 0 && c1 >= c0) {
      r.runtime_us = (c1 - c0) / 1000.0 / static_cast<double>(n1 - n0);
      r.runtime_rate = static_cast<double>(n1 - n0) / secs;
    }
    rt.proc.stop();
    sub.stop();
    // One document as the runtime sent it (retained at the broker).
    child one;
    const fs::path one_out = dir / ("sample" + tag);
    if (one.start({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", "doc/0", "-C", "1",
                   "-W", "10"},
                  one_out.string()))
      wait_until([&] { return lines_of(one_out) >= 1; }, 10s);
    one.stop();
    sample = read_text(one_out);
    if (!sample.empty() && sample.back() == '\n') sample.pop_back();
    r.text_bytes = sample.size();
  }
  if (sample.empty() || sample.front() != '{') {
    std::fprintf(stderr, "no document text to send with mosquitto_pub\n");
    return r;
  }

  // mosquitto_pub sending the same text as often as the runtime sent documents in a second
  // (at least 2000 times).
  {
    const size_t count = std::max<size_t>(2000, static_cast<size_t>(r.runtime_rate));
    child sub, pub;
    const fs::path counted = dir / ("peer_count" + tag);
    if (!start_counter(sub, port, "peer/#", counted, "json-bench-peer-count")) return r;
    std::this_thread::sleep_for(300ms);
    if (!pub.start({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-i", "json-bench-pub",
                    "-t", "peer/" + tag, "-l"},
                   (dir / ("pub" + tag + ".out")).string(), true) ||
        !write_all(pub, sample + "\n") || !wait_until([&] { return lines_of(counted) >= 1; }, 10s)) {
      std::fprintf(stderr, "mosquitto_pub sends nothing\n");
      return r;
    }
    const double c0 = static_cast<double>(cpu_ns(pub.pid));
    std::string lines;
    lines.reserve((sample.size() + 1) * 100);
    for (int i = 0; i < 100; ++i) lines += sample + "\n";
    bool written = true;
    for (size_t i = 0; i < count / 100 && written; ++i) written = write_all(pub, lines);
    const size_t sent = count / 100 * 100;
    const bool all = written && wait_until([&] { return lines_of(counted) >= sent + 1; }, 60s);
    const double c1 = static_cast<double>(cpu_ns(pub.pid));
    if (!all) {
      std::fprintf(stderr, "mosquitto_pub: %zu of %zu messages arrived\n", lines_of(counted) - 1, sent);
      return r;
    }
    if (c0 >= 0 && c1 >= c0) r.peer_us = (c1 - c0) / 1000.0 / static_cast<double>(sent);
  }
  r.ok = r.runtime_us > 0 && r.peer_us > 0;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH_TO_MORVANECORE [window seconds]\n", argv[0]);
    return 2;
  }
  const std::string runtime = argv[1];
  const int window_s = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  char tmpl[] = "/tmp/json_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  std::vector<row> rows;
  {
    const uint16_t port = testports::pick();
    // No limit on the messages the broker queues for a subscriber: a count must not lose any.
    std::ofstream(dir / "mosquitto.conf") << "listener " << port << " 127.0.0.1\nallow_anonymous true\n"
                                          << "persistence false\nlog_dest none\nmax_queued_messages 0\n";
    child broker;
    if (!broker.start({"mosquitto", "-c", (dir / "mosquitto.conf").string()},
                      (dir / "broker.out").string())) {
      std::fprintf(stderr, "mosquitto cannot start\n");
      return 1;
    }
    std::this_thread::sleep_for(500ms);
    for (int members : {10, 200}) rows.push_back(measure(runtime, dir, port, members, window_s));
  }
  bool ok = true;
  std::printf("Summary\n");
  std::printf("JSON documents: %d roots of N float members rebuilt and sent in every pass of a 1 ms task\n",
              documents);
  std::printf(
      "  members  text bytes  runtime us/msg  messages/s  mosquitto_pub us/msg  runtime/mosquitto_pub\n");
  for (const row& r : rows) {
    if (!r.ok) {
      std::printf("  %7d  FAILED (see above)\n", r.members);
      ok = false;
      continue;
    }
    std::printf("  %7d  %10zu  %14.2f  %10.0f  %20.2f  %20.1fx\n", r.members, r.text_bytes, r.runtime_us,
                r.runtime_rate, r.peer_us, r.runtime_us / r.peer_us);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ok ? 0 : 1;
}
