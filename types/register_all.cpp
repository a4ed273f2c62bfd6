// The program's block modules, registered in their fixed order. The order matters: count and
// an instance's descriptor use the first registration of a code, create asks the modules in
// this order.
// After them, the types that the block reference (types/block_reference.h) marks as
// change-driven (engine/module.h): the task passes leave their
// exec call out of a run in which no incoming link and no parameter of the instance has its
// changed bit set, unless it is the instance's first run. A type belongs in that list only when
// its exec then does nothing at all, whatever happened in its earlier runs: it reads no clock,
// driver or other outside state, changes no state word and writes no output other than the cell
// it wrote there before. Types that act on time, sample in every run or serve a driver do not.
#include "blocks/blocks.h"
#include "engine/composite.h"
#include "engine/module.h"
#include "engine/registry.h"
#include "engine/system_block.h"
#include "engine/task_block.h"
#include "mqtt/blocks.h"
#include "modbus/blocks.h"
#include "opcua/opcua_blocks.h"
#include "types/block_reference.h"

void fb_register_all_types() {
  fb_system_register();           // 0x64
  fb_mqtt_register();             // 0x01 0x02 0x68 0x6e
  fb_mb_rtu_master_register();    // 0x69
  fb_mb_tcp_master_register();    // 0x6d
  fb_mb_read_bits_register();     // 0x78
  fb_mb_read_regs_register();     // 0x6c
  fb_mb_write_coils_register();   // 0x77
  fb_mb_write_regs_register();    // 0x6b
  fb_mb_rw_regs_register();       // 0x6a
  fb_mb_regpoint_register();      // 0x12 0x13
  fb_mb_bitpoint_register();      // 0x75 0x76
  fb_mb_sensor_frame_register();  // 0x03
  fb_sum_register();              // 0x05
  fb_mul_register();              // 0x06
  fb_cmp_tol_register();          // 0x09
  fb_ton_tof_register();          // 0x0a
  fb_move_register();             // 0x0b
  fb_composite_register();        // 0x67 0x65 0x66 0x79
  fb_div_register();              // 0x07
  fb_sine_gen_register();         // 0x08
  fb_and_register();              // 0x0c
  fb_or_register();               // 0x0d
  fb_cmp_ge_register();           // 0x0e
  fb_cmp_le_register();           // 0x0f
  fb_rs_register();               // 0x10
  fb_bit_pack_register();         // 0x11
  fb_shift_register();            // 0x14
  fb_passive_register();          // 0x15
  fb_pulse_gen_register();        // 0x16
  fb_mux_register();              // 0x17
  fb_dead_time_register();        // 0x18
  fb_status_get_register();       // 0x19
  fb_sample_hold_register();      // 0x1a
  fb_status_set_register();       // 0x1c
  fb_mov_avg_register();          // 0x1b
  fb_integ_register();            // 0x1d
  fb_sub_register();              // 0x04
  fb_bit_split_register();        // 0x1e
  fb_pt1_register();              // 0x1f
  fb_dt1_register();              // 0x20
  fb_lead_lag_register();         // 0x21
  fb_demux_register();            // 0x22
  fb_minmax16_register();         // 0x23
  fb_avg16_register();            // 0x24
  fb_math_fn_register();          // 0x25
  fb_vote_register();             // 0x26 0x31
  fb_pulse_count_register();      // 0x27
  fb_pow_register();              // 0x28
  fb_band5_register();            // 0x29
  fb_accum_register();            // 0x2a
  fb_curve16_register();          // 0x2b
  fb_xor_register();              // 0x2c
  fb_now_register();              // 0x2d
  fb_time_split_register();       // 0x2e
  fb_time_add_register();         // 0x2f
  fb_deadband_register();         // 0x30
  fb_task_register();             // 0x6f
  fb_mb_tcp_slave_register();     // 0x70
  fb_mb_rtu_slave_register();     // 0x71
  fb_mb_rw_area_register();       // 0x72
  fb_mb_write_area_register();    // 0x73
  fb_mb_read_area_register();     // 0x74
  fb_json_register();             // 0x82 0x83 0x84 0x86 0x89 0x8a 0x8b 0x88
  fb_mqtt_doc_register();         // 0x85 0x87
  fb_opcua_register();            // 0x8c 0x8d 0x8e 0x8f 0x90 0x91 0x92 0x93

  for (const fbref::type_ref& t : fbref::all_types())
    if (t.change_driven) fb_set_change_driven(fb_find_type(t.code), true);
}
