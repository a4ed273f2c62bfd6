// Little-endian byte reading and writing for the image tools: a reader that never reads past
// the bytes it was given, and a writer that appends to a byte vector.
// Private to tools/; single-threaded, no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imgb_detail {

class le_reader {
 public:
  le_reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t pos() const { return pos_; }
  size_t size() const { return size_; }
  size_t left() const { return size_ - pos_; }
  bool u8(uint8_t& v) {
    if (left() < 1) return false;
    v = data_[pos_++];
    return true;
  }
  bool u16(uint16_t& v) {
    if (left() < 2) return false;
    v = static_cast<uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
    pos_ += 2;
    return true;
  }
  bool u32(uint32_t& v) {
    if (left() < 4) return false;
    v = static_cast<uint32_t>(data_[pos_]) | (static_cast<uint32_t>(data_[pos_ + 1]) << 8) |
        (static_cast<uint32_t>(data_[pos_ + 2]) << 16) | (static_cast<uint32_t>(data_[pos_ + 3]) << 24);
    pos_ += 4;
    return true;
  }
  // Points at the next n bytes and steps over them; false when fewer are left.
  bool bytes(size_t n, const uint8_t*& p) {
    if (left() < n) return false;
    p = data_ + pos_;
    pos_ += n;
    return true;
  }
  bool skip(size_t n) {
    const uint8_t* p;
    return bytes(n, p);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

class le_writer {
 public:
  explicit le_writer(std::vector<uint8_t>& out) : out_(out) {}
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v));
    out_.push_back(static_cast<uint8_t>(v >> 8));
  }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void bytes(const uint8_t* p, size_t n) { out_.insert(out_.end(), p, p + n); }
  void bytes(const std::vector<uint8_t>& v) { out_.insert(out_.end(), v.begin(), v.end()); }

 private:
  std::vector<uint8_t>& out_;
};

}  // namespace imgb_detail
