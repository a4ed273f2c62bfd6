// Shared by the ExSys, system-block and composite tests: a probe block type that records its
// runs, a recording stand-in for the tuning senders, recording system services, and a fixture
// that registers the types, loads an image built with the image builder and prepares tasks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/composite.h"
#include "engine/exsys_testing.h"
#include "engine/instance.h"
#include "engine/link.h"
#include "engine/loader.h"
#include "engine/module.h"
#include "engine/registry.h"
#include "engine/system_block.h"
#include "engine/task_block.h"
#include "platform/thread.h"
#include "tools/image_builder.h"

namespace exsys_test {

// ---- probe block: code 0x50 --------------------------------------------------------------
// Each run: output 1 := (input 1 as int, or 0 without a link) + 1, and the run is logged.
constexpr uint8_t probe_code = 0x50;

// One execution of a probe: the time the engine handed to it and the thread it ran on, which lets
// a test check task timing and thread assignment.
struct probe_run {
  uint16_t block_id;
  uint32_t now;
  std::thread::id thread;
};

// Probes of different tasks may run on different threads while the test thread reads, so each
// access to the list takes the lock.
struct probe_log {
  std::mutex m;
  std::vector<probe_run> runs;
  void add(probe_run r) {
    std::lock_guard<std::mutex> g(m);
    runs.push_back(r);
  }
  std::vector<probe_run> take() {
    std::lock_guard<std::mutex> g(m);
    std::vector<probe_run> out;
    // The swap empties the log and hands over its content under one lock, so a run that is being
    // added lands either in this result or in the next one.
    out.swap(runs);
    return out;
  }
  // Counts without removing, so it covers the runs since the last take(), which the fixture also
  // calls in SetUp.
  size_t count(uint16_t id) {
    std::lock_guard<std::mutex> g(m);
    size_t n = 0;
    for (auto& r : runs) n += r.block_id == id;
    return n;
  }
};
inline probe_log probes;

struct probe_inst {
  fb_instance hdr;
};
inline fb_pool probe_pool{probe_code, sizeof(probe_inst), 1, 1};

// Counts runs of one block that overlapped in two threads (ids below 256).
inline std::atomic<uint8_t> probe_running[256];
// SetUp does not clear this, so the count carries over between tests in one process; compare it
// with an earlier value or zero it first.
inline std::atomic<uint32_t> probe_overlaps{0};

// What a test has every probe run do besides (none unless set; the fixture clears it).
inline void (*probe_on_run)(uint16_t block_id) = nullptr;

inline void probe_exec(fb_instance* inst, uint32_t now) {
  // The slot is the low byte of the id, so blocks 5 and 261 would share one and could be reported
  // as overlapping while running in parallel quite properly.
  std::atomic<uint8_t>& running = probe_running[inst->block_id & 0xFF];
  // This detects a second thread but does not keep it out: exchange returns the old value, 1 means
  // another run is still inside, and both go on.
  if (running.exchange(1) != 0) probe_overlaps.fetch_add(1);
  // Logged before the hook is called, so the hook already finds its own run in the log.
  probes.add({inst->block_id, now, std::this_thread::get_id()});
  if (auto fn = probe_on_run) fn(inst->block_id);
  std::this_thread::yield();  // widen the window in which a second thread could enter
  value_cell in{};
  // With neither a link nor a parameter the operand stays at this integer 0, and the probe writes
  // 1.
  in.type = vt_int;
  bool changed = false;
  fb_read_operand(inst, 1, 1, vt_int, &in, &changed);
  // The sum is unsigned, so 0x7FFFFFFF + 1 becomes the most negative int instead of a signed
  // overflow. The changed flag is ignored: a probe writes in every run, in contrast to the relay.
  fb_write_int(inst, 1, static_cast<int32_t>(in.value + 1u), in.quality);
  // Must stay the last step, or a second entry during the write would go unnoticed.
  running.store(0);
}
inline void probe_count(uint8_t c) { fb_pool_count(&probe_pool, c); }
inline void probe_alloc(uint8_t c, uint16_t* i, uint16_t* w, uint16_t* p) {
  fb_pool_alloc(&probe_pool, c, i, w, p);
}
// A null from the pool is passed on as null, so the header address is taken only from a real
// instance.
inline fb_instance* probe_create(const uint8_t* r, uint16_t len) {
  auto* p = fb_pool_take<probe_inst>(&probe_pool, r, len, 0);
  return p ? &p->hdr : nullptr;
}
inline const fb_type_desc probe_desc = {probe_code,  probe_exec, probe_create, probe_count,
                                        probe_alloc, nullptr,    nullptr,      0};

// ---- relay block: code 0x51 ---------------------------------------------------------------
// A change-driven type: a run that finds input 1 (else parameter 1) changed, or the first run,
// writes that operand + 1 to output 1; every call is counted per block.
inline constexpr uint8_t relay_code = 0x51;
struct relay_inst {
  fb_instance hdr;
};
inline fb_pool relay_pool{relay_code, sizeof(relay_inst), 1, 1};
// Indexed by the low byte of the block id like probe_running, and not cleared by the fixture.
inline std::atomic<uint32_t> relay_calls[256];
inline void relay_exec(fb_instance* inst, uint32_t) {
  // Counted before the change test, so a call that writes nothing still shows and a test can tell
  // being called from having written.
  relay_calls[inst->block_id & 0xFF].fetch_add(1);
  value_cell in{};
  bool changed = false;
  fb_read_operand(inst, 1, 1, vt_int, &in, &changed);
  // The first-run test makes the relay write its initial value even when the operand has not been
  // marked as changed.
  if (changed || fb_first_run(inst)) fb_write_int(inst, 1, static_cast<int32_t>(in.value + 1u), in.quality);
}
inline const fb_type_desc relay_desc = {
    relay_code,
    relay_exec,
    [](const uint8_t* r, uint16_t n) { return fb_pool_create(&relay_pool, r, n, 0); },
    [](uint8_t c) { fb_pool_count(&relay_pool, c); },
    [](uint8_t c, uint16_t* i, uint16_t* w, uint16_t* p) { fb_pool_alloc(&relay_pool, c, i, w, p); },
    nullptr,
    nullptr,
    0};

// Takes no task argument, so the block keeps the builder's default. The fixture registers the
// probe type but not this one; a test using it has to register relay_desc before loading.
inline imgb::block relay(uint16_t id, uint16_t period) {
  imgb::block b;
  b.type = relay_code;
  b.id = id;
  b.period = period;
  return b;
}

// ---- recording tuning senders ------------------------------------------------------------

struct sent_log {
  std::mutex m;
  std::vector<std::string> lines;
  std::atomic<bool> connected{true};
  void add(const std::string& s) {
    std::lock_guard<std::mutex> g(m);
    lines.push_back(s);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(m);
    std::vector<std::string> out;
    out.swap(lines);
    return out;
  }
  // The senders below log their line before asking for this result, so attempts made while
  // connected is false are recorded too and then report 128.
  uint8_t result() const { return connected ? 0 : 128; }
};
inline sent_log sent;

// Declared separately because GCC does not accept the attribute on a definition. It makes the
// compiler check the arguments from the second on against the format string.
inline std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
inline std::string fmt(const char* f, ...) {
  // vsnprintf cuts a longer line at 255 characters and still terminates it.
  char buf[256];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// The entries fill the table by position, so their order has to follow the member order of
// exsys_tuning_senders. Tests compare the text lines, and a changed format breaks those
// comparisons.
inline const exsys_tuning_senders recording_senders = {
    [](uint8_t tag, uint8_t st) -> uint8_t {
      sent.add(fmt("status %u %u", tag, st));
      return sent.result();
    },
    [](uint16_t link, uint8_t forced, const value_cell* c, uint8_t flag) -> uint8_t {
      sent.add(fmt("value %u forced=%u type=%u q=%u v=%u flag=%u", link, forced, c->type, c->quality,
                   c->value, flag));
      return sent.result();
    },
    [](uint16_t block) -> uint8_t {
      sent.add(fmt("block %u", block));
      return sent.result();
    },
    [](uint8_t tag, uint16_t block, uint8_t no, const stored_value* v) -> uint8_t {
      sent.add(fmt("param %u %u %u type=%u v=%u", tag, block, no, v->type, v->value));
      return sent.result();
    },
    [](uint8_t tag, uint16_t link, uint8_t options, uint16_t mask) -> uint8_t {
      sent.add(fmt("prep_con %u %u %u %u", tag, link, options, mask));
      return sent.result();
    },
    [](uint8_t tag, uint16_t link, const stored_value* v, uint8_t forced) -> uint8_t {
      sent.add(fmt("forced_con %u %u type=%u v=%u forced=%u", tag, link, v->type, v->value, forced));
      return sent.result();
    },
    [](uint8_t tag, uint16_t block) -> uint8_t {
      sent.add(fmt("paused %u %u", tag, block));
      return sent.result();
    },
};

// ---- image helpers -------------------------------------------------------------------------

inline imgb::block task_block(uint16_t id, uint16_t period, uint8_t prio = 0) {
  imgb::block b;
  b.type = fb_task_code;
  b.id = id;
  b.period = period;
  b.data = {imgb::u8(prio)};
  return b;
}
// The task is a zero-based index, not the id of the task block: with task_block(1, ...) and
// task_block(2, ...) in an image, task 1 is the second one.
inline imgb::block probe(uint16_t id, uint8_t task, uint16_t period) {
  imgb::block b;
  b.type = probe_code;
  b.id = id;
  b.task = task;
  b.period = period;
  return b;
}
// Arguments run from source to destination: link(3, 5, 1, 6, 1) carries output 1 of block 5 to
// input 1 of block 6 under link id 3.
inline imgb::link link(uint16_t id, uint16_t src, uint8_t out, uint16_t dst, uint8_t in) {
  return {.id = id, .src = src, .src_out = out, .dst = dst, .dst_in = in};
}

// The literals have to match the engine's message kinds; a kind without a case reads as "other",
// so two such kinds look the same in an expectation.
inline const char* kind_name(uint8_t k) {
  switch (k) {
    case 1: return "invoke";
    case 7: return "capture_on";
    case 8: return "capture_off";
    case 9: return "pause";
    case 10: return "resume";
    case 11: return "by_tag";
    case 12: return "by_time";
    case 13: return "next_step";
    case 14: return "prep_con";
    case 15: return "forced_con";
    case 16: return "tag_param";
    case 17: return "set_break";
    case 18: return "break_hit";
    case 19: return "trace_off";
    case 20: return "run_to_block";
    default: return "other";
  }
}

// Takes every message of a task's queue, unhandled, as "kind" names (payloads described for
// the kinds that carry a number or a block).
inline std::vector<std::string> take_kinds(uint8_t task) {
  // This consumes the queue without running any handler, so it leaves nothing for a later drain. A
  // message whose payload is null is listed by its bare name.
  std::vector<std::string> out;
  exsys_message m{};
  while (exsys_take_message(task, &m)) {
    std::string s = kind_name(m.kind);
    if ((m.kind == exsys_msg_by_tag || m.kind == exsys_msg_by_time) && m.data) {
      uint32_t v;
      // Copied rather than cast, so the payload needs no particular alignment.
      std::memcpy(&v, m.data, 4);
      s += fmt(" %u", v);
    } else if ((m.kind == exsys_msg_set_break || m.kind == exsys_msg_run_to_block) && m.data) {
      auto* b = static_cast<exsys_block_msg*>(m.data);
      s += fmt(" tag=%u id=%u", b->tag, b->block_id);
    } else if (m.kind == exsys_msg_invoke && m.data) {
      s += fmt(" %u", static_cast<exsys_invoke_record*>(m.data)->pre_data_type);
    }
    out.push_back(s);
    // Freed after the text is built, because the branches above read from m.data.
    exsys_message_free(&m);
  }
  return out;
}

// A settable clock for the tasks.
inline std::atomic<uint32_t> fake_now{0};
// Setting fake_now has no effect until a test passes this function to exsys_set_clock; SetUp does
// not do so, but TearDown removes it.
inline uint32_t fake_clock() { return fake_now.load(); }

// ---- fixture -------------------------------------------------------------------------------

class engine_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The event is created once and then kept for the whole process; later tests just reset it.
    if (sys_stop_event == nullptr) event_create(&sys_stop_event, 0);
    event_reset(&sys_stop_event);
    // The program is dropped before the type table is cleared, as in TearDown, so no loaded
    // instance outlives the registration of its type.
    fb_reset_program();
    fb_types_clear();
    fb_system_register();
    fb_composite_register();
    fb_task_register();
    fb_register_type(&probe_desc);
    exsys_install_hooks();
    exsys_set_tuning_senders(&recording_senders);
    sent.take();
    sent.connected = true;
    probes.take();
    // Cleared here as well because a test that leaves early through a fatal assertion skips its
    // own cleanup.
    probe_on_run = nullptr;
    fake_now = 0;
  }
  void TearDown() override {
    // The stop is signalled before the tasks are stopped, and the event is reset once they are
    // gone so that the next test does not begin in the stopping state.
    event_set(&sys_stop_event);
    exsys_stop_tasks();
    exsys_reset();
    event_reset(&sys_stop_event);
    exsys_set_clock(nullptr);
    fb_reset_program();
    fb_types_clear();
  }

