// The tuning protocol: frames between the development tool and the runtime, the parser that
// turns received bytes into requests, the one download/upload transfer, the heartbeat that
// drops a tool that asks nothing (only a frame with a request code counts), and the builders
// of every reply and notification. It reaches the rest of the system only through the hooks
// installed with tuning_set_hooks.
// Threads: the parser, the transfer and tuning_client_start/stop run in the socket event
// thread only; the builders run in that thread and in ExSys task threads; client_timer runs on
// its timer thread. No lock of its own: the connected flag and the heartbeat count are atomic,
// and the send hook sends each frame whole under its own lock.
#pragma once

#include <cstdint>

#include "engine/value.h"

constexpr uint8_t tuning_start_byte = 0x33;
constexpr uint32_t tuning_max_frame = 257;  // N + 2 with N at most 255

// Reply and notification codes.
enum tuning_reply_code : uint8_t {
  tuning_rp_upload_first = 3,
  tuning_rp_upload_next = 4,
  tuning_rp_continue = 5,
  tuning_rp_failed = 6,
  tuning_rp_done = 7,
  tuning_rp_trace_value = 11,
  tuning_rp_trace_block = 15,
  tuning_rp_link_options = 16,
  tuning_rp_param = 23,
  tuning_rp_trace_mode = 25,
  tuning_rp_program_info = 28,
  tuning_rp_status = 29,
  tuning_rp_forced = 33,
  tuning_rp_paused = 37,
  tuning_rp_target = 38,
};

// Request codes.
enum tuning_request_code : uint8_t {
  tuning_rq_download_first = 1,
  tuning_rq_upload_first = 2,
  tuning_rq_download_next = 4,
  tuning_rq_upload_next = 5,
  tuning_rq_restart = 8,
  tuning_rq_trace_realtime = 9,
  tuning_rq_trace_off = 10,
  tuning_rq_trace_by_time = 12,
  tuning_rq_trace_by_tag = 13,
  tuning_rq_trace_next = 14,
  tuning_rq_set_options = 16,
  tuning_rq_force = 17,
  tuning_rq_release = 18,
  tuning_rq_target = 19,
  tuning_rq_read_param = 21,
  tuning_rq_write_param = 22,
  tuning_rq_trace_mode = 24,
  tuning_rq_select = 26,
  tuning_rq_program_info = 27,
  tuning_rq_status = 30,
  tuning_rq_read_options = 31,
  tuning_rq_read_forced = 32,
  tuning_rq_break = 36,
  tuning_rq_run_to = 39,
};

// Statuses carried by reply 6.
enum tuning_status : uint8_t {
  tuning_st_no_storage = 2,
  tuning_st_unknown_code = 3,
  tuning_st_no_image = 4,
  tuning_st_read_failed = 5,
  tuning_st_write_failed = 6,
  tuning_st_bad_block = 8,
  tuning_st_too_large = 9,
  tuning_st_no_restart = 10,
  tuning_st_bad_download_area = 12,
  tuning_st_bad_upload_area = 13,
  tuning_st_no_trace = 15,
  tuning_st_no_link_options = 16,
  tuning_st_no_forced = 17,
  tuning_st_no_param_read = 19,
  tuning_st_no_param_write = 20,
  tuning_st_bad_length = 25,
  tuning_st_no_trace_mode = 29,
  tuning_st_no_select = 30,
  tuning_st_no_program_info = 33,
  tuning_st_no_read_options = 34,
};

// The state byte of the runtime status reply.
enum tuning_run_state : uint8_t {
  tuning_state_tuning_mode = 1,
  tuning_state_running = 2,
  tuning_state_new_written = 3,  // a new project is written and not started yet
  tuning_state_on_trial = 4,
};

constexpr uint32_t tuning_upload_first_max = 240;
constexpr uint32_t tuning_upload_next_max = 244;
constexpr uint32_t tuning_program_info_max = 247;
constexpr uint8_t tuning_not_connected = 128;  // result of tuning_send with nobody to send to

// The hooks, in table order; any may be NULL. Engine statuses are negative on a critical error.
struct tuning_hooks {
  uint8_t (*send)(uint16_t length, const uint8_t* frame, uint8_t flag);
  // Without buf: *size := the image size. With buf: *size holds the capacity of buf on entry.
  uint8_t (*read_area)(uint16_t area, uint32_t* size, uint8_t* buf);
  uint8_t (*write_area)(uint16_t area, uint32_t size, const uint8_t* data);
  uint32_t (*max_write_size)();
  uint8_t (*restart)();
  int8_t (*trace_control)(uint8_t tag, uint32_t op, uint32_t arg);
  int8_t (*set_prep_con)(uint8_t tag, uint16_t link_id, uint8_t set, uint8_t options, uint16_t mask);
  int8_t (*ctrl_forced_con)(uint8_t tag, uint16_t link_id, uint8_t op, const stored_value* value);
  int8_t (*ctrl_tag_param)(uint8_t tag, uint16_t block_id, uint8_t param_no, uint8_t op,
                           const stored_value* value);
  uint8_t (*trace_mode)();
  uint8_t (*config_select)(uint8_t op);
  uint8_t (*program_info)(uint32_t* length, uint8_t** info);
  uint8_t (*close_client)();
};

// Copies the table (NULL: no hooks at all) and clears the connected flag.
void tuning_set_hooks(const tuning_hooks* hooks);

// Parses the complete frames at the start of data. Returns 1 when an incomplete frame is left,
// -1 at a byte other than 0x33 where a frame should start, another negative status after a
// critical error, else the status of the last frame (0 when none or it succeeded).
// *consumed: the bytes of every frame that was handled, the failing one included after a
// critical error (it has been acted on and is never handed in again); a bad start byte is not
// consumed.
int8_t tuning_process_frames(uint16_t length, const uint8_t* data, uint16_t* consumed);

// A tool has connected / has gone (socket event thread).
void tuning_client_start();
void tuning_client_stop();
// The heartbeat timer's callback: one tick.
void client_timer(void* ctx);
// Drops the transfer when a buffer is held.
void tuning_free_transfer();
bool tuning_is_connected();
// The heartbeat's first tick and period for the next tuning_client_start (10 and 1000 ms;
// tests use other values).
void tuning_set_heartbeat_timing(uint32_t first_ms, uint32_t period_ms);
uint8_t tuning_heartbeat_ticks();
// Milliseconds since the connected tool's last request (since its connect when it has asked
// nothing yet). Any thread.
uint32_t tuning_request_idle_ms();

// 128 when no send hook is installed or no tool is connected; else the send hook's result.
uint8_t tuning_send(uint16_t length, const uint8_t* frame, uint8_t flag);

// Builders: each sends one frame and returns tuning_send's result.
uint8_t tuning_send_continue(uint8_t tag);
uint8_t tuning_send_status(uint8_t tag, uint8_t status);
uint8_t tuning_send_trace_value(uint16_t link_id, uint8_t forced, const value_cell* cell, uint8_t flag);
uint8_t tuning_send_trace_block(uint16_t block_id);
uint8_t tuning_send_param(uint8_t tag, uint16_t block_id, uint8_t param_no, const stored_value* value);
uint8_t tuning_send_prep_con(uint8_t tag, uint16_t link_id, uint8_t options, uint16_t mask);
uint8_t tuning_send_forced_con(uint8_t tag, uint16_t link_id, const stored_value* value, uint8_t forced);
uint8_t tuning_send_trace_paused(uint8_t tag, uint16_t block_id);

// The engine's table of the builders above (for exsys_set_tuning_senders).
struct exsys_tuning_senders;
const exsys_tuning_senders* tuning_engine_senders();
