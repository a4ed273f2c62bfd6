// CPU load formula, /proc parsing and the start-up sizing rules.
#include "platform/sysinfo.h"
#include "platform/thread.h"

#include <gtest/gtest.h>

namespace {

// The load is 100 minus the idle share of kernel plus user time, where kernel time already
// includes idle. Half busy: idle grows 50, kernel 100, user 0, so 100 - 50/100*100 = 50.
TEST(Sysinfo, LoadBetweenSamples) {
  struct Case {
    const char* what;
    sysinfo_cpu_sample before, now;
    uint32_t load;
  };
  // The first case would give 75 by the formula, but an all-zero earlier sample means there is
  // none yet, so the answer is 0. The rounding cases therefore start from kernel 1.
  const Case cases[] = {
      {"first call", {0, 0, 0}, {500, 1000, 1000}, 0},
      {"half busy", {100, 200, 100}, {150, 300, 100}, 50},  // 50 idle of 100 kernel
      {"all idle", {100, 200, 100}, {200, 300, 100}, 0},
      {"all busy", {100, 200, 100}, {100, 250, 150}, 100},
      {"no time passed", {100, 200, 100}, {100, 200, 100}, 0},
      {"rounds half up", {0, 1, 0}, {7, 9, 0}, 13},             // 100 - 7/8*100 = 12.5
      {"rounds down", {0, 1, 0}, {2, 3, 1}, 33},                // 100 - 2/3*100 = 33.3
      {"idle counted past kernel", {0, 1, 0}, {20, 11, 0}, 0},  // negative load
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sysinfo_load_between(c.before, c.now), c.load);
  }
}

TEST(Sysinfo, ParseProcStat) {
  sysinfo_cpu_sample s;
  // Fields are grouped: user is 10 + 2, idle is 400 + 5, and kernel takes 30, both idle fields and
  // 6 + 7 + 8, giving 456. The cpu0 line must not be added to the total.
  ASSERT_TRUE(sysinfo_parse_stat("cpu  10 2 30 400 5 6 7 8 0 0\ncpu0 1 1 1 1 1 1 1 1\n", &s));
  EXPECT_EQ(s.user, 12u);
  EXPECT_EQ(s.idle, 405u);
  EXPECT_EQ(s.kernel, 30u + 405u + 6u + 7u + 8u);
  EXPECT_FALSE(sysinfo_parse_stat("", &s));
  EXPECT_FALSE(sysinfo_parse_stat("intr 1 2 3\n", &s));
  // A cpu line with too few fields is refused, not read as zeros.
  EXPECT_FALSE(sysinfo_parse_stat("cpu 1 2\n", &s));
}

TEST(Sysinfo, ParseMeminfo) {
  // MemAvailable is taken, not the smaller MemFree; without that line the answer is -1.
  EXPECT_EQ(sysinfo_parse_meminfo("MemTotal:  1000 kB\nMemFree:  200 kB\nMemAvailable:  734 kB\n"), 734);
  EXPECT_EQ(sysinfo_parse_meminfo("MemTotal:  1000 kB\n"), -1);
}

TEST(Sysinfo, LiveQueries) {
  sysinfo_init();
  EXPECT_EQ(cpu_load_percent(), 0u);  // the first call after start-up
  EXPECT_LE(cpu_load_percent(), 100u);
  EXPECT_GT(free_memory_kb(), 1024u);
  // while the system stops both answer 0
  if (!sys_stop_event) {
    ASSERT_EQ(event_create(&sys_stop_event, 0), 1);
  }
  event_set(&sys_stop_event);
  EXPECT_EQ(free_memory_kb(), 0u);
  EXPECT_EQ(cpu_load_percent(), 0u);
  // Left set, the event would keep later queries in this process at 0.
  event_reset(&sys_stop_event);
  EXPECT_GT(free_memory_kb(), 1024u);
}

// Stand-ins for two driver modules, with what each says it needs.
uint32_t fake_tcp = 0, fake_udp = 0;
// Adds to the totals instead of assigning, so that several modules can share them.
void fake_sock(uint32_t* tcp, uint32_t* udp) {
  *tcp += fake_tcp;
  *udp += fake_udp;
}
uint32_t fake_exsys(uint8_t task) { return task == 1 ? 4u : task == 2 ? 7u : 0u; }
uint32_t other_exsys(uint8_t task) { return task == 2 ? 3u : 0u; }
const sizing_needs fake_module = {fake_sock, fake_exsys};
// A module without socket needs leaves that function null, and the sum must skip it.
const sizing_needs other_module = {nullptr, other_exsys};

TEST(Sizing, SocketEventQueueAddsWhatTheModulesNeed) {
  struct Case {
    const char* what;
    uint32_t tcp, udp;  // what the modules add
    uint32_t size;
  };
  // The size is 6 + 4 * tcp + 2 * udp: four connections and one MQTT connection give 6 + 4 * 5 =
  // 26.
  const Case cases[] = {
      {"nothing", 0, 0, 6},
      {"a TCP slave with 4 connections and an MQTT connection", 5, 0, 26},
      {"a TCP slave with 10 connections", 10, 0, 46},
      {"a TCP master", 1, 0, 10},
      {"a UDP master", 0, 1, 8},
  };
  sizing_unregister_all();
  EXPECT_EQ(sock_event_queue_size(), 6u);  // no module registered
  sizing_register(&fake_module);
  // Counted twice, 5 TCP would give 46 instead of 26.
  sizing_register(&fake_module);  // once is enough
  sizing_register(&other_module);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_tcp = c.tcp;
    fake_udp = c.udp;
    EXPECT_EQ(sock_event_queue_size(), c.size);
  }
  sizing_unregister_all();
}

TEST(Sizing, ExsysNeedsAreTheSumOfTheModules) {
  sizing_unregister_all();
  sizing_register(&fake_module);
  sizing_register(&other_module);
  sizing_register(&fake_module);
  EXPECT_EQ(sizing_exsys_needs(0), 0u);
  EXPECT_EQ(sizing_exsys_needs(1), 4u);
  // 7 from one module plus 3 from the other; a doubled registration would give 17.
  EXPECT_EQ(sizing_exsys_needs(2), 10u);
  sizing_unregister_all();
  EXPECT_EQ(sizing_exsys_needs(2), 0u);
}

}  // namespace
