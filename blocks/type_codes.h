// The type codes of the computing block types, one per type, named after the type. The block
// library registers its types under these codes; the block reference (types/) and the tools name
// them from here.
// Threads: any. Locks: none (constants).
#pragma once

#include <cstdint>

// arith
inline constexpr std::uint8_t fb_sum_code = 0x05;
inline constexpr std::uint8_t fb_mul_code = 0x06;
inline constexpr std::uint8_t fb_sub_code = 0x04;
inline constexpr std::uint8_t fb_div_code = 0x07;
inline constexpr std::uint8_t fb_pow_code = 0x28;
inline constexpr std::uint8_t fb_math_fn_code = 0x25;
inline constexpr std::uint8_t fb_shift_code = 0x14;
inline constexpr std::uint8_t fb_accum_code = 0x2a;
// compare
inline constexpr std::uint8_t fb_cmp_le_code = 0x0f;
inline constexpr std::uint8_t fb_cmp_ge_code = 0x0e;
inline constexpr std::uint8_t fb_cmp_tol_code = 0x09;
inline constexpr std::uint8_t fb_band5_code = 0x29;
// condition
inline constexpr std::uint8_t fb_deadband_code = 0x30;
inline constexpr std::uint8_t fb_curve16_code = 0x2b;
inline constexpr std::uint8_t fb_sample_hold_code = 0x1a;
// control
inline constexpr std::uint8_t fb_pt1_code = 0x1f;
inline constexpr std::uint8_t fb_dt1_code = 0x20;
inline constexpr std::uint8_t fb_lead_lag_code = 0x21;
inline constexpr std::uint8_t fb_integ_code = 0x1d;
// logic
inline constexpr std::uint8_t fb_and_code = 0x0c;
inline constexpr std::uint8_t fb_or_code = 0x0d;
inline constexpr std::uint8_t fb_xor_code = 0x2c;
inline constexpr std::uint8_t fb_rs_code = 0x10;
inline constexpr std::uint8_t fb_bit_split_code = 0x1e;
inline constexpr std::uint8_t fb_bit_pack_code = 0x11;
// quality
inline constexpr std::uint8_t fb_status_set_code = 0x1c;
inline constexpr std::uint8_t fb_status_get_code = 0x19;
// select
inline constexpr std::uint8_t fb_mux_code = 0x17;
inline constexpr std::uint8_t fb_demux_code = 0x22;
inline constexpr std::uint8_t fb_move_code = 0x0b;
inline constexpr std::uint8_t fb_passive_code = 0x15;
inline constexpr std::uint8_t fb_minmax16_code = 0x23;
inline constexpr std::uint8_t fb_avg16_code = 0x24;
inline constexpr std::uint8_t fb_vote2oo3_code = 0x26;
inline constexpr std::uint8_t fb_vote2oo3_tol_code = 0x31;
// time
inline constexpr std::uint8_t fb_now_code = 0x2d;
inline constexpr std::uint8_t fb_time_add_code = 0x2f;
inline constexpr std::uint8_t fb_time_split_code = 0x2e;
// timers
inline constexpr std::uint8_t fb_ton_tof_code = 0x0a;
inline constexpr std::uint8_t fb_pulse_gen_code = 0x16;
inline constexpr std::uint8_t fb_sine_gen_code = 0x08;
inline constexpr std::uint8_t fb_pulse_count_code = 0x27;
// buffers
inline constexpr std::uint8_t fb_dead_time_code = 0x18;
inline constexpr std::uint8_t fb_mov_avg_code = 0x1b;
