// CPU load formula, /proc parsing and the start-up sizing rules.
#include "platform/sysinfo.h"
#include "platform/thread.h"

#include <gtest/gtest.h>

namespace {

TEST(Sysinfo, LoadBetweenSamples)
{
    struct Case {
        const char* what;
        // Each sample lists idle, kernel and user time in that order, and kernel time includes the
        // idle time. The load is 100 minus the idle share of the kernel and user time passed.
        sysinfo_cpu_sample before, now;
        uint32_t load;
    };
    // An all-zero earlier sample counts as no sample at all: the first row would otherwise give
    // 75, from 500 idle of 2000, but must give 0.
    const Case cases[] = {
        {"first call", {0, 0, 0}, {500, 1000, 1000}, 0},
        {"half busy", {100, 200, 100}, {150, 300, 100}, 50}, // 50 idle of 100 kernel
        {"all idle", {100, 200, 100}, {200, 300, 100}, 0},
        {"all busy", {100, 200, 100}, {100, 250, 150}, 100},
        {"no time passed", {100, 200, 100}, {100, 200, 100}, 0},
        {"rounds half up", {0, 1, 0}, {7, 9, 0}, 13},            // 100 - 7/8*100 = 12.5
        {"rounds down", {0, 1, 0}, {2, 3, 1}, 33},               // 100 - 2/3*100 = 33.3
        {"idle counted past kernel", {0, 1, 0}, {20, 11, 0}, 0}, // negative load
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sysinfo_load_between(c.before, c.now), c.load);
    }
}

TEST(Sysinfo, ParseProcStat)
{
    sysinfo_cpu_sample s;
    ASSERT_TRUE(sysinfo_parse_stat("cpu  10 2 30 400 5 6 7 8 0 0\ncpu0 1 1 1 1 1 1 1 1\n", &s));
    // User time is 10 + 2 and idle time 400 + 5. The cpu0 line that follows must not be added to
    // these sums.
    EXPECT_EQ(s.user, 12u);
    EXPECT_EQ(s.idle, 405u);
    EXPECT_EQ(s.kernel, 30u + 405u + 6u + 7u + 8u);
    EXPECT_FALSE(sysinfo_parse_stat("", &s));
    EXPECT_FALSE(sysinfo_parse_stat("intr 1 2 3\n", &s));
    // A cpu line with too few numbers is refused, not filled up with zeros.
    EXPECT_FALSE(sysinfo_parse_stat("cpu 1 2\n", &s));
}

TEST(Sysinfo, ParseMeminfo)
{
    // The answer is the 734 of MemAvailable, not the 200 of MemFree; without that line it is -1.
    EXPECT_EQ(sysinfo_parse_meminfo("MemTotal:  1000 kB\nMemFree:  200 kB\nMemAvailable:  734 kB\n"), 734);
    EXPECT_EQ(sysinfo_parse_meminfo("MemTotal:  1000 kB\n"), -1);
}

TEST(Sysinfo, LiveQueries)
{
    sysinfo_init();
    EXPECT_EQ(cpu_load_percent(), 0u); // the first call after start-up
    EXPECT_LE(cpu_load_percent(), 100u);
    EXPECT_GT(free_memory_kb(), 1024u);
    // while the system stops both answer 0
    if (!sys_stop_event) {
        ASSERT_EQ(event_create(&sys_stop_event, 0), 1);
    }
    event_set(&sys_stop_event);
    EXPECT_EQ(free_memory_kb(), 0u);
    EXPECT_EQ(cpu_load_percent(), 0u);
    // The event is shared by the whole process, so it is reset here, or later callers would still
    // get 0.
    event_reset(&sys_stop_event);
    EXPECT_GT(free_memory_kb(), 1024u);
}

sizing_block blk(uint8_t type, uint8_t task = 0, uint8_t udp = 0, uint8_t conns = 0, uint8_t src = 0,
                 uint8_t src_conns = 0)
{
    sizing_block b;
    b.type = type;
    b.task = task;
    b.udp_flag = udp;
    b.max_connections = conns;
    b.link_source_type = src;
    b.link_source_max_connections = src_conns;
    return b;
}

TEST(Sizing, SocketEventQueue)
{
    struct Case {
        const char* what;
        std::vector<sizing_block> blocks;
        uint32_t size;
    };
    // The base is 6. A TCP master adds 4, and a block with udp flag 1 adds 2 whatever its
    // connection count. The 26 fits 6 + 4 * 4 for the slave's connections + 4 for the MQTT block.
    const Case cases[] = {
        {"no such blocks", {blk(0x64), blk(0x6f)}, 6},
        {"tcp slave with 4 and an mqtt connection", {blk(0x70, 0, 0, 4), blk(0x68)}, 26},
        {"master with udp flag 2 adds nothing", {blk(0x6d, 0, 2)}, 6},
        {"tcp master", {blk(0x6d)}, 10},
        {"udp master", {blk(0x6d, 0, 1)}, 8},
        {"slave with 0 connections", {blk(0x70, 0, 0, 0)}, 6},
        {"udp slave", {blk(0x70, 0, 1, 9)}, 8},
        {"slave with udp flag 3", {blk(0x70, 0, 3, 9)}, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sizing_sock_event_queue(c.blocks), c.size);
    }
}

TEST(Sizing, ExsysQueue)
{
    const std::vector<sizing_block> blocks = {
        blk(2, 1), blk(2, 1), blk(2, 1), blk(114, 1, 0, 0, 0x71), // task 1: 10 + 3 + 1
        blk(1, 2), blk(106, 2), blk(120, 2), blk(115, 2, 0, 0, 0x70, 5), blk(116, 2, 0, 0, 0x6d, 7),
        blk(116, 2), // task 2: 10 + 3 + 5
        blk(0x64, 3), blk(107, 4), blk(108, 4), blk(119, 4),
    };
    struct Case {
        uint8_t task;
        uint32_t length;
    };
    // Only blocks of the asked task count towards its queue. Task 0 has none and keeps the base of
    // 10, as does task 3, whose 0x64 block adds nothing; the three blocks of task 4 give 13.
    const Case cases[] = {{0, 10}, {1, 14}, {2, 18}, {3, 10}, {4, 13}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.task));
        EXPECT_EQ(sizing_exsys_queue(blocks, c.task), c.length);
    }
}

} // namespace
