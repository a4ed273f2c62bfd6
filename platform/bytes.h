// Bounded readers and writers for bytes laid out by a file or a wire (project image, tuning
// frames, Modbus, MQTT, OPC UA). Little-endian unless a name ends in _be.
// A bytes_reader never reads past the end: a read that does not fit fails, leaves the position
// where it was and makes the reader fail from then on (check `ok` once after a run of reads).
// A bytes_writer appends into its own growable buffer. No locks: one owner at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

struct bytes_reader {
  const uint8_t* p = nullptr;
  uint32_t len = 0;
  uint32_t pos = 0;
  bool ok = true;

  bytes_reader() = default;
  bytes_reader(const void* data, uint32_t n) : p(static_cast<const uint8_t*>(data)), len(n) {
    if (p == nullptr) len = 0;
  }

  uint32_t left() const { return ok ? len - pos : 0; }
  bool at_end() const { return left() == 0; }

  // Checks that n more bytes are there; on failure the reader fails for good.
  bool need(uint32_t n) {
    if (!ok || n > len - pos) {
      ok = false;
      return false;
    }
    return true;
  }

  bool skip(uint32_t n) {
    if (!need(n)) return false;
    pos += n;
    return true;
  }

  // A view of the next n bytes (no copy), valid as long as the underlying data.
  bool view(const uint8_t*& out, uint32_t n) {
    if (!need(n)) return false;
    out = p + pos;
    pos += n;
    return true;
  }

  bool bytes(void* out, uint32_t n) {
    if (!need(n)) return false;
    if (n) std::memcpy(out, p + pos, n);
    pos += n;
    return true;
  }

  bool u8(uint8_t& v) {
    if (!need(1)) return false;
    v = p[pos++];
    return true;
  }
  bool u16(uint16_t& v) {
    if (!need(2)) return false;
    v = uint16_t(p[pos] | (p[pos + 1] << 8));
    pos += 2;
    return true;
  }
  bool u32(uint32_t& v) {
    if (!need(4)) return false;
    v = uint32_t(p[pos]) | (uint32_t(p[pos + 1]) << 8) | (uint32_t(p[pos + 2]) << 16) |
        (uint32_t(p[pos + 3]) << 24);
    pos += 4;
    return true;
  }
  bool u64(uint64_t& v) {
    uint32_t lo = 0, hi = 0;
    if (!need(8)) return false;
    u32(lo);
    u32(hi);
    v = uint64_t(lo) | (uint64_t(hi) << 32);
    return true;
  }
  bool i8(int8_t& v) {
    uint8_t u = 0;
    if (!u8(u)) return false;
    v = int8_t(u);
    return true;
  }
  bool i16(int16_t& v) {
    uint16_t u = 0;
    if (!u16(u)) return false;
    v = int16_t(u);
    return true;
  }
  bool i32(int32_t& v) {
    uint32_t u = 0;
    if (!u32(u)) return false;
    v = int32_t(u);
    return true;
  }
  bool i64(int64_t& v) {
    uint64_t u = 0;
    if (!u64(u)) return false;
    v = int64_t(u);
    return true;
  }
  bool f32(float& v) {
    uint32_t u = 0;
    if (!u32(u)) return false;
    std::memcpy(&v, &u, 4);
    return true;
  }
  bool f64(double& v) {
    uint64_t u = 0;
    if (!u64(u)) return false;
    std::memcpy(&v, &u, 8);
    return true;
  }
  bool u16_be(uint16_t& v) {
    if (!need(2)) return false;
    v = uint16_t((p[pos] << 8) | p[pos + 1]);
    pos += 2;
    return true;
  }
  bool u32_be(uint32_t& v) {
    if (!need(4)) return false;
    v = (uint32_t(p[pos]) << 24) | (uint32_t(p[pos + 1]) << 16) | (uint32_t(p[pos + 2]) << 8) |
        uint32_t(p[pos + 3]);
    pos += 4;
    return true;
  }

  // A text given as {u16 length; bytes}: the view covers the length bytes as stored (a
  // terminating zero inside them is kept; use text_view to cut there).
  bool text16(const uint8_t*& s, uint16_t& n) {
    uint32_t save = pos;
    uint16_t k = 0;
    if (!u16(k)) return false;
    if (!view(s, k)) {
      pos = save;
      return false;
    }
    n = k;
    return true;
  }

  // The same, as characters up to the first zero inside the length (or the whole length).
  bool text16(std::string_view& out) {
    const uint8_t* s = nullptr;
    uint16_t n = 0;
    if (!text16(s, n)) return false;
    const void* z = n ? std::memchr(s, 0, n) : nullptr;
    uint32_t k = z ? uint32_t(static_cast<const uint8_t*>(z) - s) : n;
    out = std::string_view(reinterpret_cast<const char*>(s), k);
    return true;
  }
};

struct bytes_writer {
  std::vector<uint8_t> buf;

  uint32_t size() const { return uint32_t(buf.size()); }
  const uint8_t* data() const { return buf.data(); }
  void clear() { buf.clear(); }

  void bytes(const void* src, uint32_t n) {
    if (n == 0) return;
    const uint8_t* s = static_cast<const uint8_t*>(src);
    if (s == nullptr) {
      buf.insert(buf.end(), n, 0);
    } else {
      buf.insert(buf.end(), s, s + n);
    }
  }
  void zeros(uint32_t n) { buf.insert(buf.end(), n, 0); }
  void u8(uint8_t v) { buf.push_back(v); }
  void u16(uint16_t v) {
    buf.push_back(uint8_t(v));
    buf.push_back(uint8_t(v >> 8));
  }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) buf.push_back(uint8_t(v >> (8 * i)));
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) buf.push_back(uint8_t(v >> (8 * i)));
  }
  void i8(int8_t v) { u8(uint8_t(v)); }
  void i16(int16_t v) { u16(uint16_t(v)); }
  void i32(int32_t v) { u32(uint32_t(v)); }
  void i64(int64_t v) { u64(uint64_t(v)); }
  void f32(float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    u32(u);
  }
  void f64(double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    u64(u);
  }
  void u16_be(uint16_t v) {
    buf.push_back(uint8_t(v >> 8));
    buf.push_back(uint8_t(v));
  }
  void u32_be(uint32_t v) {
    for (int i = 3; i >= 0; --i) buf.push_back(uint8_t(v >> (8 * i)));
  }

  // {u16 length; bytes}; a text longer than 65535 bytes is refused (returns false, writes
  // nothing).
  bool text16(std::string_view s) {
    if (s.size() > 0xFFFF) return false;
    u16(uint16_t(s.size()));
    bytes(s.data(), uint32_t(s.size()));
    return true;
  }

  // Overwrite already written bytes (length fields filled in once the body is known).
  // Returns false, changing nothing, when the bytes were not written yet.
  bool patch_u16(uint32_t at, uint16_t v) {
    if (at > buf.size() || buf.size() - at < 2) return false;
    buf[at] = uint8_t(v);
    buf[at + 1] = uint8_t(v >> 8);
    return true;
  }
  bool patch_u32(uint32_t at, uint32_t v) {
    if (at > buf.size() || buf.size() - at < 4) return false;
    for (int i = 0; i < 4; ++i) buf[at + i] = uint8_t(v >> (8 * i));
    return true;
  }
  bool patch_u16_be(uint32_t at, uint16_t v) {
    if (at > buf.size() || buf.size() - at < 2) return false;
    buf[at] = uint8_t(v >> 8);
    buf[at + 1] = uint8_t(v);
    return true;
  }
};
