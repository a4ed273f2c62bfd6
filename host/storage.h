// Project storage: two copies of the program image (fl1014.bin primary, fl1017.bin secondary)
// and the state file fl1012.bin that says which copy is active and whether a downloaded copy
// is waiting or on trial. The tuning link reaches the copies through numbered areas.
// Entered by the socket event thread (downloads, uploads, confirm/revert), ExSys task threads
// (system block), the save task and start-up. flash_state and every write are guarded by the
// config lock (cfg_mutex); flash_area_file and flash_config_select read the flags without it.
#pragma once

#include <atomic>
#include <cstdint>

inline constexpr uint32_t flash_state_magic = 0x00FF55A4;
inline constexpr uint32_t flash_image_magic = 0x00FF55A5;

inline constexpr uint16_t flash_file_state = 1012;
inline constexpr uint16_t flash_file_primary = 1014;
inline constexpr uint16_t flash_file_secondary = 1017;

// Areas.
inline constexpr uint16_t flash_area_passive = 1;
inline constexpr uint16_t flash_area_active = 2;
inline constexpr uint16_t flash_area_primary = 3;
inline constexpr uint16_t flash_area_secondary = 4;

// Flag bits.
inline constexpr uint32_t flash_primary_active = 0x01;
inline constexpr uint32_t flash_secondary_active = 0x02;
inline constexpr uint32_t flash_trial_primary = 0x04;
inline constexpr uint32_t flash_trial_secondary = 0x08;
inline constexpr uint32_t flash_new_written = 0x10;

// Statuses.
inline constexpr uint8_t flash_ok = 0;
inline constexpr uint8_t flash_bad_header = 4;
inline constexpr uint8_t flash_short_read = 5;
inline constexpr uint8_t flash_io_error = 6;
inline constexpr uint8_t flash_no_file = 11;
inline constexpr uint8_t flash_bad_op = 31;
inline constexpr uint8_t flash_no_trial = 32;

struct flash_state_rec {
    uint32_t magic;
    uint32_t flags;
    uint32_t reserved;
};

extern flash_state_rec flash_state;     // under cfg_mutex
extern std::atomic<uint8_t> tuning_lock; // set by the tuning port in tuning mode

// ---- the rules, as pure functions of the flags ----
// File number behind an area; 0: no file.
uint16_t flash_area_file_of(uint32_t flags, uint8_t lock, uint16_t area);
// File a download into the area writes; 0: refused (no file, or a trial runs).
uint16_t flash_write_file_of(uint32_t flags, uint8_t lock, uint16_t area);
// Flags after a successful write into the area.
uint32_t flash_flags_after_write(uint32_t flags, uint8_t lock, uint16_t area);
// Flags after the boot rule.
uint32_t flash_boot_flags(uint32_t flags);
// Status of a confirm (op 0) or revert (op 1) request with these flags: 0, 31 or 32.
uint8_t flash_select_check(uint32_t flags, uint8_t op);
// Flags after a confirm / a revert (only meaningful when flash_select_check gave 0).
uint32_t flash_flags_after_confirm(uint32_t flags);
uint32_t flash_flags_after_revert(uint32_t flags);
// Size 12 + info length + records length of an image whose first 12 bytes are hdr, or 0 when
// the header is bad (magic, records length 0, or a size that does not fit 32 bits).
uint32_t flash_image_size(const uint8_t* hdr, uint32_t have);

// ---- files and state ----
void flash_mutex_create();
uint8_t flash_file_read(uint16_t n, uint32_t* size, uint8_t* buf);
uint8_t flash_file_write(uint16_t n, uint32_t size, const uint8_t* data, uint8_t hold_mutex);
uint8_t flash_state_load();                    // 0, or 0xFF with flash_state unchanged
uint8_t flash_state_save();                    // 0 or 6
void flash_state_fresh();                      // magic, flags 1, reserved 0 (not saved)
void flash_state_get(uint32_t* flags);
uint8_t flash_boot_apply();                    // the boot rule, saved when it changed anything
uint16_t flash_area_file(uint16_t area);
// Without buf: *size := the image size. With buf: *size on entry is the capacity of buf; the
// image is read into it and *size becomes its size.
uint8_t flash_area_read(uint16_t area, uint32_t* size, uint8_t* buf);
uint8_t flash_area_write(uint16_t area, uint32_t size, const uint8_t* data);
uint32_t flash_max_write_size();
void flash_config_save();
uint8_t flash_config_confirm();
uint8_t flash_config_revert();
uint8_t flash_config_select(uint8_t op);
// Single-file mode: the image of sys_single_file, allocated with new[]; nullptr on failure.
uint8_t* config_file_load(uint32_t* size);

// The restart that a revert asks for (start-up installs shutdown_task_start).
void flash_set_restart(uint8_t (*restart)());
