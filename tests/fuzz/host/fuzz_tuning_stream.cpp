// The tuning port's stream reassembly (tuning_on_data) on arbitrary bytes split into arbitrary
// deliveries: frames cut across deliveries, several in one, a bad start byte. Each input is a
// sequence of {control byte, up to 127 data bytes}: the low 7 bits give the length of the block
// the connection receives, the top bit delivers the data event after it (one more event comes
// at the end). The connection is a record of the socket layer with a receive queue and no socket.
// Checked: every frame sent is whole and well-formed, and no request is handled twice (a
// restart request is acted on at most as often as its bytes arrived).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/tuning.h"
#include "host/tuning_port.h"
#include "platform/log.h"
#include "platform/posix/sock_internal.h"
#include "platform/queue.h"

namespace {

uint32_t restarts = 0;

uint8_t send(uint16_t len, const uint8_t* f, uint8_t) {
  if (len < 4 || len > tuning_max_frame || f[0] != tuning_start_byte || uint32_t(f[1]) + 2 != len)
    std::abort();
  return 0;
}
uint8_t read_area(uint16_t, uint32_t* size, uint8_t* buf) {
  static const std::vector<uint8_t> image(300, 0x5A);
  if (buf) {
    if (*size < image.size()) return 6;
    std::memcpy(buf, image.data(), image.size());
  }
  *size = uint32_t(image.size());
  return 0;
}
uint8_t write_area(uint16_t, uint32_t size, const uint8_t*) { return size & 1 ? 6 : 0; }
uint32_t max_write() { return 16384; }
uint8_t restart() {
  ++restarts;
  return 0;
}
int8_t trace(uint8_t, uint32_t op, uint32_t) { return op == 4 ? -3 : 0; }
int8_t options(uint8_t, uint16_t, uint8_t, uint8_t, uint16_t) { return 0; }
int8_t forced(uint8_t, uint16_t, uint8_t, const stored_value*) { return 0; }
int8_t param(uint8_t, uint16_t, uint8_t, uint8_t, const stored_value*) { return 0; }
uint8_t mode() { return 0; }
uint8_t select(uint8_t op) { return op > 1 ? 31 : 32; }
uint8_t info(uint32_t* len, uint8_t** p) {
  static uint8_t bytes[30] = {};
  *len = sizeof bytes;
  *p = bytes;
  return 0;
}
uint8_t close_client() { return 0; }

sock_record conn;

bool init() {
  log_set_destination("", 0, nullptr);
  log_set_level(0);
  const tuning_hooks h{send,   read_area, write_area, max_write, restart, trace,       options,
                       forced, param,     mode,       select,    info,    close_client};
  tuning_set_hooks(&h);
  tuning_set_heartbeat_timing(3600000, 3600000);
  tuning_client_start();
  conn.socket = -1;  // no socket: a disconnect after a receive failure does nothing
  conn.descriptor.kind = SOCK_KIND_ACCEPTED;
  conn.rx = queue_create(4096, 0);
  return conn.rx != nullptr;
}

void deliver() {
  sock_event ev;
  ev.code = SOCK_EV_DATA;
  tuning_on_data(&conn, &ev);
}

// Restart requests in the bytes: 33 02 08 tag.
uint32_t restart_frames(const std::vector<uint8_t>& s) {
  uint32_t n = 0;
  for (size_t i = 0; i + 3 < s.size(); ++i)
    if (s[i] == tuning_start_byte && s[i + 1] == 2 && s[i + 2] == tuning_rq_restart) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = init();
  if (!ready) std::abort();
  restarts = 0;
  std::vector<uint8_t> stream;
  size_t pos = 0;
  while (pos < size) {
    const uint8_t ctl = data[pos++];
    size_t len = ctl & 0x7F;
    if (len > size - pos) len = size - pos;
    if (len > 0) {
      if (queue_put(conn.rx, data + pos, uint32_t(len), nullptr, 0, nullptr) != 1) std::abort();
      stream.insert(stream.end(), data + pos, data + pos + len);
    }
    pos += len;
    if (ctl & 0x80) deliver();
  }
  deliver();
  if (restarts > restart_frames(stream)) std::abort();
  // What the connection kept for a frame's rest goes with it (as when the tool goes).
  sock_event gone;
  gone.code = SOCK_EV_PEER_GONE;
  tuning_on_accept(nullptr, &gone);
  queue_flush(conn.rx);
  tuning_client_start();
  tuning_free_transfer();
  return 0;
}
