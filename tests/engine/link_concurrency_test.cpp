// A link written by one task's thread and read by another's: no change is lost, no cell torn.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/instance.h"
#include "engine/link.h"
#include "engine/module.h"

namespace {

// One link between two free-standing instances, its record all zero.
struct free_link {
  uint8_t bytes[fb_link_cfg_bytes] = {};
  fb_instance src{};
  fb_instance dst{};
  fb_link link{};
  free_link() {
    link.cfg_bytes = bytes;
    link.cfg = fb_link_cfg_decode(bytes);
    link.source = &src;
    link.dest = &dst;
  }
};

TEST(LinkConcurrency, ReaderNeverSeesATornCellOrMissesTheLastChange) {
  free_link f;
  fb_link& link = f.link;
  constexpr uint32_t writes = 200000;
  std::atomic<bool> done{false};
  std::atomic<bool> torn{false};
  std::thread writer([&] {
    for (uint32_t i = 1; i <= writes; ++i) {
      // type, quality and value move together: quality = low 16 bits, type = parity
      const value_cell c{static_cast<uint8_t>(2 + (i & 1)), static_cast<uint16_t>(i & 0xFFFF), i};
      fb_write_link(&link, &c);
    }
    done.store(true);
  });
  uint32_t last = 0;
  bool saw_change_after_done = false;
  for (;;) {
    const bool finished = done.load();
    const bool changed = fb_link_take_changed(&link);
    const value_cell c = fb_link_seen(&link);
    if (c.value != 0 && (c.quality != (c.value & 0xFFFF) || c.type != 2 + (c.value & 1))) torn.store(true);
    if (c.value < last) torn.store(true);
    last = c.value;
    if (finished) {
      saw_change_after_done = changed || last == writes;
      break;
    }
  }
  writer.join();
  EXPECT_FALSE(torn.load());
  // The last write is either read already or still flagged.
  const bool flagged = fb_link_take_changed(&link);
  EXPECT_TRUE(saw_change_after_done || flagged);
  EXPECT_EQ(fb_link_seen(&link).value, writes);
}

// While a trace runs every block, the first task applies the tool's option changes and forcing
// while the source's own task applies hand-overs to the same link.
TEST(LinkConcurrency, OptionsAndForcingBesideHandOvers) {
  free_link f;
  fb_link& link = f.link;
  std::thread source_task([&] {
    for (uint32_t i = 0; i < 50000; ++i) {
      const value_cell c{vt_bool, static_cast<uint16_t>(i & 0x6), i & 1};
      fb_write_link(&link, &c);
    }
  });
  for (uint32_t i = 0; i < 5000; ++i) {
    fb_set_link_options(&link, static_cast<uint8_t>(i & 1), static_cast<uint16_t>(i & 0xA));
    const stored_value v{vt_bool, i & 1};
    fb_force_link(&link, (i % 3 == 0) ? 2 : 1, &v);
    (void)fb_link_take_changed(&link);
  }
  source_task.join();
  fb_force_link(&link, 2, nullptr);
  EXPECT_EQ(fb_link_flags(&link) & fb_link_forced, 0);
  const value_cell last{vt_bool, 0, 1};
  fb_write_link(&link, &last);
  const value_cell seen = fb_link_seen(&link);
  EXPECT_EQ(seen.value, (link.cfg.options & 1) ? 0u : 1u);
}

// Stores made while the source block runs and stores from another thread (a hand-over applied
// in a message phase, a driver) go into one link at the same time; the destination reads on a
// third thread. Whatever it read last, the final cell is that one or still flagged.
TEST(LinkConcurrency, RunStoresAndOtherStoresTogetherLoseNoChange) {
  free_link f;
  fb_link& link = f.link;
  fb_instance& src = f.src;
  link.cfg.src_out = 1;
  src.out_links = &link;
  src.out_count = 1;
  fb_type_desc desc{};
  desc.exec = [](fb_instance* inst, uint32_t now) {
    const value_cell c = value_make_uint(now, 0);
    fb_write_output(inst, 1, &c);
  };
  src.desc = &desc;
  constexpr uint32_t writes = 100000;
  std::atomic<int> running{2};
  std::thread runs([&] {
    for (uint32_t i = 1; i <= writes; ++i) fb_exec_instance(&src, i);
    running.fetch_sub(1);
  });
  std::thread others([&] {
    for (uint32_t i = 1; i <= writes; ++i) {
      const value_cell c = value_make_int(static_cast<int32_t>(i), 0);
      fb_write_link(&link, &c);
    }
    running.fetch_sub(1);
  });
  value_cell last{};
  while (running.load() != 0) fb_link_take_seen(&link, &last);
  runs.join();
  others.join();
  const value_cell final_cell = fb_link_seen(&link);
  // A cell equal to the one read last may still be flagged (stored again after another).
  const bool flagged = fb_link_take_changed(&link);
  if (!value_equal(&last, &final_cell)) {
    EXPECT_TRUE(flagged);
  }
  EXPECT_FALSE(fb_link_take_changed(&link));  // taken now, nothing stored since
  // Both kinds of store were made.
  EXPECT_EQ(src.last_exec, writes);
  EXPECT_TRUE(final_cell.type == vt_uint || final_cell.type == vt_int);
}

TEST(LinkConcurrency, ParameterWritesAndReadsUnderTheConfigMutex) {
  uint8_t bytes[fb_param_cfg_bytes] = {1, 0, 1, 0, 1, vt_uint, 0, 0, 0, 0};
  fb_param p{};
  p.cfg_bytes = bytes;
  p.cfg = fb_param_cfg_decode(bytes);
  std::thread writer([&] {
    for (uint32_t i = 1; i <= 20000; ++i) {
      const stored_value v{vt_uint, i * 0x10001u};
      fb_write_param(&p, &v);
    }
  });
  bool torn = false;
  for (int i = 0; i < 20000; ++i) {
    const stored_value v = fb_param_value(&p);
    if ((v.value >> 16) != (v.value & 0xFFFF)) torn = true;
  }
  writer.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(fb_param_value(&p).value, 20000u * 0x10001u);
  EXPECT_EQ(cfg_get_dirty(), 1);
}

// A block's parameter read takes no lock: it does not wait while the config mutex is held
// (by the save writing the image, for example), and it sees each write made under the mutex.
TEST(LinkConcurrency, ParameterReadDoesNotWaitForTheConfigMutex) {
  uint8_t bytes[fb_param_cfg_bytes] = {1, 0, 1, 0, 1, vt_uint, 0, 0, 0, 0};
  fb_param p{};
  p.cfg_bytes = bytes;
  p.cfg = fb_param_cfg_decode(bytes);
  const stored_value seven{vt_uint, 7};
  fb_write_param(&p, &seven);
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    std::lock_guard<std::recursive_mutex> g(cfg_mutex());
    held = true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!release.load() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!held.load()) std::this_thread::yield();
  const auto t0 = std::chrono::steady_clock::now();
  const stored_value v = fb_param_value(&p);
  const auto took = std::chrono::steady_clock::now() - t0;
  release = true;
  holder.join();
  EXPECT_EQ(v.type, vt_uint);
  EXPECT_EQ(v.value, 7u);
  EXPECT_LT(took, std::chrono::milliseconds(1500));
}

}  // namespace
