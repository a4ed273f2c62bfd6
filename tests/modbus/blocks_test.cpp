// Modbus block types through the real loader, run by hand with an explicit clock: channel
// block settings, request blocks fed by the driver's ExSys callback, points, areas and the
// sensor-frame decoder.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mb_bench.h"
#include "platform/serial.h"
#include "platform/time.h"

namespace {

using namespace mbtest;

class Blocks : public ::testing::Test {
 protected:
  void SetUp() override {
    fb_reset_program();
    fb_types_clear();
    fb_register_all_types();
  }
  void TearDown() override {
    fb_reset_program();
    fb_types_clear();
  }
  bool load(std::vector<imgb::block> blocks, std::vector<imgb::link> links,
            std::vector<imgb::param> params = {}) {
    imgb::image img;
    img.blocks(std::move(blocks)).links(std::move(links)).params(std::move(params));
    image = img.bytes();
    return !image.empty() && fb_load_program(image.data(), static_cast<uint32_t>(image.size())) == 0;
  }
  fb_instance* inst(uint16_t id) { return fb_find_instance(id, nullptr); }
  void drive(uint16_t link_id, value_cell c) {
    fb_link* l = fb_find_link_by_id(link_id);
    ASSERT_NE(l, nullptr);
    fb_write_link(l, &c);
  }
  bool never_written(uint16_t link_id) {
    const value_cell c = seen(link_id);
    return !(fb_link_flags(fb_find_link_by_id(link_id)) & fb_link_changed) && c.value == 0 &&
           c.quality == 0 && c.type == 0;
  }
  mb_request* req(uint16_t id) { return reinterpret_cast<mb_request*>(inst(id)); }
  void run(std::initializer_list<uint16_t> ids, uint32_t now = 1000) {
    for (uint16_t id : ids) fb_exec_instance(inst(id), now);
  }
  // What the driver posts for a response (202) or an exception (203).
  void respond(uint16_t id, std::vector<uint8_t> data) {
    std::vector<uint8_t> buf(sizeof(mb_event_record) + data.size());
    mb_event_record rec{};
    rec.block = inst(id);
    rec.length = static_cast<uint16_t>(data.size());
    std::memcpy(buf.data(), &rec, sizeof rec);
    if (!data.empty()) std::memcpy(buf.data() + sizeof rec, data.data(), data.size());
    EXPECT_EQ(
        modbus_master_on_exsys_event(0, exsys_pdt_mb_response, static_cast<uint32_t>(buf.size()), buf.data()),
        0);
  }
  void exception(uint16_t id, uint8_t code) {
    mb_event_record rec{};
    rec.block = inst(id);
    rec.length = code;
    EXPECT_EQ(modbus_master_on_exsys_event(0, exsys_pdt_mb_exception, sizeof rec, &rec), 0);
  }
  std::vector<uint8_t> image;
};

TEST_F(Blocks, ChannelBlocksKeepTheirSettingsInTheirFields) {
  imgb::block no_terminator =
      blk(mb_code_tcp_master, 14, {imgb::raw({3, 0, 'a', 'b', 'c'}), u16(502), u8(0), u16(100)});
  ASSERT_TRUE(
      load({rtu_channel(mb_code_rtu_master, 10, "COM3", 250, 1, 4, 12, 3), tcp_master(11, "", 502, 1, 300),
            tcp_slave(12, 1502, 0, 0, 700), tcp_master(13, "10.1.2.3", 503, 0, 200), no_terminator},
           {}));
  auto* i = reinterpret_cast<mb_serial_channel_block*>(inst(10));
  ASSERT_NE(i, nullptr);
  EXPECT_STREQ(i->port_name, "COM3");
  EXPECT_EQ(i->baud_index, 12);
  EXPECT_EQ(serial_baud_by_index(i->baud_index), 1200u);
  EXPECT_EQ(i->data_bits, 8);
  EXPECT_EQ(i->stop_bits_index, 3);
  EXPECT_STREQ(serial_stop_bits_name(i->stop_bits_index), "1");
  EXPECT_EQ(i->response_timeout, 250);
  EXPECT_EQ(i->gap_in_ms, 1);
  EXPECT_EQ(i->gap_value, 4);
  auto* m = reinterpret_cast<mb_tcp_master_block*>(inst(11));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->host, empty_string());
  EXPECT_EQ(m->port, 502);
  EXPECT_EQ(m->udp, 1);
  EXPECT_EQ(m->response_timeout, 300);
  auto* p = reinterpret_cast<mb_tcp_slave_block*>(inst(12));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->max_connections, 1);  // a configured 0 accepts one connection at a time
  EXPECT_EQ(p->timeout, 700);
  EXPECT_STREQ(reinterpret_cast<mb_tcp_master_block*>(inst(13))->host, "10.1.2.3");
  EXPECT_EQ(inst(14), nullptr);  // a text without its terminator is not read past the record
  EXPECT_TRUE(inst(10)->desc->pin_filter(inst(10), 1));
  EXPECT_FALSE(inst(10)->desc->pin_filter(inst(10), 2));
  EXPECT_EQ(inst(10)->desc->link_accept, nullptr);
}

