// System information for the system block (CPU load, free memory) and the start-up sizing
// rules of the socket event queue and the ExSys message queues.
// cpu_load_percent keeps one previous sample and is meant for one caller at a time (the system
// block's task); free_memory_kb serialises on the sysinfo mutex. The sizing rules are pure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Cumulative times of the processors: idle, kernel (idle included) and user.
struct sysinfo_cpu_sample {
    uint64_t idle = 0;
    uint64_t kernel = 0;
    uint64_t user = 0;
};

void sysinfo_init();
// 0 to 100; 0 at the first call, while sys_stop_event is set, or when the times are unreadable.
uint32_t cpu_load_percent();
// Available physical memory in KiB (truncated to 32 bits); 0 while sys_stop_event is set or
// when it cannot be read.
uint32_t free_memory_kb();

// The machine's host name (gethostname) into out, at most size - 1 bytes and a zero; false
// (out empty) when it cannot be had.
bool sys_host_name(char* out, uint32_t size);

// Pure parts, for tests.
bool sysinfo_parse_stat(const std::string& proc_stat, sysinfo_cpu_sample* out);
// The load between two samples; before.kernel == 0 && before.user == 0 means no earlier sample.
uint32_t sysinfo_load_between(const sysinfo_cpu_sample& before, const sysinfo_cpu_sample& now);
// MemAvailable of /proc/meminfo in KiB; -1 when absent.
int64_t sysinfo_parse_meminfo(const std::string& proc_meminfo);

// One block instance as the sizing rules see it.
struct sizing_block {
    uint8_t type = 0;            // block type code
    uint8_t task = 0;            // task number
    uint8_t udp_flag = 0;        // Modbus TCP channels: 0 TCP, 1 UDP
    uint8_t max_connections = 0; // Modbus TCP slave channel
    // Source of the first incoming link (slave area blocks): its type code (0: no link) and
    // its maximum connections.
    uint8_t link_source_type = 0;
    uint8_t link_source_max_connections = 0;
};

uint32_t sizing_sock_event_queue(const std::vector<sizing_block>& blocks);
uint32_t sizing_exsys_queue(const std::vector<sizing_block>& blocks, uint8_t task);