  // A failed ASSERT returns from this helper alone; the calling test goes on unless it checks
  // HasFatalFailure.
  void load(const imgb::image& img) {
    bytes = img.bytes();
    ASSERT_FALSE(bytes.empty());
    ASSERT_EQ(fb_load_program(bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
  }

  // Task records and queues for the loaded task blocks, without threads.
  void prepare() {
    // After this a test drives the passes itself with exsys_run_phase on its own thread, which
    // makes their order and times repeatable.
    exsys_task_def defs[exsys_max_tasks]{};
    const uint8_t n = exsys_build_task_defs(defs);
    exsys_prepare_tasks(n, defs);
  }

  // One sweep in index order: a message that draining task 1 posts to task 0 waits for the next
  // call.
  void drain_all() {
    for (uint8_t i = 0; i < exsys_task_count(); ++i) exsys_drain_messages(i);
  }

  // The null parent restricts the search to the top level, which matters because ids may repeat
  // inside composites.
  fb_instance* top(uint16_t id) { return fb_find_instance(id, nullptr); }
  fb_link* link_of(uint16_t id) { return fb_find_link_by_id(id); }
  // A missing link gives -1, which looks the same as a link carrying -1.
  int32_t seen_int(uint16_t link_id) {
    fb_link* l = link_of(link_id);
    return l ? static_cast<int32_t>(fb_link_seen(l).value) : -1;
  }
  exsys_task_view view(uint8_t task) {
    exsys_task_view v{};
    EXPECT_TRUE(exsys_get_task_view(task, &v));
    return v;
  }

  // Keeps the image alive after load() returns, since the loader is given a pointer into it; a
  // second load replaces it.
  std::vector<uint8_t> bytes;
};

}  // namespace exsys_test
