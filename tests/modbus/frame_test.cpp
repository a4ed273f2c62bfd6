// Modbus frames: CRC, request builders, framing checks, response acceptance and the slave's
// request checks, as tables of wire bytes.
#include "modbus/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/bytebuf.h"

namespace {

using bytes = std::vector<uint8_t>;

// Appends the CRC low byte first, as RTU sends it: a CRC of 0xCDC5 goes out as C5 CD. The body
// comes in by value, so a caller's table entry stays without its CRC and can be framed again.
bytes with_crc(bytes f) {
  const uint16_t crc = modbus_crc16(f.data(), static_cast<uint32_t>(f.size()));
  f.push_back(static_cast<uint8_t>(crc));
  f.push_back(static_cast<uint8_t>(crc >> 8));
  return f;
}

// A request block record with its own buffers.
struct req {
  mb_request r{};
  std::vector<uint8_t> bitbuf, rbuf, wbuf;
  req(uint8_t fc, uint16_t start, uint16_t count, uint16_t wstart = 0, uint16_t wcount = 0,
      uint8_t unit = 1) {
    r.unit_id = unit;
    r.function = fc;
    r.hdr.block_id = 0x1234;
    if (fc == MB_FC_READ_COILS || fc == MB_FC_READ_DISCRETE_INPUTS || fc == MB_FC_WRITE_MULTIPLE_COILS) {
      r.bits.start = start;
      r.bits.count = count;
      r.bits.bytes = static_cast<uint16_t>((count + 7u) / 8u);
      bitbuf.assign(r.bits.bytes, 0);
      r.bits.data = bitbuf.empty() ? nullptr : bitbuf.data();
    } else if (fc == MB_FC_WRITE_MULTIPLE_REGISTERS) {
      r.write = {start, count, nullptr};
      wbuf.assign(2u * count, 0);
      r.write.data = wbuf.empty() ? nullptr : wbuf.data();
    } else {
      r.read = {start, count, nullptr};
      rbuf.assign(2u * count, 0);
      r.read.data = rbuf.empty() ? nullptr : rbuf.data();
      r.write = {wstart, wcount, nullptr};
      wbuf.assign(2u * wcount, 0);
      r.write.data = wbuf.empty() ? nullptr : wbuf.data();
    }
  }
};

bytes build(const req& q, bool mbap, mb_build_result* result = nullptr) {
  bytebuf* b = bytebuf_new(0);
  mb_build_result res = mb_build_request(&q.r, mbap, b);
  if (result) *result = res;
  uint32_t n = 0;
  uint8_t* p = bytebuf_data(b, &n);
  // The bytes are copied out while the buffer still exists; p must not be used after bytebuf_free.
  bytes out(p, p + n);
  bytebuf_free(b);
  return out;
}

TEST(ModbusCrc, PublishedCheckValues) {
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(modbus_crc16(check, 9), 0x4B37);
  const uint8_t req3[] = {1, 3, 0, 0, 0, 10};
  EXPECT_EQ(modbus_crc16(req3, 6), 0xCDC5);  // on the wire C5 CD
  // With no input the CRC is still its start value, and the null pointer is not read because the
  // length is 0.
  EXPECT_EQ(modbus_crc16(nullptr, 0), 0xFFFF);
}

TEST(ModbusBuild, RequestFramesOnTheWire) {
  req coils8(MB_FC_READ_COILS, 0x10, 8), coils9(MB_FC_READ_DISCRETE_INPUTS, 0x10, 9);
  req regs(MB_FC_READ_HOLDING_REGISTERS, 0x100, 10), in_regs(MB_FC_READ_INPUT_REGISTERS, 1, 2);
  req wcoils(MB_FC_WRITE_MULTIPLE_COILS, 0x13, 16), wregs(MB_FC_WRITE_MULTIPLE_REGISTERS, 2, 2);
  req rw(MB_FC_WRITE_AND_READ_REGISTERS, 5, 1, 7, 2);
  wcoils.bitbuf = {0xCD, 0x01};
  wregs.wbuf = {0x12, 0x34, 0xAB, 0xCD};
  rw.wbuf = {0, 1, 0, 2};
  struct Case {
    const req* q;
    bytes rtu_body;  // unit, fc, data (CRC added)
  } cases[] = {
      {&coils8, {1, 1, 0x00, 0x10, 0x00, 0x08}},
      {&coils9, {1, 2, 0x00, 0x10, 0x00, 0x09}},
      {&regs, {1, 3, 0x01, 0x00, 0x00, 0x0A}},
      {&in_regs, {1, 4, 0x00, 0x01, 0x00, 0x02}},
      {&wcoils, {1, 15, 0x00, 0x13, 0x00, 0x10, 2, 0xCD, 0x01}},
      {&wregs, {1, 16, 0x00, 0x02, 0x00, 0x02, 4, 0x12, 0x34, 0xAB, 0xCD}},
      {&rw, {1, 23, 0x00, 0x05, 0x00, 0x01, 0x00, 0x07, 0x00, 0x02, 4, 0, 1, 0, 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build(*c.q, false), with_crc(c.rtu_body)) << "fc " << int(c.q->r.function);
    bytes mbap = {0x12, 0x34, 0, 0, 0, static_cast<uint8_t>(c.rtu_body.size())};
    mbap.insert(mbap.end(), c.rtu_body.begin(), c.rtu_body.end());
    EXPECT_EQ(build(*c.q, true), mbap) << "fc " << int(c.q->r.function);
  }
}

TEST(ModbusBuild, UnknownFunctionAndWriteDataOver255BytesBuildNothing) {
  req fc6(6, 0, 1), regs127(MB_FC_WRITE_MULTIPLE_REGISTERS, 0, 127),
      regs128(MB_FC_WRITE_MULTIPLE_REGISTERS, 0, 128);
  req coils2040(MB_FC_WRITE_MULTIPLE_COILS, 0, 2040), coils2041(MB_FC_WRITE_MULTIPLE_COILS, 0, 2041),
      rw128(MB_FC_WRITE_AND_READ_REGISTERS, 0, 1, 0, 128);
  struct Case {
    const req* q;
    mb_build_result result;
  } cases[] = {{&fc6, mb_build_unknown_function}, {&regs127, mb_built},
               {&regs128, mb_build_too_long},     {&coils2040, mb_built},
               {&coils2041, mb_build_too_long},   {&rw128, mb_build_too_long}};
  for (const Case& c : cases) {
    mb_build_result r{};
    bytes f = build(*c.q, false, &r);
    EXPECT_EQ(r, c.result) << int(c.q->r.function) << " " << c.q->r.write.count << " " << c.q->r.bits.count;
    if (r != mb_built) {
      EXPECT_TRUE(f.empty());
    }
  }
  // 127 registers: byte count 254 on the wire, not wrapped.
  EXPECT_EQ(build(regs127, false)[6], 254);
}

TEST(ModbusParse, FramingChecks) {
  bytes good_rtu = with_crc({1, 3, 2, 0x12, 0x34});
  bytes bad_rtu = good_rtu;
  bad_rtu[3] ^= 0x01;
  bytes mbap = {0, 1, 0, 0, 0, 5, 1, 3, 2, 0x12, 0x34};
  bytes mbap_proto = mbap;
  mbap_proto[3] = 1;
  bytes mbap_len = {0, 1, 0, 0, 0, 6, 1, 3, 2, 0x12, 0x34, 0, 0};  // 13 bytes, length says 6
  struct Case {
    bytes f;
    bool mbap;
    bool ok;
  } cases[] = {
      {good_rtu, false, true},
      {bad_rtu, false, false},
      {with_crc({1, 3}), false, true},
      {{1, 3, 0}, false, false},
      {mbap, true, true},
      {mbap_proto, true, false},
      {mbap_len, true, false},
      {{0, 1, 0, 0, 0, 1, 1}, true, false},
  };
  for (const Case& c : cases) {
    mb_adu a{};
    const bool ok = c.mbap ? mb_parse_mbap(c.f.data(), static_cast<uint32_t>(c.f.size()), &a)
                           : mb_parse_rtu(c.f.data(), static_cast<uint32_t>(c.f.size()), &a);
    EXPECT_EQ(ok, c.ok) << c.f.size() << (c.mbap ? " mbap" : " rtu");
  }
  mb_adu a{};
  ASSERT_TRUE(mb_parse_rtu(good_rtu.data(), static_cast<uint32_t>(good_rtu.size()), &a));
  EXPECT_EQ(a.pdu_len, 3);  // the CRC is not part of the PDU
  ASSERT_TRUE(mb_parse_mbap(mbap.data(), static_cast<uint32_t>(mbap.size()), &a));
  EXPECT_EQ(a.tid[1], 1);
  EXPECT_EQ(a.pdu_len, 3);
}

mb_response check_rtu(const req& q, const bytes& body) {
  bytes f = with_crc(body);
  mb_adu a{};
  // A framing failure also reads as a drop. Each body in the table gets a correct CRC and has at
  // least unit and function, so the drops expected there come from mb_check_response.
  if (!mb_parse_rtu(f.data(), static_cast<uint32_t>(f.size()), &a)) return {mb_resp_drop, 0, nullptr, 0};
  // The frame is local and gone after the return, so callers look at kind and length only; the
  // data pointer is tested further down on a frame that is still alive.
  return mb_check_response(&q.r, a);
}

TEST(ModbusResponse, AcceptedOnlyWithTheRightCountsAndEchoes) {
  req coils8(MB_FC_READ_COILS, 0, 8), coils9(MB_FC_READ_COILS, 0, 9),
      regs(MB_FC_READ_HOLDING_REGISTERS, 0, 2);
  req rw(MB_FC_WRITE_AND_READ_REGISTERS, 0, 1, 10, 1), wregs(MB_FC_WRITE_MULTIPLE_REGISTERS, 100, 2);
  req wcoils(MB_FC_WRITE_MULTIPLE_COILS, 7, 16);
  struct Case {
    const char* what;
    const req* q;
    bytes body;
    mb_response_kind kind;
    uint16_t length;
  } cases[] = {
      {"8 coils, count 1", &coils8, {1, 1, 1, 0xA5}, mb_resp_data, 1},
      {"8 coils, count 2", &coils8, {1, 1, 2, 0xA5, 0}, mb_resp_drop, 0},
      {"9 coils, count 2", &coils9, {1, 1, 2, 0xA5, 1}, mb_resp_data, 2},
      {"registers", &regs, {1, 3, 4, 0x12, 0x34, 0, 1}, mb_resp_data, 4},
      {"registers, bytes past the PDU", &regs, {1, 3, 4, 0x12, 0x34}, mb_resp_drop, 0},
      {"registers, no count", &regs, {1, 3}, mb_resp_drop, 0},
      {"wrong unit", &regs, {2, 3, 4, 0, 0, 0, 0}, mb_resp_drop, 0},
      {"wrong function", &regs, {1, 4, 4, 0, 0, 0, 0}, mb_resp_drop, 0},
      {"read/write", &rw, {1, 23, 2, 0, 9}, mb_resp_data, 2},
      {"exception", &regs, {1, 0x83, 2}, mb_resp_exception, 0},
      {"exception without its code", &regs, {1, 0x83}, mb_resp_drop, 0},
      {"exception code 0", &regs, {1, 0x83, 0}, mb_resp_drop, 0},
      {"exception code 255", &regs, {1, 0x83, 255}, mb_resp_drop, 0},
      {"FC 16 echo", &wregs, {1, 16, 0, 100, 0, 2}, mb_resp_echo, 0},
      {"FC 16 echo, other start", &wregs, {1, 16, 0, 101, 0, 2}, mb_resp_drop, 0},
      {"FC 16 echo, short", &wregs, {1, 16, 0, 100}, mb_resp_drop, 0},
      {"FC 15 echo", &wcoils, {1, 15, 0, 7, 0, 16}, mb_resp_echo, 0},
      {"FC 15 echo, other quantity", &wcoils, {1, 15, 0, 7, 0, 15}, mb_resp_drop, 0},
  };
  for (const Case& c : cases) {
    mb_response r = check_rtu(*c.q, c.body);
    EXPECT_EQ(r.kind, c.kind) << c.what;
    if (r.kind == mb_resp_data) {
      EXPECT_EQ(r.length, c.length) << c.what;
    }
  }
  // The data handed on are the bytes after the count, unchanged.
  bytes f = with_crc({1, 3, 4, 0x12, 0x34, 0xAB, 0xCD});
  mb_adu a{};
  ASSERT_TRUE(mb_parse_rtu(f.data(), 9, &a));
  mb_response r = mb_check_response(&regs.r, a);
  ASSERT_EQ(r.kind, mb_resp_data);
  EXPECT_EQ(bytes(r.data, r.data + r.length), (bytes{0x12, 0x34, 0xAB, 0xCD}));
  // Another transaction id is accepted on MBAP.
  bytes m = {0x77, 0x77, 0, 0, 0, 3, 1, 0x83, 2};
  ASSERT_TRUE(mb_parse_mbap(m.data(), 9, &a));
  EXPECT_EQ(mb_check_response(&regs.r, a).kind, mb_resp_exception);
}

uint8_t slave_check(const mb_request& area, const bytes& rtu_body, bool* parsed) {
  bytes f = with_crc(rtu_body);
  mb_adu a{};
  mb_slave_request q{};
  *parsed = mb_parse_rtu(f.data(), static_cast<uint32_t>(f.size()), &a) && mb_parse_slave_request(a, &q);
  // 0xFF marks a frame that did not parse, apart from the results 0, 2 and 3 that the area check
  // gives in this table.
  return *parsed ? mb_check_area(&area, a.function, q) : 0xFF;
}

TEST(ModbusSlaveRequest, AreaChecksAndLimits) {
  mb_request low{}, high{}, wr{}, rw{}, top{};
  low.read = {0, 100, nullptr};
  high.read = {100, 100, nullptr};
  wr.write = {0, 200, nullptr};
  rw.write = {0, 200, nullptr};
  rw.read = {0, 200, nullptr};
  top.read = {0xFFF0, 0x10, nullptr};
  bytes regs242(242, 0);
  auto fc16 = [](uint16_t q, uint8_t n, size_t data) {
    bytes b = {1, MB_FC_WRITE_MULTIPLE_REGISTERS, 0, 0, static_cast<uint8_t>(q >> 8), static_cast<uint8_t>(q),
               n};
    b.insert(b.end(), data, 0);
    return b;
  };
  auto fc23 = [](uint16_t rs, uint16_t rq, uint16_t ws, uint16_t wq, uint8_t n) {
    bytes b = {1,
               MB_FC_WRITE_AND_READ_REGISTERS,
               uint8_t(rs >> 8),
               uint8_t(rs),
               uint8_t(rq >> 8),
               uint8_t(rq),
               uint8_t(ws >> 8),
               uint8_t(ws),
               uint8_t(wq >> 8),
               uint8_t(wq),
               n};
    b.insert(b.end(), n, 0);
    return b;
  };
  struct Case {
    const char* what;
    const mb_request* area;
    bytes body;
    bool parsed;
    uint8_t result;
  } cases[] = {
      {"10 at 150 in [100,200)", &high, {1, 3, 0, 150, 0, 10}, true, 0},
      {"10 at 95 across the border", &low, {1, 3, 0, 95, 0, 10}, true, 2},
      {"10 at 95 in the second area", &high, {1, 3, 0, 95, 0, 10}, true, 2},
      {"quantity 0", &low, {1, 3, 0, 0, 0, 0}, true, 3},
      {"quantity 126 in a large area", &rw, {1, 3, 0, 0, 0, 126}, true, 3},
      {"start + count wraps 16 bits", &top, {1, 3, 0xFF, 0xF0, 0, 0x20}, true, 2},
      {"FC 16 quantity 121", &wr, fc16(121, 242, 242), true, 0},
      {"FC 16 quantity 122", &wr, fc16(122, 244, 244), true, 3},
      {"FC 16 byte count not 2 x quantity", &wr, fc16(2, 6, 6), true, 3},
      {"FC 16 data past the frame", &wr, fc16(2, 4, 2), false, 0xFF},
      {"FC 16 without byte count", &wr, {1, 16, 0, 0, 0, 1}, false, 0xFF},
      {"FC 3 short", &low, {1, 3, 0, 0}, false, 0xFF},
      {"FC 23 served", &rw, fc23(0, 118, 0, 118, 236), true, 0},
      {"FC 23 read 119", &rw, fc23(0, 119, 0, 1, 2), true, 3},
      {"FC 23 write 119", &rw, fc23(0, 1, 0, 119, 238), true, 3},
      {"FC 23 write outside, read wrong", &rw, fc23(0, 119, 300, 1, 2), true, 2},
      {"FC 23 data past the frame", &rw, {1, 23, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0}, false, 0xFF},
  };
  for (const Case& c : cases) {
    bool parsed = false;
    const uint8_t r = slave_check(*c.area, c.body, &parsed);
    EXPECT_EQ(parsed, c.parsed) << c.what;
    EXPECT_EQ(r, c.result) << c.what;
  }
}

TEST(ModbusException, FramesOfFiveAndNineBytes) {
  bytebuf* b = bytebuf_new(0);
  const uint8_t tid[2] = {0xAB, 0xCD};
  mb_build_exception(false, tid, 7, 3, 2, b);
  uint32_t n = 0;
  uint8_t* p = bytebuf_data(b, &n);
  EXPECT_EQ(bytes(p, p + n), with_crc({7, 0x83, 2}));
  // The same buffer is used again, and the comparison below expects 9 bytes, not 14: the builder
  // has to replace the earlier frame, not append to it.
  mb_build_exception(true, tid, 7, 16, 3, b);
  // Pointer and size are fetched again because the second build changed the contents and may have
  // moved them.
  p = bytebuf_data(b, &n);
  // The function comes back with its top bit set, 16 | 0x80 = 0x90, and the length 3 counts unit,
  // function and exception code.
  EXPECT_EQ(bytes(p, p + n), (bytes{0xAB, 0xCD, 0, 0, 0, 3, 7, 0x90, 3}));
  bytebuf_free(b);
}

// The slave's replies, built from the PDU bytes the area's task received.
TEST(ModbusSlaveReply, RepliesAndCopiesOfEachFunctionCode) {
  bytes rd = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, wr(6, 0);
  mb_request area{};
  area.unit_id = 9;
  area.read = {10, 3, rd.data()};
  area.write = {20, 3, wr.data()};
  const uint8_t tid[2] = {0x01, 0x02};
  struct Case {
    const char* what;
    uint8_t function;
    bool mbap;
    bytes pdu;   // as received, after the function code
    bytes body;  // the reply after its head (empty: nothing built)
    bytes written;
  } cases[] = {
      {"FC 3 two registers",
       MB_FC_READ_HOLDING_REGISTERS,
       false,
       {0, 11, 0, 2},
       {4, 0x33, 0x44, 0x55, 0x66},
       {0, 0, 0, 0, 0, 0}},
      {"FC 4 over MBAP",
       MB_FC_READ_INPUT_REGISTERS,
       true,
       {0, 10, 0, 1},
       {2, 0x11, 0x22},
       {0, 0, 0, 0, 0, 0}},
      {"FC 3 past the area", MB_FC_READ_HOLDING_REGISTERS, false, {0, 12, 0, 2}, {}, {0, 0, 0, 0, 0, 0}},
      {"FC 16 echo",
       MB_FC_WRITE_MULTIPLE_REGISTERS,
       true,
       {0, 21, 0, 1, 2, 0xAB, 0xCD},
       {0, 21, 0, 1},
       {0, 0, 0xAB, 0xCD, 0, 0}},
      {"FC 16 byte count wrong",
       MB_FC_WRITE_MULTIPLE_REGISTERS,
       false,
       {0, 21, 0, 1, 4, 1, 2, 3, 4},
       {},
       {0, 0, 0, 0, 0, 0}},
      {"FC 23 reads before it writes",
       MB_FC_WRITE_AND_READ_REGISTERS,
       false,
       {0, 10, 0, 1, 0, 20, 0, 1, 2, 0xEE, 0xFF},
       {2, 0x11, 0x22},
       {0xEE, 0xFF, 0, 0, 0, 0}},
      {"FC 6 not served", 6, false, {0, 20, 0, 1}, {}, {0, 0, 0, 0, 0, 0}},
  };
  bytebuf* b = bytebuf_new(0);
  for (const Case& c : cases) {
    std::fill(wr.begin(), wr.end(), 0);
    area.function = c.function;
    const bool built =
        mb_build_slave_reply(&area, c.mbap, tid, c.pdu.data(), static_cast<uint32_t>(c.pdu.size()), b);
    uint32_t n = 0;
    uint8_t* p = bytebuf_data(b, &n);
    const bytes got(p, p + n);
    EXPECT_EQ(built, !c.body.empty()) << c.what;
    EXPECT_EQ(wr, c.written) << c.what;
    if (c.body.empty()) {
      EXPECT_TRUE(got.empty()) << c.what;
      continue;
    }
    bytes want = {9, c.function};
    want.insert(want.end(), c.body.begin(), c.body.end());
    if (c.mbap) {
      const auto len = static_cast<uint8_t>(want.size());
      want.insert(want.begin(), {0x01, 0x02, 0, 0, 0, len});
    } else {
      want = with_crc(want);
    }
    EXPECT_EQ(got, want) << c.what;
  }
  bytebuf_free(b);
}

}  // namespace
