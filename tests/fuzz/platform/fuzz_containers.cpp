// Drives the byte buffer, the list and the bounded reader with operation sequences taken from
// the input and checks each against a plain model; the sanitizers catch any access out of
// bounds.
#include "platform/bytebuf.h"
#include "platform/bytes.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

namespace {

// Aborting makes the fuzzer record the input as a crash; unlike assert, the test also stays active
// when NDEBUG is defined.
void check(bool ok) {
  if (!ok) std::abort();
}

void run_bytebuf(bytes_reader& in) {
  bytebuf b;
  bytebuf_init(&b, 0);
  std::deque<uint8_t> model;
  uint8_t op = 0;
  while (in.u8(op)) {
    uint8_t n = 0;
    in.u8(n);
    const uint8_t* src = nullptr;
    // The operand is cut to what the input still holds: with n = 200 and 5 bytes left, avail is 5.
    uint32_t avail = in.left() < n ? in.left() : n;
    in.view(src, avail);
    switch (op % 5) {
      case 0:
        check(bytebuf_append(&b, src, avail) == 1);
        model.insert(model.end(), src, src + avail);
        break;
      case 1: {
        // n is not limited to the bytes held, so asking for too many is tried as well; the model
        // drops the k bytes the call reports.
        uint32_t k = bytebuf_consume(&b, n);
        model.erase(model.begin(), model.begin() + k);
        break;
      }
      case 2:
        check(bytebuf_set(&b, src, avail) == 1);
        model.assign(src, src + avail);
        break;
      case 3: {  // append bytes of the buffer itself
        uint32_t count = 0;
        uint8_t* p = bytebuf_data(&b, &count);
        uint32_t k = count < n ? count : n;
        // p points into the buffer that is about to grow, so the model's bytes are saved before
        // the append can move them.
        std::vector<uint8_t> copy(p, p + k);
        check(bytebuf_append(&b, p, k) == 1);
        model.insert(model.end(), copy.begin(), copy.end());
        break;
      }
      default:
        // unread + n would wrap: refused, nothing changes.
        if (!model.empty()) check(bytebuf_append(&b, nullptr, 0xFFFFFFFFu) == 0);
        break;
    }
    // The pointer is fetched anew each round, since the operation may have moved the storage.
    uint32_t count = 0;
    uint8_t* p = bytebuf_data(&b, &count);
    check(count == model.size());
    for (uint32_t i = 0; i < count; ++i) check(p[i] == model[i]);
  }
  bytebuf_free(&b);
}

void run_list(bytes_reader& in) {
  uint8_t cap = 0, grow = 0;
  in.u8(cap);
  in.u8(grow);
  // The small ranges, 0 to 7 and 0 to 3, include zero and let a few appends pass the initial
  // capacity.
  list* l = list_create(cap % 8, grow % 4);
  std::vector<std::vector<uint8_t>> model;
  static uint8_t borrowed[32];  // borrowed entries point here: long enough for any find
  uint8_t op = 0;
  while (in.u8(op)) {
    uint8_t a = 0, len = 0;
    in.u8(a);
    in.u8(len);
    len %= 12;
    const uint8_t* src = nullptr;
    if (!in.view(src, len)) break;
    switch (op % 5) {
      case 0: {
        void* d = len ? const_cast<uint8_t*>(src) : borrowed;
        int32_t r = list_append(l, d, len);
        if (r >= 0) model.emplace_back(src, src + len);
        break;
      }
      case 1: {
        void* d = len ? const_cast<uint8_t*>(src) : borrowed;
        int32_t r = list_set(l, a, d, len);
        if (r >= 0) {
          // Setting at the index just past the end appends: with three entries, a = 3 adds a
          // fourth and a = 1 replaces the second. A larger index has to be refused, or model[a]
          // would be out of range.
          if (a == model.size())
            model.emplace_back(src, src + len);
          else
            model[a].assign(src, src + len);
        }
        break;
      }
      case 2:
        if (list_remove(l, a)) model.erase(model.begin() + a);
        break;
      case 3:
        // len is at most 11 and a % 16 at most 15, so even their sum, 26, fits in the 32 bytes of
        // borrowed.
        list_find(l, src, len, a % 16, 0);  // owned copies are never read past
        break;
      default:
        if (list_set(l, a, borrowed, 0) >= 0) {
          if (a == model.size())
            model.emplace_back();
          else
            model[a].clear();
        }
        break;
    }
    check(list_count(l) == model.size());
    for (uint32_t i = 0; i < model.size(); ++i) {
      uint32_t owned = 0;
      auto* d = static_cast<uint8_t*>(list_get(l, i, &owned));
      // A borrowed entry reports an owned length of 0, which matches its empty vector in the
      // model; its pointer is not compared.
      check(owned == model[i].size());
      if (owned) check(std::memcmp(d, model[i].data(), owned) == 0);
    }
  }
  list_destroy(&l);
}

// There is no model here, only the position rule: pos stays within len, and a failed read leaves
// pos where it was and clears ok, which ends the loop.
void run_reader(const uint8_t* data, size_t size) {
  bytes_reader r(data, uint32_t(size));
  uint8_t op = 0;
  while (r.ok && r.u8(op)) {
    uint32_t before = r.pos;
    uint32_t u32v;
    uint16_t u16v;
    uint64_t u64v;
    std::string_view s;
    bool got = false;
    switch (op % 5) {
      case 0: got = r.u32(u32v); break;
      case 1: got = r.u16_be(u16v); break;
      case 2: got = r.u64(u64v); break;
      case 3: got = r.text16(s); break;
      default: got = r.skip(op); break;
    }
    check(r.pos <= r.len);
    if (!got) check(r.pos == before && !r.ok);
  }
}

}  // namespace

// The first byte picks the target and the rest is its operation stream: a first byte of 4 gives 4
// % 3 = 1, the list.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bytes_reader in(data + 1, uint32_t(size - 1));
  switch (data[0] % 3) {
    case 0: run_bytebuf(in); break;
    case 1: run_list(in); break;
    default: run_reader(data + 1, size - 1); break;
  }
  return 0;
}
