// Both Modbus parsers on arbitrary bytes: the first input byte picks the framing (RTU or MBAP)
// and the shape of the request block in flight; the rest is the received frame, checked as a
// master response and as a slave request against areas whose buffers are exactly as large as
// their ranges, so that any read or copy outside a field is caught by the sanitizers.
#include <cstdint>
#include <cstring>
#include <vector>

#include "modbus/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t sel = data[0];
  const uint8_t* f = data + 1;
  const uint32_t n = static_cast<uint32_t>(size - 1);
  static const uint8_t fcs[] = {MB_FC_READ_COILS,
                                MB_FC_READ_DISCRETE_INPUTS,
                                MB_FC_READ_HOLDING_REGISTERS,
                                MB_FC_READ_INPUT_REGISTERS,
                                MB_FC_WRITE_MULTIPLE_COILS,
                                MB_FC_WRITE_MULTIPLE_REGISTERS,
                                MB_FC_WRITE_AND_READ_REGISTERS,
                                6};  // 6 is not served
  mb_request r{};
  r.unit_id = 1;
  r.function = fcs[(sel >> 1) & 7];
  const uint16_t count = static_cast<uint16_t>(1 + (sel >> 4) * 9);
  std::vector<uint8_t> bits((count + 7) / 8), rd(2u * count), wr(2u * count);
  r.bits = {0, count, static_cast<uint16_t>(bits.size()), bits.data()};
  r.read = {0, count, rd.data()};
  r.write = {0, count, wr.data()};

  mb_adu a{};
  const bool ok = (sel & 1) ? mb_parse_mbap(f, n, &a) : mb_parse_rtu(f, n, &a);
  if (!ok) return 0;
  // Master side: an accepted response is copied as the driver copies it.
  mb_response res = mb_check_response(&r, a);
  if (res.kind == mb_resp_data) {
    const bool bit_read = r.function == MB_FC_READ_COILS || r.function == MB_FC_READ_DISCRETE_INPUTS;
    uint8_t* dst = bit_read ? bits.data() : rd.data();
    const size_t room = bit_read ? bits.size() : rd.size();
    if (res.length > room) __builtin_trap();
    std::memcpy(dst, res.data, res.length);
  }
  // Slave side: parse, check against the area, copy what an accepted request carries.
  mb_slave_request q{};
  if (!mb_parse_slave_request(a, &q)) return 0;
  if (q.copy_len) {
    std::vector<uint8_t> copy(a.pdu, a.pdu + q.copy_len);
    (void)copy;
  }
  if (mb_check_area(&r, a.function, q) == 0) {
    if (a.function == MB_FC_WRITE_MULTIPLE_REGISTERS || a.function == MB_FC_WRITE_AND_READ_REGISTERS) {
      const uint32_t off = 2u * (q.wstart - r.write.start);
      if (off + q.byte_count > wr.size()) __builtin_trap();
      std::memcpy(wr.data() + off, q.data, q.byte_count);
    }
    if (a.function != MB_FC_WRITE_MULTIPLE_REGISTERS) {
      const uint32_t off = 2u * (q.start - r.read.start);
      if (off + 2u * q.quantity > rd.size()) __builtin_trap();
      volatile uint8_t sink = 0;
      for (uint32_t i = 0; i < 2u * q.quantity; ++i) sink = sink + rd[off + i];
    }
  }
  return 0;
}
