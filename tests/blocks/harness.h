// Test bench for block types: builds a small project image with the image builder, loads it
// with the real loader and runs the block under test with an explicit clock.
//
// The image holds a driver block (fb_passive, id 1), the block under test (id 2) and a sink
// (fb_passive, id 3). Driver output j feeds the j-th input link of the block under test, and
// output k of the block under test is linked to input k of the sink. Before each run every
// output link is set to a sentinel cell with its changed bit clear, so that after the run a
// set changed bit means "the block wrote this output".
//
// Single-threaded; one bench at a time (the engine's tables are global).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/image_builder.h"

#include "engine/instance.h"
#include "engine/link.h"
#include "engine/loader.h"
#include "engine/registry.h"
#include "engine/value.h"

namespace blockbench {

// ---- cells -------------------------------------------------------------------------------------

inline value_cell C(uint8_t type, uint16_t q, uint32_t v) {
  value_cell c{};
  c.type = type;
  c.quality = q;
  c.value = v;
  return c;
}
inline uint32_t fbits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
inline float bitsf(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}
inline value_cell F(float v, uint16_t q = 0) { return C(vt_float, q, fbits(v)); }
inline value_cell I(int32_t v, uint16_t q = 0) { return C(vt_int, q, static_cast<uint32_t>(v)); }
inline value_cell U(uint32_t v, uint16_t q = 0) { return C(vt_uint, q, v); }
inline value_cell B(bool v, uint16_t q = 0) { return C(vt_bool, q, v ? 1u : 0u); }

inline stored_value SV(uint8_t type, uint32_t v) {
  stored_value s{};
  s.type = type;
  s.value = v;
  return s;
}
inline stored_value SF(float v) { return SV(vt_float, fbits(v)); }
inline stored_value SI(int32_t v) { return SV(vt_int, static_cast<uint32_t>(v)); }
inline stored_value SU(uint32_t v) { return SV(vt_uint, v); }

inline std::string describe(const value_cell& c) {
  char buf[96];
  if (c.type == vt_float)
    std::snprintf(buf, sizeof buf, "{float q=0x%x %.9g (0x%08x)}", c.quality, bitsf(c.value), c.value);
  else
    std::snprintf(buf, sizeof buf, "{type=%u q=0x%x v=%u (0x%08x)}", c.type, c.quality, c.value, c.value);
  return buf;
}

// The cell every output link holds before a run.
inline value_cell sentinel() { return C(0x7F, 0xFFFF, 0xA5A5A5A5u); }

// Registers the program's block types once per process (the bench does it itself).
void register_types();

// ---- the bench ---------------------------------------------------------------------------------

struct input {
  uint8_t dst_in;       // input number of the block under test
  uint8_t options = 0;  // link options (bit 0 invert)
  uint16_t mask = 0;    // quality mask of the link
};

struct config {
  uint8_t type = 0;                   // type code of the block under test
  std::vector<imgb::field> data{};    // its type data (from byte 6)
  std::vector<input> inputs{};        // in link order; driver output j+1 feeds inputs[j]
  std::vector<imgb::param> params{};  // parameters of the block under test (block id set to 2)
  uint8_t outputs = 1;                // outputs 1..outputs are linked to the sink
  uint16_t period = 0;
  std::optional<uint16_t> size{};  // cut or pad the block record of the block under test
};

// Loads the bench image; `loaded` tells whether the program was built and the block under
// test created.
class bench {
 public:
  explicit bench(const config& cfg);
  ~bench();
  bench(const bench&) = delete;
  bench& operator=(const bench&) = delete;

  bool loaded = false;
  fb_instance* dut = nullptr;

  // Writes driver output j (1-based): the value of the j-th input link.
  void set(int j, const value_cell& c);
  // Writes parameter `no` of the block under test as the development tool does.
  void param(uint8_t no, const stored_value& v);
  // Stored value of parameter `no` as it lies in the image.
  std::optional<stored_value> param_in_image(uint8_t no) const;
  // Pokes the sentinels, then runs the block once (fb_exec_instance) at `now`.
  void run(uint32_t now);

  bool written(uint8_t out) const;
  // Output `out` is linked to the sink (only such outputs can be observed).
  bool observed(uint8_t out) const { return out_link(out) != nullptr; }
  value_cell out(uint8_t out) const;
  // The changed bit of the j-th input link (1-based), as the block left it.
  bool in_changed(int j) const;
  uint32_t word(uint8_t n) const;
  // Sets state word n of the block under test (to reach states like a counter about to wrap).
  void poke_word(uint8_t n, uint32_t value);
  bool first_run() const { return (word(1) & 0x2u) != 0; }

 private:
  fb_link* out_link(uint8_t out) const;
  fb_link* in_link(int j) const;
  std::vector<uint8_t> image_;
  fb_instance* driver_ = nullptr;
  fb_instance* sink_ = nullptr;
  uint8_t outputs_ = 0;
  size_t inputs_ = 0;
};

// ---- timelines ---------------------------------------------------------------------------------

struct expect {
  uint8_t out;
  bool written;
  value_cell cell{};
  float tol = -1.0f;  // >= 0: compare a float value within tol (type and quality exactly)
};
// Output `out` written with cell c.
inline expect W(uint8_t out, value_cell c) { return {out, true, c}; }
// Output `out` written with a float within tol of v.
inline expect WN(uint8_t out, float v, uint16_t q, float tol) { return {out, true, F(v, q), tol}; }
// Output `out` not written in this run.
inline expect NW(uint8_t out) { return {out, false, {}}; }

struct step {
  uint32_t now;
  std::vector<std::pair<int, value_cell>> set{};  // driver output j := cell
  std::vector<expect> expected{};
  std::vector<std::pair<uint8_t, stored_value>> params{};  // parameter no := value, before the run
  std::vector<std::pair<int, bool>> in_changed{};          // input link j's changed bit after the run
};

// Checks one output against an expectation (gtest non-fatal failures).
void check(const bench& b, const expect& e);
// Builds a bench for cfg and plays the steps in order.
void play(const config& cfg, const std::vector<step>& steps);

// A block with a config byte: the common type data of many types.
inline std::vector<imgb::field> cfg_byte(uint8_t c) { return {imgb::u8(c)}; }

// Input links from driver outputs, in order: ins({1, 2}) is in 1 from output 1, in 2 from output 2.
inline std::vector<input> ins(std::initializer_list<uint8_t> numbers) {
  std::vector<input> v;
  for (uint8_t n : numbers) v.push_back({n});
  return v;
}

// A named timeline: one block configuration and the steps played on it.
struct timeline_case {
  const char* name;
  config cfg;
  std::vector<step> steps;
};

inline void play_all(const std::vector<timeline_case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    play(c.cfg, c.steps);
  }
}

}  // namespace blockbench
