// The development tool's side of the tuning protocol: a connection to a runtime's tuning port,
// requests with their replies, downloads and uploads in blocks, and the trace notifications.
// Used by `mvtune` and by the end-to-end tests. Runs on the socket layer (started on the first
// connect); received bytes are collected by the socket event thread under the client's own
// lock, and every request waits for its reply on the calling thread. One thread per client.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mvtune {

using bytes = std::vector<uint8_t>;

struct frame {
  uint8_t code = 0;
  uint8_t tag = 0;
  bytes payload;  // after the tag
};

// A value as frames carry it: type (0 bool, 1 float, 2 int, 3 uint, 4 any), then 32 bits.
struct value {
  uint8_t type = 0;
  uint32_t bits = 0;
};
struct cell {
  uint8_t type = 0;
  uint16_t quality = 0;
  uint32_t bits = 0;
};

struct runtime_status {
  uint32_t seconds = 0;
  uint32_t microseconds = 0;
  uint8_t state = 0;  // 1 tuning mode, 2 normal run, 3 new project written, 4 on trial
  uint16_t trial_seconds = 0;
};

struct target_info {
  uint32_t number = 0;
  uint16_t version = 0;
  std::string identifier;
};

// A notification: trace value (code 11), block about to run (15), break block reached (37).
struct notification {
  uint8_t code = 0;
  uint8_t tag = 0;
  uint16_t id = 0;     // link id (11) or block id (15, 37)
  uint8_t forced = 0;  // 11
  cell seen;           // 11
};

// Results: 0 success, a status of the runtime (reply 6), or one of these.
constexpr int tc_no_answer = -1;  // nothing within the time-out, or the connection is gone
constexpr int tc_bad_reply = -2;  // an answer of the wrong code or shape

constexpr uint32_t tc_default_timeout_ms = 3000;

class client {
 public:
  client();
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // Connects (IPv4 numeric address) and waits for the connection; false when it did not come.
  bool connect(const std::string& address, uint16_t port, uint32_t timeout_ms = tc_default_timeout_ms);
  void close();
  bool connected() const;
  // Whether a connection of this client has ended since the last connect (the runtime took it
  // and let it go: its one tool place is taken).
  bool dropped() const;
  // Waits until the runtime has dropped the connection; false on time-out.
  bool wait_disconnected(uint32_t timeout_ms);

  // Raw traffic (framing tests).
  bool send_raw(const bytes& data);
  bool send_frame(uint8_t code, uint8_t tag, const bytes& payload);
  // The next frame received, notifications included.
  std::optional<frame> next_frame(uint32_t timeout_ms);
  // The next frame with this tag that is not a notification; notifications met on the way are
  // kept for notifications().
  std::optional<frame> reply(uint8_t tag, uint32_t timeout_ms);

  // Requests.
  int status(runtime_status* out);
  int target(target_info* out);
  int program_info(bytes* out);
  int trace_mode(uint8_t* out);
  // Download in blocks of at most 240 bytes; progress(bytes sent, total) after each block.
  int download(uint16_t area, const bytes& image,
               const std::function<void(uint32_t, uint32_t)>& progress = {});
  int upload(uint16_t area, bytes* out, const std::function<void(uint32_t, uint32_t)>& progress = {});
  int restart();
  int confirm();
  int revert();
  int trace_realtime();
  int trace_off();
  int trace_by_time(uint32_t step_ms);
  int trace_by_tag(uint32_t arg = 0);
  int trace_next();
  int trace_break(uint16_t block_id);  // 0 when the break is set (the pause comes as code 37)
  int trace_run_to(uint16_t block_id);
  int force(uint16_t link_id, value v);
  int release(uint16_t link_id);
  int read_forced(uint16_t link_id, value* v, uint8_t* forced);
  int set_options(uint16_t link_id, uint8_t options, uint16_t mask);
  int read_options(uint16_t link_id, uint8_t* options, uint16_t* mask);
  int read_param(uint16_t block_id, uint8_t no, value* v);
  int write_param(uint16_t block_id, uint8_t no, value v);

  // Notifications received so far (taken out), after reading what is waiting for up to
  // wait_ms.
  std::vector<notification> notifications(uint32_t wait_ms = 0);

  uint32_t timeout_ms = tc_default_timeout_ms;

  struct state;

 private:
  int simple(uint8_t code, const bytes& payload);
  int request(uint8_t code, const bytes& payload, frame* out);
  // A request whose answer is reply reply_code with exactly size payload bytes; any other
  // answer is a failure.
  int query(uint8_t code, const bytes& payload, uint8_t reply_code, size_t size, frame* out);
  uint8_t next_tag();
  state* s_;
};

// Frames of a request, byte for byte (for tests that build their own traffic).
bytes make_frame(uint8_t code, uint8_t tag, const bytes& payload);
// Text forms for the command line.
std::string value_text(uint8_t type, uint32_t bits);
bool parse_value(const std::string& type, const std::string& text, value* out);
std::string notification_text(const notification& n);

}  // namespace mvtune
