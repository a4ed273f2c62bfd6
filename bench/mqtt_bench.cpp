// MQTT through the runtime, measured from outside against the same mosquitto in one run.
//  1. Round trip of 1000 messages, one at a time: mosquitto_pub -> broker -> runtime (an echo
//     project: a subscriber on "in" feeding a publisher on "out", in a 1 ms task) -> broker ->
//     subscriber, next to mosquitto_pub -> broker -> subscriber on a topic the runtime does not
//     touch. Both publishers are mosquitto_pub -l processes fed line by line; the subscriber is
//     a bare client on one connection. Each probe leaves after a random pause of up to two task
//     periods, so it meets the task at a random moment of its cycle: the runtime's share is then
//     the wait for the next pass (half a period at the median) plus what the runtime adds itself.
//  2. A burst of messages on "in" sent in one write: the time until the echo shows the burst's
//     last value (and keeps it), as messages taken per second, next to the broker alone passing
//     the same burst on to the subscriber.
// Usage: mqtt_bench PATH_TO_MORVANECORE [round trips] [burst size] [task period ms]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_process.h"
#include "tests/test_ports.h"
#include "mqtt/blocks.h"
#include "tests/mqtt/raw_client.h"
#include "tools/image_builder.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms_since(clock_type::time_point t0) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

using benchproc::child;
using benchproc::read_text;
using benchproc::wait_text;