TEST(SerialChannelGap, CharacterTimesFromMilliseconds) {
  struct Case {
    uint8_t baud_index, stop_index, in_ms;
    uint16_t value, gap;
  } cases[] = {
      {3, 0, 1, 4, 4},         // 9600 / 10 x 4 / 1000 + 1
      {3, 2, 1, 4, 4},         // 9600 / 11 = 872
      {3, 0, 0, 4, 4},         // passed as character times
      {7, 0, 1, 10, 116},      // 115200 / 10 x 10 / 1000 + 1
      {9, 2, 1, 2000, 65535},  // 460800 baud, 2 s: held to 16 bits, not wrapped
  };
  for (const Case& c : cases) {
    mb_serial_channel_block b{};
    b.baud_index = c.baud_index;
    b.stop_bits_index = c.stop_index;
    b.data_bits = 8;
    b.gap_in_ms = c.in_ms;
    b.gap_value = c.value;
    EXPECT_EQ(mb_serial_gap(&b), c.gap) << int(c.baud_index) << " " << c.value;
  }
}

TEST_F(Blocks, ReadRequestHandsNewDataAndStatusToItsPoints) {
  ASSERT_TRUE(load({read_regs(20, 1, true, 100, 10, 3, 0), reg_in(21, 100), reg_in(22, 109, 0, 2),
                    reg_in(23, 110), reg_in(24, 108, 1, 1), bit_in(25, 100), passive(90)},
                   {lnk(1, 20, 1, 21, 1), lnk(2, 20, 1, 22, 1), lnk(3, 20, 1, 23, 1), lnk(4, 20, 1, 24, 1),
                    lnk(5, 20, 1, 25, 1), lnk(11, 21, 1, 90, 1), lnk(12, 22, 1, 90, 2), lnk(13, 23, 1, 90, 3),
                    lnk(14, 24, 1, 90, 4), lnk(15, 20, 2, 90, 5), lnk(16, 25, 1, 90, 6)}));
  mb_request* r = req(20);
  EXPECT_EQ(r->function, MB_FC_READ_HOLDING_REGISTERS);
  // Before any response the points show their zeros as not valid.
  run({20, 21, 22, 23});
  EXPECT_EQ(seen(11).quality, q_sensor_failure);
  EXPECT_EQ(seen(11).value, 0u);
  EXPECT_FALSE(fb_link_flags(fb_find_link_by_id(15)) & fb_link_changed);  // out 2 stays unwritten at 0

  std::vector<uint8_t> regs(20, 0);
  regs[0] = 0x12, regs[1] = 0x34;    // register 100
  regs[18] = 0xFF, regs[19] = 0xFE;  // register 109
  regs[16] = 0x3F, regs[17] = 0x80;  // registers 108/109 as a float's high word...
  respond(20, regs);
  EXPECT_EQ(r->unanswered, 0);
  run({20, 21, 22, 23, 24});
  EXPECT_EQ(seen(11).value, 0x1234u);
  EXPECT_EQ(seen(11).quality, 0);
  EXPECT_EQ(seen(12).value, 65534u);  // a 16-bit int is not sign-extended
  EXPECT_EQ(seen(12).type, vt_int);
  // Outside the range: the point takes no data (only the status reaches it).
  EXPECT_EQ(seen(13).value, 0u);
  EXPECT_EQ(seen(13).type, vt_bool);
  EXPECT_EQ(seen(14).value, 0x3F80FFFEu);
  EXPECT_TRUE(never_written(16));  // a bit point under a register range is not called
  // The same data again: the points are not called, their links keep their changed bits clear.
  fb_link_take_changed(fb_find_link_by_id(11));
  respond(20, regs);
  run({20, 21});
  EXPECT_FALSE(fb_link_flags(fb_find_link_by_id(11)) & fb_link_changed);
  // One register changes.
  regs[1] = 0x35;
  respond(20, regs);
  run({20, 21});
  EXPECT_EQ(seen(11).value, 0x1235u);
  // An exception: status 2 on out 2 and bad quality on the points.
  exception(20, 2);
  run({20, 21});
  EXPECT_EQ(static_cast<int32_t>(seen(15).value), 2);
  EXPECT_EQ(seen(15).type, vt_int);
  EXPECT_EQ(seen(11).quality, q_sensor_failure);
  respond(20, regs);
  run({20, 21});
  EXPECT_EQ(seen(15).value, 0u);
  EXPECT_EQ(seen(11).quality, 0);
}

