// The tuning frame parser on arbitrary received bytes, handed in the way the tuning port does
// (what a parse consumed is never handed in again), against hooks that accept everything.
// Every frame the parser sends must be whole and well-formed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/tuning.h"

namespace {

std::vector<uint8_t> image(700, 0x5A);

uint8_t send(uint16_t len, const uint8_t* f, uint8_t) {
  if (len < 4 || len > tuning_max_frame || f[0] != tuning_start_byte || uint32_t(f[1]) + 2 != len)
    std::abort();
  return 0;
}
uint8_t read_area(uint16_t, uint32_t* size, uint8_t* buf) {
  if (buf) {
    if (*size < image.size()) return 6;
    std::memcpy(buf, image.data(), image.size());
  }
  *size = uint32_t(image.size());
  return 0;
}
uint8_t write_area(uint16_t, uint32_t size, const uint8_t* data) {
  volatile uint8_t sink = 0;
  for (uint32_t i = 0; i < size; ++i) sink = sink ^ data[i];
  return size & 1 ? 6 : 0;
}
uint32_t max_write() { return 16384; }
uint8_t restart() { return 0; }
int8_t trace(uint8_t, uint32_t op, uint32_t) { return op == 4 ? -3 : 0; }
int8_t options(uint8_t, uint16_t id, uint8_t, uint8_t, uint16_t) { return id == 1 ? 22 : 0; }
int8_t forced(uint8_t, uint16_t, uint8_t, const stored_value*) { return 0; }
int8_t param(uint8_t, uint16_t, uint8_t, uint8_t, const stored_value*) { return 0; }
uint8_t mode() { return 3; }
uint8_t select(uint8_t op) { return op > 1 ? 31 : 0; }
uint8_t info(uint32_t* len, uint8_t** p) {
  static uint8_t bytes[40] = {};
  *len = sizeof bytes;
  *p = bytes;
  return 0;
}
uint8_t close_client() { return 0; }

bool init() {
  const tuning_hooks h{send,   read_area, write_area, max_write, restart, trace,       options,
                       forced, param,     mode,       select,    info,    close_client};
  tuning_set_hooks(&h);
  tuning_set_heartbeat_timing(3600000, 3600000);
  tuning_client_start();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = init();
  (void)ready;
  if (size > 65535) size = 65535;
  std::vector<uint8_t> rx(data, data + size);
  size_t pos = 0;
  bool failed = false;
  while (pos < rx.size()) {
    uint16_t consumed = 0;
    const int8_t r = tuning_process_frames(uint16_t(rx.size() - pos), rx.data() + pos, &consumed);
    if (consumed > rx.size() - pos) std::abort();
    pos += consumed;
    if (r < 0) {
      if (failed) break;
      failed = true;
      continue;
    }
    failed = false;
    if (consumed == 0) break;  // an incomplete frame waits for its rest
  }
  tuning_free_transfer();
  return 0;
}