size_t lines_of(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

std::vector<uint8_t> echo_project(uint16_t broker_port, uint16_t period_ms) {
  using imgb::text;
  using imgb::u16;
  using imgb::u8;
  imgb::image img;
  img.target = imgb::target_info{};
  img.blocks({imgb::system_block(1, 100),
              imgb::task_block(2, period_ms),
              {fb_mqtt_group_code,
               0,
               20,
               0,
               {text("127.0.0.1"), u16(broker_port), text("bench"), text(""), text(""), u16(60), u16(3000),
                u8(0), u16(0), text(""), text(""), text("")}},
              {fb_mqtt_sub_value_code, 0, 21, 0, {text("in"), u8(vt_int), u16(0), u8(0)}},
              {fb_mqtt_pub_value_code, 0, 22, 0, {text("out"), u8(0)}}});
  img.links({{.id = 1, .src = 20, .src_out = 1, .dst = 21, .dst_in = 1},
             {.id = 2, .src = 20, .src_out = 1, .dst = 22, .dst_in = 1},
             {.id = 3, .src = 21, .src_out = 1, .dst = 22, .dst_in = 2}});
  img.params({imgb::param_uint(1, 1, 1, 1)});
  return img.bytes();
}

struct percentiles {
  double min = 0, p50 = 0, p99 = 0, max = 0;
};
percentiles of(std::vector<double> v) {
  percentiles p;
  if (v.empty()) return p;
  std::sort(v.begin(), v.end());
  p.min = v.front();
  p.p50 = v[v.size() / 2];
  p.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  p.max = v.back();
  return p;
}

// Sends value on the publisher and waits for it on topic at the subscriber; ms, or -1.
double round_trip(child& pub, mqtt_raw::client& sub, const std::string& topic, int value) {
  const std::string want = std::to_string(value);
  const auto t0 = clock_type::now();
  if (!pub.write_line(want)) return -1;
  mqtt_raw::message m;
  while (sub.next(&m, 3000))
    if (m.topic == topic && m.payload == want) return ms_since(t0);
  return -1;
}

// Sends count messages 1..count on topic in one write and waits until the subscriber has seen
// last on watch; ms until then, or -1. `kept` tells whether nothing else followed for 300 ms.
double burst(mqtt_raw::client& sender, mqtt_raw::client& sub, const std::string& topic,
             const std::string& watch, int count, bool* kept) {
  std::string bytes;
  for (int i = 1; i <= count; ++i) bytes += mqtt_raw::publish_packet(topic, std::to_string(i));
  const std::string last = std::to_string(count);
  const auto t0 = clock_type::now();
  if (!sender.send_all(bytes)) return -1;
  mqtt_raw::message m;
  double took = -1;
  while (sub.next(&m, 10000)) {
    if (m.topic == watch && m.payload == last) {
      took = ms_since(t0);
      break;
    }
  }
  *kept = took >= 0;
  while (sub.next(&m, 300))
    if (m.topic == watch && m.payload != last) *kept = false;
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH_TO_MORVANECORE [round trips] [burst size] [task period ms]\n",
                 argv[0]);
    return 2;
  }
  const std::string runtime = argv[1];
  const int trips = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int burst_size = argc > 3 ? std::atoi(argv[3]) : 20000;
  const int period = argc > 4 ? std::atoi(argv[4]) : 1;
  if (trips <= 0 || burst_size <= 0 || period <= 0 || period > 1000) {
    std::fprintf(stderr,
                 "round trips, burst size and task period must be positive (period at most 1000 ms)\n");
    return 2;
  }
  char tmpl[] = "/tmp/mqtt_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  int rc = 1;
  {
    const uint16_t port = testports::pick();
    std::ofstream(dir / "mosquitto.conf") << "listener " << port << " 127.0.0.1\nallow_anonymous true\n"
                                          << "persistence false\nlog_dest none\n";
    child broker;
    if (!broker.start({"mosquitto", "-c", (dir / "mosquitto.conf").string()},
                      (dir / "broker.out").string())) {
      std::fprintf(stderr, "mosquitto cannot start\n");
      return 1;
    }
    mqtt_raw::client sub, sender;
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
      up = sub.connect(port, "bench-sub");
      if (!up) {
        sub.close();
        std::this_thread::sleep_for(50ms);
      }
    }
    benchproc::runtime_process rt;
    child pub_rt, pub_direct;
    const fs::path rt_out = dir / "runtime.out";
    if (!up || !sub.subscribe("out") || !sub.subscribe("direct") || !sender.connect(port, "bench-burst") ||
        !rt.start(runtime, dir, echo_project(port, static_cast<uint16_t>(period)), testports::pick())) {
      std::fprintf(stderr, "set-up failed:\n%s\n", read_text(rt_out).c_str());
      return 1;
    }
    const std::vector<std::string> pub_args = {"mosquitto_pub",      "-h", "127.0.0.1", "-p",
                                               std::to_string(port), "-l"};
    auto with = [&](const char* id, const char* topic) {
      std::vector<std::string> a = pub_args;
      a.insert(a.end(), {"-i", id, "-t", topic});
      return a;
    };
    if (!pub_rt.start(with("bench-pub-in", "in"), (dir / "pub_in.out").string(), true) ||
        !pub_direct.start(with("bench-pub-direct", "direct"), (dir / "pub_direct.out").string(), true)) {
      std::fprintf(stderr, "mosquitto_pub cannot start\n");
      return 1;
    }
    // The runtime is connected and subscribed once its echo works.
    bool echo = false;
    for (int i = 0; i < 40 && !echo; ++i) echo = round_trip(pub_rt, sub, "out", 1000000 + i) >= 0;
    for (int i = 0; i < 20; ++i) round_trip(pub_direct, sub, "direct", 1000000 + i);  // warm-up
    if (!echo) {
      std::fprintf(stderr, "the runtime's echo does not work:\n%s\n", read_text(rt_out).c_str());
      return 1;
    }
    std::vector<double> through, direct;
    int lost = 0;
    // Fixed seed: the same pauses in every run.
    std::mt19937 rng(26);
    std::uniform_int_distribution<int> pause_us(0, 2 * period * 1000);
    auto pause = [&] { std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng))); };
    for (int i = 1; i <= trips; ++i) {
      pause();
      const double a = round_trip(pub_rt, sub, "out", i);
      pause();
      const double b = round_trip(pub_direct, sub, "direct", i);
      if (a < 0 || b < 0) ++lost;
      if (a >= 0) through.push_back(a);
      if (b >= 0) direct.push_back(b);
    }
    const size_t lines_before = lines_of(read_text(rt_out));
    bool kept_rt = false, kept_direct = false;
    const double burst_rt = burst(sender, sub, "in", "out", burst_size, &kept_rt);
    const double burst_direct = burst(sender, sub, "direct", "direct", burst_size, &kept_direct);
    const percentiles t = of(through), d = of(direct);
    std::printf("Summary\n");
    std::printf("round trip over %d messages at random moments (ms)   min      p50      p99      max\n",
                trips);
    std::printf("  broker only                                   %7.3f  %7.3f  %7.3f  %7.3f\n", d.min, d.p50,
                d.p99, d.max);
    std::printf("  broker + runtime (%4d ms task)                %7.3f  %7.3f  %7.3f  %7.3f\n", period, t.min,
                t.p50, t.p99, t.max);
    std::printf("  added by the runtime                          %7.3f  %7.3f  %7.3f\n", t.min - d.min,
                t.p50 - d.p50, t.p99 - d.p99);
    const double goal = period / 2.0 + 0.2;
    std::printf(
        "  added p50 %.3f ms, goal at most the median wait for the next pass + 0.2 ms = %.3f ms: %s\n",
        t.p50 - d.p50, goal, t.p50 - d.p50 <= goal ? "met" : "NOT met");
    std::printf("  messages without an answer: %d\n", lost);
    std::printf("burst of %d messages in one write\n", burst_size);
    std::printf("  runtime: last value after %8.1f ms = %9.0f messages/s, newest value kept: %s\n", burst_rt,
                burst_rt > 0 ? burst_size / burst_rt * 1000.0 : 0.0, kept_rt ? "yes" : "NO");
    std::printf("  broker alone to one subscriber: %8.1f ms = %9.0f messages/s\n", burst_direct,
                burst_direct > 0 ? burst_size / burst_direct * 1000.0 : 0.0);
    std::printf("  runtime log lines during the bursts: %zu\n", lines_of(read_text(rt_out)) - lines_before);
    rc = (lost == 0 && kept_rt && burst_rt > 0) ? 0 : 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