TEST_F(Blocks, StatusRunsIntoTheErrorLimitWhileNothingAnswers) {
  // A TCP master whose connection never comes up: every send is lost, every run is counted.
  ASSERT_TRUE(load({tcp_master(10, "127.0.0.1", 1, 0, 100), read_regs(20, 1, true, 0, 1, 3, 0),
                    write_regs(21, 1, 0, 128, 0, 2, 0), read_regs(22, 1, true, 0, 1, 0, 0), passive(90)},
                   {lnk(1, 10, 1, 20, 1), lnk(2, 10, 1, 21, 1), lnk(3, 10, 1, 22, 1), lnk(4, 20, 2, 90, 1),
                    lnk(5, 21, 2, 90, 2), lnk(6, 22, 2, 90, 3)}));
  modbus_init();
  ASSERT_EQ(req(20)->send, &modbus_send_request);
  EXPECT_EQ(req(21)->oversize, 1);  // 256 bytes of write data: never built, always unanswered
  struct Step {
    bool answer;    // a response is processed before the run
    int32_t out20;  // out 2 of the FC 3 block with limit 3 after the run
    int32_t out21;  // out 2 of the FC 16 block with limit 2
  } steps[] = {{false, 0, 0}, {false, 0, 0}, {false, 0, -1}, {false, -1, -1}, {false, -1, -1}, {true, 0, -1}};
  int run_no = 0;
  for (const Step& st : steps) {
    ++run_no;
    if (st.answer) respond(20, {0, 0});
    run({20, 21, 22});
    EXPECT_EQ(static_cast<int32_t>(seen(4).value), st.out20) << "run " << run_no;
    EXPECT_EQ(static_cast<int32_t>(seen(5).value), st.out21) << "run " << run_no;
  }
  EXPECT_EQ(static_cast<int32_t>(seen(6).value), -1);  // an error limit of 0: 255 at all times
  EXPECT_EQ(req(20)->unanswered, 1);
  modbus_done();
  EXPECT_EQ(req(20)->send, nullptr);
}

TEST_F(Blocks, BitPointsReadTheirBitLeastSignificantFirst) {
  ASSERT_TRUE(
      load({read_bits(20, 1, true, 0, 301, 3, 0), bit_in(21, 300), bit_in(22, 7), passive(90)},
           {lnk(1, 20, 1, 21, 1), lnk(2, 20, 1, 22, 1), lnk(11, 21, 1, 90, 1), lnk(12, 22, 1, 90, 2)}));
  EXPECT_EQ(req(20)->bits.bytes, 38);
  std::vector<uint8_t> bits(38, 0);
  bits[37] = 0x10;  // bit 300: bit 4 of byte 37
  bits[0] = 0x7F;   // bits 0-6 set, bit 7 clear
  respond(20, bits);
  run({20, 21, 22});
  EXPECT_EQ(seen(11).value, 1u);
  EXPECT_EQ(seen(11).type, vt_bool);
  EXPECT_EQ(seen(12).value, 0u);
  EXPECT_EQ(seen(12).quality, 0);
}

TEST_F(Blocks, OutputPointsUnderSendOnChangeTakeOnlyGoodValues) {
  ASSERT_TRUE(load({write_regs(20, 1, 0, 2, 1, 3, 0), reg_out(21, 0), write_regs(30, 1, 0, 2, 0, 3, 0),
                    reg_out(31, 1, 0, 1), reg_out(32, 1, 1), passive(90)},
                   {lnk(1, 20, 1, 21, 1), lnk(2, 30, 1, 31, 1), lnk(3, 30, 1, 32, 1), lnk(11, 90, 1, 21, 2),
                    lnk(12, 90, 2, 31, 2), lnk(13, 90, 3, 32, 2)}));
  struct Case {
    uint16_t link;
    value_cell in;
    uint16_t point, parent;
    std::vector<uint8_t> buffer;
  } cases[] = {
      {11, {vt_uint, 1, 0x1111}, 21, 20, {0, 0, 0, 0}},  // send-on-change: quality 1 ignored
      {11, {vt_uint, 0, 0x2222}, 21, 20, {0x22, 0x22, 0, 0}},
      {12, {vt_uint, 1, 0xABCD}, 31, 30, {0, 0, 0xCD, 0xAB}},       // without the flag taken; bytes swapped
      {13, {vt_float, 0, 0x40000000}, 32, 30, {0, 0, 0xCD, 0xAB}},  // 32 bits at the last register: nothing
  };
  for (const Case& c : cases) {
    drive(c.link, c.in);
    run({c.point, c.parent});
    mb_request* r = req(c.parent);
    EXPECT_EQ(std::vector<uint8_t>(r->write.data, r->write.data + 4), c.buffer)
        << c.link << " " << c.in.value;
  }
}

