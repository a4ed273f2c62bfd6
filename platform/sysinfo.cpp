// System information and start-up sizing (sysinfo.h): CPU load and free memory from /proc, the
// host name, and the sums of what the driver modules registered for the queue sizes.
#include "platform/sysinfo.h"

#include "platform/thread.h"

#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace {

std::mutex mem_mutex;
sysinfo_cpu_sample previous;  // one caller at a time

std::string read_text(const char* path) {
  std::ifstream f(path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::mutex sizing_mutex;
std::vector<const sizing_needs*> sizing_modules;

}  // namespace

static bool stopping() { return sys_stop_event && event_poll(&sys_stop_event); }

void sysinfo_init() {
  // The memory query needs no entry point looked up; the mutex is a static object.
}

bool sysinfo_parse_stat(const std::string& text, sysinfo_cpu_sample* out) {
  std::istringstream in(text);
  std::string label;
  if (!(in >> label) || label != "cpu") return false;
  uint64_t v[8] = {};
  int n = 0;
  while (n < 8 && in >> v[n]) ++n;
  if (n < 4) return false;
  // user nice system idle iowait irq softirq steal
  const uint64_t idle = v[3] + v[4];
  out->idle = idle;
  out->user = v[0] + v[1];
  out->kernel = v[2] + idle + v[5] + v[6] + v[7];
  return true;
}

uint32_t sysinfo_load_between(const sysinfo_cpu_sample& before, const sysinfo_cpu_sample& now) {
  double load = -1;
  if (before.kernel != 0 || before.user != 0) {
    const double idle = double(now.idle) - double(before.idle);
    const double busy =
        (double(now.kernel) - double(before.kernel)) + (double(now.user) - double(before.user));
    load = 100.0 - idle / busy * 100.0;
  }
  if (std::isnan(load) || load < 0) return 0;
  if (load > 100) return 100;
  return static_cast<uint32_t>(std::lround(load));
}

uint32_t cpu_load_percent() {
  if (stopping()) return 0;
  sysinfo_cpu_sample now;
  if (!sysinfo_parse_stat(read_text("/proc/stat"), &now)) return 0;
  const uint32_t load = sysinfo_load_between(previous, now);
  previous = now;
  return load;
}

int64_t sysinfo_parse_meminfo(const std::string& text) {
  std::istringstream in(text);
  std::string key;
  int64_t value = 0;
  std::string unit;
  while (in >> key >> value) {
    std::getline(in, unit);
    if (key == "MemAvailable:") return value;
  }
  return -1;
}

uint32_t free_memory_kb() {
  if (stopping()) return 0;
  std::lock_guard<std::mutex> g(mem_mutex);
  const int64_t kb = sysinfo_parse_meminfo(read_text("/proc/meminfo"));
  if (kb >= 0) return static_cast<uint32_t>(kb);
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) return 0;
  return static_cast<uint32_t>((uint64_t(si.freeram) * si.mem_unit) >> 10);
}

void sizing_register(const sizing_needs* needs) {
  if (!needs) return;
  std::lock_guard<std::mutex> g(sizing_mutex);
  for (const sizing_needs* n : sizing_modules)
    if (n == needs) return;
  sizing_modules.push_back(needs);
}

void sizing_unregister_all() {
  std::lock_guard<std::mutex> g(sizing_mutex);
  sizing_modules.clear();
}

uint32_t sock_event_queue_size() {
  uint32_t tcp = 1, udp = 1;
  std::lock_guard<std::mutex> g(sizing_mutex);
  for (const sizing_needs* n : sizing_modules)
    if (n->sock) n->sock(&tcp, &udp);
  return 2 * (udp + 2 * tcp);
}

uint32_t sizing_exsys_needs(uint8_t task) {
  uint32_t entries = 0;
  std::lock_guard<std::mutex> g(sizing_mutex);
  for (const sizing_needs* n : sizing_modules)
    if (n->exsys) entries += n->exsys(task);
  return entries;
}

bool sys_host_name(char* out, uint32_t size) {
  if (!out || size == 0) return false;
  out[0] = 0;
  if (::gethostname(out, size) != 0) {
    out[0] = 0;
    return false;
  }
  out[size - 1] = 0;  // a name cut at the size is not terminated by gethostname
  return out[0] != 0;
}
