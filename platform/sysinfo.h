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

// Start-up sizing. Each driver module that raises socket events or posts ExSys messages
// registers what it needs for the loaded program, counted over its own block types (this
// layer knows none); the start-up registers them before it sizes the queues. Registration
// and sizing run in the start-up thread, before the queues are made.
struct sizing_needs {
  // Adds the module's stream connections to *tcp and its datagram sockets to *udp.
  void (*sock)(uint32_t* tcp, uint32_t* udp);
  // The module's message entries for the ExSys task of that number.
  uint32_t (*exsys)(uint8_t task);
};
// Kept by address; the same record registered again counts once.
void sizing_register(const sizing_needs* needs);
void sizing_unregister_all();
// Entries of the socket event queue: 2 x (udp + 2 x tcp), tcp and udp each 1 plus what the
// modules need (6 for a program without such blocks).
uint32_t sock_event_queue_size();
// What the modules need of the message queue of ExSys task `task` (0 without such blocks).
uint32_t sizing_exsys_needs(uint8_t task);