TEST_F(Blocks, SensorFrameDecoderTakesNewFramesOfItsOwnSensor) {
  ASSERT_TRUE(
      load({write_area(20, 1, 0, 12), sensor(21, 1, 0x0102, 3, 4, 10), sensor(22, 0, 0x0102, 3, 4, 0),
            write_area(30, 1, 5, 12), sensor(31, 6, 0x0102, 3, 4, 0), passive(90)},
           {lnk(1, 20, 1, 21, 1), lnk(2, 20, 1, 22, 1), lnk(3, 30, 1, 31, 1), lnk(11, 21, 1, 90, 1),
            lnk(12, 21, 2, 90, 2), lnk(13, 21, 4, 90, 3), lnk(14, 21, 6, 90, 4), lnk(15, 31, 1, 90, 5)}));
  mb_request* area = req(20);
  auto frame = [&](uint8_t seq, uint16_t id, uint8_t n, int16_t v1, int16_t v4) {
    uint8_t f[17] = {seq, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), 3, 4, 0x5A, n};
    f[7] = static_cast<uint8_t>(v1), f[8] = static_cast<uint8_t>(v1 >> 8);
    f[13] = static_cast<uint8_t>(v4), f[14] = static_cast<uint8_t>(v4 >> 8);
    std::memcpy(area->write.data, f, 17);  // at byte 2 x 1 - 2 = 0
  };
  run({20, 21, 22}, 1000);  // first run: quality 2 with a time-out
  EXPECT_EQ(seen(11).quality, q_sensor_failure);
  struct Case {
    const char* what;
    uint8_t seq;
    uint16_t id;
    uint8_t n;
    int16_t v1, v4;
    int32_t out1, out4;
  } cases[] = {
      {"new frame", 1, 0x0102, 5, -5, 44, -5, 44},  {"same sequence", 1, 0x0102, 5, 7, 7, -5, 44},
      {"three values", 2, 0x0102, 3, 9, 99, 9, 44}, {"six values", 3, 0x0102, 6, 1, 1, 9, 44},
      {"other sensor", 4, 0x0999, 5, 2, 2, 9, 44},
  };
  uint32_t now = 2000;
  for (const Case& c : cases) {
    frame(c.seq, c.id, c.n, c.v1, c.v4);
    run({20, 21, 22}, now += 100);
    EXPECT_EQ(static_cast<int32_t>(seen(11).value), c.out1) << c.what;
    EXPECT_EQ(static_cast<int32_t>(seen(13).value), c.out4) << c.what;
    EXPECT_EQ(seen(11).quality, 0) << c.what;
  }
  // No frame for the 10 s time-out: the values stay with quality 2.
  run({20, 21}, now + 10000);
  EXPECT_EQ(seen(11).quality, q_sensor_failure);
  EXPECT_EQ(static_cast<int32_t>(seen(11).value), 9);
  EXPECT_EQ(seen(14).value, 0u);  // print switch off
  // A range not starting at 0 puts the frame of address 6 at byte 10 of a 24-byte buffer, partly
  // outside: it is not read, although its first bytes name this sensor.
  const uint8_t part[] = {1, 0x02, 0x01, 3, 4, 0, 1, 77, 0};
  std::memcpy(req(30)->write.data + 10, part, sizeof part);
  run({30, 31}, now + 20000);
  run({30, 31}, now + 20100);
  EXPECT_EQ(seen(15).value, 0u);
}

TEST_F(Blocks, DebugPrintOfABitRangeSixteenToALine) {
  ASSERT_TRUE(load({read_bits(20, 1, true, 0, 20, 3, 0)}, {}, {imgb::param_bool(1, 20, 1, true)}));
  std::vector<uint8_t> bits = {0x01, 0x80, 0x0F};
  respond(20, bits);
  testing::internal::CaptureStdout();
  run({20});
  run({20});  // unchanged: nothing printed
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Rx: Dev 1, Func 1, Flags 0..20\n1000000000000001\n1111\nEnd RX.\n");
}

}  // namespace
