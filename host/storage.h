// Project storage: two copies of the program image (fl1014.bin primary, fl1017.bin secondary)
// and the state file fl1012.bin that says which copy is active and whether a downloaded copy
// is waiting or on trial. The tuning link reaches the copies through numbered areas.
// Entered by the socket event thread (downloads, uploads, confirm/revert), ExSys task threads
// (system block), the save task, start-up and the restart thread.
// Locks: the state in memory (flags, whether the running image may be saved, the config-dirty
// flag) changes under the config lock (cfg_mutex), which is never held across file I/O. File
// writes are serialised by the storage write lock, which only threads that may wait for a file
// take (never an ExSys task), before cfg_mutex: the decision what to write and the copy of the
// running image are made under cfg_mutex, the write after releasing it. Readers that must not
// wait (the system block, the tuning status) see the flags through an atomic copy.
// The running image is saved into the active copy only while it belongs to it: not during a
// trial, not after a revert, and not after a download that replaced the active copy or changed
// which file it is.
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

extern std::atomic<uint8_t> tuning_lock;  // set by the tuning port in tuning mode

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
// Replaces the file whole (a temporary file renamed over it). hold_mutex 1: under the storage
// write lock (never cfg_mutex).
uint8_t flash_file_write(uint16_t n, uint32_t size, const uint8_t* data, uint8_t hold_mutex);
// Removes the temporary files that a write cut short by the end of the process left behind
// ("fl1012.bin.XXXXXX" and so on). Start-up calls it before anything is read.
void flash_remove_temporaries();
uint8_t flash_state_load();  // 0, or 0xFF with the state unchanged
uint8_t flash_state_save();  // writes the state as it is now: 0 or 6
// Writes the state file when the state in memory changed since it was last written (a confirm
// or revert of the system block, which runs in a task and leaves the write to the save task
// and the restart): 0 or 6. Not for ExSys tasks.
uint8_t flash_state_flush();
void flash_state_fresh();  // magic, flags 1, reserved 0 (not saved)
flash_state_rec flash_state_copy();
// Sets the flags in memory as if they had been read from the state file (start-up and tests).
void flash_state_set_flags(uint32_t flags);
// The flags, from the atomic copy: never waits (the system block calls it in every run).
void flash_state_get(uint32_t* flags);
uint8_t flash_boot_apply();  // the boot rule, saved when it changed anything
// A trial copy that cannot be run: the trial ends as by a revert (saved), the previous copy
// is the active one again.
uint8_t flash_boot_revert();
uint16_t flash_area_file(uint16_t area);
// Without buf: *size := the image size. With buf: *size on entry is the capacity of buf; the
// image is read into it and *size becomes its size. A file shorter than its header announces
// gives size 0 and status 5.
uint8_t flash_area_read(uint16_t area, uint32_t* size, uint8_t* buf);
// A download: refused with 4 (the reason logged) unless it starts with one whole image whose
// records a load would accept; bytes after the image are written as they came and never read.
uint8_t flash_area_write(uint16_t area, uint32_t size, const uint8_t* data);
uint32_t flash_max_write_size();
// 1 when the save task has something to save: the running image changed, belongs to the
// active copy and no trial runs.
bool flash_save_wanted();
// Changes every time a pending save is called off (the running image stopped belonging to the
// active copy); the save task compares it with the value seen when it scheduled its save.
uint32_t flash_save_epoch();
// Saves the running image into the active copy when flash_save_wanted, deciding and copying
// under cfg_mutex and writing after it is released. Not for ExSys tasks.
void flash_config_save();
// Confirm and revert of the system block (any thread, no file I/O: the state file is written
// by the save task, woken at once for a confirm, or at the latest by the restart a revert
// starts). A confirm is shown (flash_state_get, the tuning status) once the state file holds it.
uint8_t flash_config_confirm();
uint8_t flash_config_revert();
// Tuning command 26 (socket event thread): as confirm / revert, the state file written before
// the answer.
uint8_t flash_config_select(uint8_t op);
// A download was written while the tuning lock was set (the restart then leaves tuning mode).
bool flash_tuning_download_done();
// Test-only: called with the file number before every file write.
void flash_set_write_observer(void (*observer)(uint16_t file));
// Single-file mode: the image of sys_single_file, allocated with new[]; nullptr on failure.
uint8_t* config_file_load(uint32_t* size);

// The restart that a revert asks for (start-up installs shutdown_task_start).
void flash_set_restart(uint8_t (*restart)());
