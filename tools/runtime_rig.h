// An in-process runtime for tests and benchmarks that need the engine, the tuning port and the
// project storage running together, and watch the cycle of a task from inside: the program's
// block types plus two of the rig's own, a program of a chosen shape, the start and stop, and a
// raw tool connection on the tuning port whose reading can be stopped.
// One rig per process: start() once, stop() once (the engine, the socket layer and the tuning
// port are process-wide). The meter and the crossing writer are read and switched from any
// thread through atomics.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rig {

// The meter block (code 0x5a): notes the time of each of its runs, without allocating; its
// output 1 is a constant 1.
constexpr uint8_t meter_code = 0x5a;
// The crossing writer (code 0x5b): while switched on, writes a new value to its output 1 in
// every run; while off, writes nothing.
constexpr uint8_t writer_code = 0x5b;

struct program_shape {
  uint16_t cycle_ms = 1;        // the cycle of task 0, which holds the meter
  uint16_t param_blocks = 100;  // sine generators of task 0, each reading three parameters
  uint16_t traced_links = 200;  // top-level links out of the sine generators, changing each run
  uint16_t crossing_links = 0;  // links of the writer in task 1 into a block of task 0
  bool system_block = true;     // a system block in task 0 (period 100 ms)
};
std::vector<uint8_t> build_program(const program_shape& shape);

// Starts the runtime in `folder` (it becomes the working folder; the project files go there)
// with the image, its tuning port on `port`. False when the image cannot be loaded.
bool start(const std::vector<uint8_t>& image, uint16_t port, const std::string& folder);
// Sets the stop event, stops the tasks and the socket layer.
void stop();

// The meter: the intervals between its runs since the last reset, in microseconds.
void meter_reset();
std::vector<int64_t> meter_intervals_us();

void writer_enable(bool on);

// Cycle lateness figures of a set of intervals: interval minus the cycle, in microseconds.
struct lateness {
  int64_t p50 = 0, p99 = 0, max = 0;
  size_t cycles = 0;
};
lateness lateness_of(const std::vector<int64_t>& intervals_us, uint32_t cycle_ms);

// A tool on the tuning port, on a raw socket with a small receive buffer, so that a tool that
// stops reading fills the connection soon.
class tool {
 public:
  tool() = default;
  ~tool();
  tool(const tool&) = delete;
  tool& operator=(const tool&) = delete;
  // Retries for up to limit_ms while the listener opens.
  bool connect(uint16_t port, uint32_t limit_ms = 10000);
  bool send_frame(uint8_t code, uint8_t tag, const std::vector<uint8_t>& payload = {});
  // Reads until a frame of that code has come (true) or limit_ms has passed.
  bool wait_frame(uint8_t code, uint32_t limit_ms);
  // Reads whatever has come, without waiting; false once the runtime has closed the connection.
  bool drain();
  void close();

 private:
  int fd_ = -1;
  std::vector<uint8_t> rx_;
};

}  // namespace rig
