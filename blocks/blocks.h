// The block library: the computing block types, registered with the engine's type registry
// by fb_register_all_types in its fixed order. Each register operation is called once, on
// the start-up thread, before the program is loaded; the modules are reached afterwards
// only through their descriptors (count, alloc, create, exec). No lock is taken here.
#pragma once

// Arithmetic
void fb_sum_register();
void fb_sub_register();
void fb_mul_register();
void fb_div_register();
void fb_pow_register();
void fb_math_fn_register();
void fb_shift_register();
void fb_accum_register();
// Logic
void fb_and_register();
void fb_or_register();
void fb_xor_register();
void fb_rs_register();
void fb_bit_split_register();
void fb_bit_pack_register();
// Comparison and classification
void fb_cmp_le_register();
void fb_cmp_ge_register();
void fb_cmp_tol_register();
void fb_band5_register();
// Selection and voting (fb_vote_register registers 0x26, then 0x31)
void fb_mux_register();
void fb_demux_register();
void fb_move_register();
void fb_passive_register();
void fb_minmax16_register();
void fb_avg16_register();
void fb_vote_register();
// Quality
void fb_status_set_register();
void fb_status_get_register();
// Timers and generators
void fb_ton_tof_register();
void fb_pulse_gen_register();
void fb_sine_gen_register();
void fb_pulse_count_register();
// Time
void fb_now_register();
void fb_time_split_register();
void fb_time_add_register();
// Continuous control
void fb_integ_register();
void fb_pt1_register();
void fb_dt1_register();
void fb_lead_lag_register();
// Signal conditioning
void fb_deadband_register();
void fb_curve16_register();
void fb_sample_hold_register();
// Sample buffers
void fb_dead_time_register();
void fb_mov_avg_register();
