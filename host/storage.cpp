// Project storage (storage.h): the rules of the state flags (which copy a boot, a download, a
// confirm or a revert uses, as pure functions), then the files: the two copies and the state
// file, written whole through file_write_atomic under the storage write lock, with every
// failure logged with its path and reason.
#include "host/storage.h"

#include "engine/link.h"
#include "engine/loader.h"
#include "platform/log.h"
#include "host/save_task.h"
#include "host/startup.h"
#include "platform/process.h"
#include "platform/process_files.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <vector>

std::atomic<uint8_t> tuning_lock{0};

namespace {

constexpr uint32_t low_bits = 0x1F;  // the bits the rules change
constexpr uint32_t trial_bits = flash_trial_primary | flash_trial_secondary;

std::atomic<uint8_t (*)()> restart_fn{nullptr};
std::atomic<void (*)(uint16_t)> write_observer{nullptr};
std::atomic<bool> tuning_download_done{false};

// The storage write lock: serialises every file write; taken before cfg_mutex, by threads that
// may wait for a file only.
std::recursive_mutex io_mutex;
using IoLock = std::lock_guard<std::recursive_mutex>;

// Under cfg_mutex.
flash_state_rec state = {flash_state_magic, flash_primary_active, 0};
uint32_t state_version = 0;  // counts the changes of state
uint32_t state_written = 0;  // the version the state file holds
// The running image belongs to the copy area 2 names, so that saving it there is right.
bool image_saveable = true;

// The flags as last set, for readers that take no lock.
std::atomic<uint32_t> flags_seen{flash_primary_active};
std::atomic<uint32_t> save_epoch{0};

// The copy of the running image a save writes (under io_mutex).
std::vector<uint8_t> save_copy;

// Under cfg_mutex: a change of the state in memory. shown false: readers go on seeing the
// flags as they were until the state file holds the change (flash_state_save publishes it).
void set_flags(uint32_t flags, bool shown = true) {
  state.flags = flags;
  if (shown) flags_seen.store(flags);
  ++state_version;
}

// Under cfg_mutex: the state as the state file holds it (loaded, or made afresh at start).
void set_state_as_stored(const flash_state_rec& rec) {
  state = rec;
  flags_seen.store(rec.flags);
  state_written = ++state_version;
  image_saveable = (rec.flags & trial_bits) == 0;
}

// Under cfg_mutex: the running image no longer belongs to the active copy; what changed in it
// is dropped and a pending save is called off.
void drop_running_changes() {
  image_saveable = false;
  cfg_set_dirty(0);
  save_epoch.fetch_add(1);
}

std::string file_name(uint16_t n) { return "fl" + std::to_string(n) + ".bin"; }

// "<full path>: <reason>" for a file of the working folder whose last call failed with errno.
std::string file_fault(const std::string& name) {
  const std::string reason = process_last_error();
  return process_current_dir() + "/" + name + ": " + reason;
}

uint32_t rd32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void wr32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

struct File {
  std::FILE* f;
  explicit File(const std::string& name) : f(std::fopen(name.c_str(), "rb")) {}
  ~File() {
    if (f) std::fclose(f);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  size_t read(uint8_t* buf, size_t n) { return std::fread(buf, 1, n, f); }
  // Bytes in the file, or -1.
  long length() {
    if (std::fseek(f, 0, SEEK_END) != 0) return -1;
    const long n = std::ftell(f);
    if (std::fseek(f, 0, SEEK_SET) != 0) return -1;
    return n;
  }
};

uint16_t passive_when_idle(uint32_t flags) {
  if (flags & flash_secondary_active) return flash_file_primary;
  if (flags & flash_primary_active) return flash_file_secondary;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- rules

uint16_t flash_area_file_of(uint32_t flags, uint8_t lock, uint16_t area) {
  if (area < 1 || area > 4) return 0;
  if (lock) return flash_file_primary;
  if (area == flash_area_primary) return flash_file_primary;
  if (area == flash_area_secondary) return flash_file_secondary;
  const bool on_trial = (flags & trial_bits) != 0;
  if (area == flash_area_passive) {
    if (on_trial) return (flags & flash_trial_secondary) ? flash_file_primary : flash_file_secondary;
    return passive_when_idle(flags);
  }
  if (on_trial) return (flags & flash_trial_secondary) ? flash_file_secondary : flash_file_primary;
  if (flags & flash_secondary_active) return flash_file_secondary;
  if (flags & flash_primary_active) return flash_file_primary;
  return 0;
}

uint16_t flash_write_file_of(uint32_t flags, uint8_t lock, uint16_t area) {
  if (lock || area != flash_area_passive) return flash_area_file_of(flags, lock, area);
  // A project waiting for its first start is replaced in place; the copy the runtime falls
  // back to is never written. While a trial runs there is no passive copy to write.
  if (flags & flash_new_written) return passive_when_idle(flags);
  if (flags & trial_bits) return 0;
  return passive_when_idle(flags);
}

uint32_t flash_flags_after_write(uint32_t flags, uint8_t lock, uint16_t area) {
  const uint32_t kept = flags & ~low_bits;
  if (lock) return kept | flash_primary_active;
  switch (area) {
    case flash_area_passive: {
      uint32_t f = (flags & (flash_primary_active | flash_secondary_active)) | flash_new_written;
      if (!(flags & flash_primary_active)) f |= flash_trial_primary;
      if (!(flags & flash_secondary_active)) f |= flash_trial_secondary;
      return kept | f;
    }
    case flash_area_active: return flags & ~(trial_bits | flash_new_written);
    case flash_area_primary: return kept | flash_primary_active;
    case flash_area_secondary: return kept | flash_secondary_active;
    default: return flags;
  }
}

uint32_t flash_boot_flags(uint32_t flags) {
  if (flags & flash_new_written) return flags & ~flash_new_written;
  flags &= ~trial_bits;
  if ((flags & flash_primary_active) && (flags & flash_secondary_active)) flags &= ~flash_secondary_active;
  return flags;
}

uint8_t flash_select_check(uint32_t flags, uint8_t op) {
  if (op > 1) return flash_bad_op;
  if (!(flags & trial_bits) || (flags & flash_new_written)) return flash_no_trial;
  return flash_ok;
}

uint32_t flash_flags_after_confirm(uint32_t flags) {
  uint32_t f = flags & ~(flash_primary_active | flash_secondary_active | trial_bits);
  if (flags & flash_trial_primary) f |= flash_primary_active;
  if (flags & flash_trial_secondary) f |= flash_secondary_active;
  return f;
}

uint32_t flash_flags_after_revert(uint32_t flags) { return flags & ~trial_bits; }

uint32_t flash_image_size(const uint8_t* hdr, uint32_t have) {
  if (fb_check_image(hdr, have) != 0) return 0;
  const uint64_t total = fb_image_total(hdr);
  if (total > 0xFFFFFFFFull) return 0;
  return static_cast<uint32_t>(total);
}

// ---------------------------------------------------------------- files

void flash_mutex_create() {
  // The config lock lives with the links and parameters and exists from the start.
}

void flash_set_restart(uint8_t (*restart)()) { restart_fn.store(restart); }
void flash_set_write_observer(void (*observer)(uint16_t)) { write_observer.store(observer); }

uint8_t flash_file_read(uint16_t n, uint32_t* size, uint8_t* buf) {
  const std::string name = file_name(n);
  File f(name);
  if (!f.f) {
    log_printf("Error opening file: %s\n", file_fault(name).c_str());
    *size = 0;
    return flash_io_error;
  }
  if (f.read(buf, *size) != *size) return flash_short_read;
  return flash_ok;
}

namespace {

uint8_t write_file(uint16_t n, uint32_t size, const uint8_t* data) {
  if (auto observe = write_observer.load()) observe(n);
  const std::string name = file_name(n);
  if (file_write_atomic(name, data, size) != 0) {
    log_printf("Error opening file: %s\n", file_fault(name).c_str());
    return flash_io_error;
  }
  return flash_ok;
}

}  // namespace

uint8_t flash_file_write(uint16_t n, uint32_t size, const uint8_t* data, uint8_t hold_mutex) {
  if (!hold_mutex) return write_file(n, size, data);
  IoLock io(io_mutex);
  return write_file(n, size, data);
}

void flash_remove_temporaries() {
  // file_write_atomic writes into "<name>.XXXXXX" (six characters) before the rename.
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> left;
  for (fs::directory_iterator it(".", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (uint16_t n : {flash_file_state, flash_file_primary, flash_file_secondary}) {
      const std::string prefix = file_name(n) + ".";
      if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0 &&
          it->is_regular_file(ec))
        left.push_back(it->path());
    }
  }
  for (const auto& p : left) fs::remove(p, ec);
}

uint8_t flash_state_load() {
  File f(file_name(flash_file_state));
  if (!f.f) return 0xFF;
  uint8_t b[12];
  if (f.read(b, sizeof b) != sizeof b) return 0xFF;
  if (rd32(b) != flash_state_magic) return 0xFF;
  std::lock_guard<std::recursive_mutex> g(cfg_mutex());
  set_state_as_stored({rd32(b), rd32(b + 4), rd32(b + 8)});
  return 0;
}

uint8_t flash_state_save() {
  IoLock io(io_mutex);
  uint8_t b[12];
  uint32_t version;
  {
    std::lock_guard<std::recursive_mutex> g(cfg_mutex());
    wr32(b, state.magic);
    wr32(b + 4, state.flags);
    wr32(b + 8, state.reserved);
    version = state_version;
  }
  const uint8_t st = write_file(flash_file_state, sizeof b, b);
  if (st == flash_ok) {
    std::lock_guard<std::recursive_mutex> g(cfg_mutex());
    state_written = version;
    // A change held back from the readers (a confirm) is durable now.
    if (version == state_version) flags_seen.store(state.flags);
  }
  return st;
}

uint8_t flash_state_flush() {
  IoLock io(io_mutex);
  {
    std::lock_guard<std::recursive_mutex> g(cfg_mutex());
    if (state_written == state_version) return flash_ok;
  }
  return flash_state_save();
}

void flash_state_fresh() {
  std::lock_guard<std::recursive_mutex> g(cfg_mutex());
  set_state_as_stored({flash_state_magic, flash_primary_active, 0});
}

flash_state_rec flash_state_copy() {
  std::lock_guard<std::recursive_mutex> g(cfg_mutex());
  return state;
}

void flash_state_set_flags(uint32_t flags) {
  std::lock_guard<std::recursive_mutex> g(cfg_mutex());
  flash_state_rec rec = state;
  rec.flags = flags;
  set_state_as_stored(rec);
}

void flash_state_get(uint32_t* flags) { *flags = flags_seen.load(); }

uint8_t flash_boot_apply() {
  IoLock io(io_mutex);
  {
    std::lock_guard<std::recursive_mutex> g(cfg_mutex());
    const uint32_t before = state.flags;
    const uint32_t after = flash_boot_flags(before);
    image_saveable = (after & trial_bits) == 0;
    if (after == before) return flash_ok;
    set_flags(after);
  }
  return flash_state_save();
}

uint8_t flash_boot_revert() {
  IoLock io(io_mutex);
  {
    std::lock_guard<std::recursive_mutex> g(cfg_mutex());
    set_flags(flash_flags_after_revert(state.flags));
    image_saveable = true;  // the previous copy is read next
    cfg_set_dirty(0);
  }
  return flash_state_save();
}

uint16_t flash_area_file(uint16_t area) {
  return flash_area_file_of(flags_seen.load(), tuning_lock.load(), area);
}

uint8_t flash_area_read(uint16_t area, uint32_t* size, uint8_t* buf) {
  const uint16_t n = flash_area_file(area);
  if (n == 0) return flash_no_file;
  // Writes replace the file by a rename, so an open file stays one whole image.
  File f(file_name(n));
  uint8_t hdr[12];
  if (!f.f || f.read(hdr, sizeof hdr) != sizeof hdr) {
    *size = 0;
    return flash_io_error;
  }
  const uint32_t total = flash_image_size(hdr, sizeof hdr);
  if (total == 0) {
    *size = 0;
    return flash_bad_header;
  }
  // A header that announces more than the file holds is a damaged copy, found before
  // anything is allocated for it.
  const long length = f.length();
  if (length < 0 || static_cast<unsigned long>(length) < total || std::fseek(f.f, 12, SEEK_SET) != 0) {
    *size = 0;
    return flash_short_read;
  }
  if (!buf) {
    *size = total;
    return flash_ok;
  }
  if (total > *size) return flash_io_error;
  std::memcpy(buf, hdr, sizeof hdr);
  if (f.read(buf + 12, total - 12) != total - 12) return flash_io_error;
  *size = total;
  return flash_ok;
}

uint8_t flash_area_write(uint16_t area, uint32_t size, const uint8_t* data) {
  IoLock io(io_mutex);
  const uint8_t lock = tuning_lock.load();
  uint32_t flags;
  {
    std::lock_guard<std::recursive_mutex> g(cfg_mutex());
    flags = state.flags;
  }
  // (Only this thread and the start-up change the flags in a way that changes the file an
  // area 1, 3 or 4 write names: a confirm or revert needs a trial, during which area 1 has no
  // file, and areas 3 and 4 name fixed files.)
  const uint16_t n = flash_write_file_of(flags, lock, area);
  if (n == 0) return flash_area_file_of(flags, lock, area) != 0 ? flash_no_trial : flash_no_file;
  // Bytes after the image (12 + A + B) are written as they came and never read.
  fb_image_fault why;
  if (flash_image_size(data, size) == 0 || fb_check_structure(data, size, &why) != 0) {
    if (log_is_error()) {
      char line[200];
      fb_image_fault_line(&why, line, sizeof line);
      log_printf("Download into area %u: %s", unsigned(area), line);
    }
    return flash_bad_header;
  }
  const uint8_t st = write_file(n, size, data);
  if (st != flash_ok) return st;
  uint32_t before, after;
  bool was_saveable = false, was_dirty = false, dropped = false;
  {
    std::lock_guard<std::recursive_mutex> g(cfg_mutex());
    before = state.flags;
    after = flash_flags_after_write(before, lock, area);
    const uint16_t active_before = flash_area_file_of(before, lock, flash_area_active);
    const uint16_t active_after = flash_area_file_of(after, lock, flash_area_active);
    if (n == active_before || active_before != active_after) {
      was_saveable = image_saveable;
      was_dirty = cfg_get_dirty() != 0;
      drop_running_changes();
      dropped = n != active_before;
    }
    set_flags(after);
  }
  if (flash_state_save() != flash_ok) {
    std::lock_guard<std::recursive_mutex> g(cfg_mutex());
    if (state.flags == after) set_flags(before);
    // The active copy is the one it was: what changed in the running image still belongs to it.
    if (dropped) {
      image_saveable = was_saveable;
      if (was_dirty) cfg_set_dirty(1);
    }
    return flash_io_error;
  }
  if (lock) tuning_download_done.store(true);
  return flash_ok;
}

uint32_t flash_max_write_size() { return 16384; }

namespace {
// Whether the running image has changes to save into the active copy. Under cfg_mutex.
bool save_wanted_locked() {
  return sys_image && sys_image_size && !(state.flags & trial_bits) && image_saveable && cfg_get_dirty();
}
}  // namespace

bool flash_save_wanted() {
  std::lock_guard<std::recursive_mutex> g(cfg_mutex());
  return save_wanted_locked();
}

uint32_t flash_save_epoch() { return save_epoch.load(); }

void flash_config_save() {
  IoLock io(io_mutex);
  // The size of the running image never changes; only its bytes do.
  save_copy.resize(sys_image_size);
  uint16_t n;
  uint32_t epoch;
  {
    std::lock_guard<std::recursive_mutex> g(cfg_mutex());
    if (!save_wanted_locked()) return;
    n = flash_area_file_of(state.flags, tuning_lock.load(), flash_area_active);
    if (n == 0) return;
    std::memcpy(save_copy.data(), sys_image, sys_image_size);
    cfg_set_dirty(0);  // a change from now on is saved by the next save
    epoch = save_epoch.load();
  }
  if (log_is_verbose()) log_printf("Flash config size %d.\n", static_cast<int>(sys_image_size));
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (write_file(n, sys_image_size, save_copy.data()) == flash_ok) {
      if (log_is_info()) log_printf("Config save into flash.\n");
      return;
    }
  }
  {
    std::lock_guard<std::recursive_mutex> g(cfg_mutex());
    if (epoch == save_epoch.load() && image_saveable) cfg_set_dirty(1);
  }
  // Every failed save is said, whatever the level: the parameters are not kept until it works.
  log_printf("Config don`t save into flash.\n");
}

namespace {

// Under cfg_mutex: the trial ends confirmed; the running image (the trial project with what
// changed during the trial) is saved into the copy that is now the active one. Readers see
// the trial end only once the state file says so: a confirm shown before it is durable would
// be undone by a crash in between.
uint8_t confirm_in_memory() {
  const uint8_t st = flash_select_check(state.flags, 0);
  if (st != flash_ok) return st;
  set_flags(flash_flags_after_confirm(state.flags), false);
  image_saveable = true;
  cfg_set_dirty(1);
  return flash_ok;
}

// Under cfg_mutex: the trial ends reverted; what changed during it is lost with it.
uint8_t revert_in_memory() {
  const uint8_t st = flash_select_check(state.flags, 1);
  if (st != flash_ok) return st;
  set_flags(flash_flags_after_revert(state.flags));
  drop_running_changes();
  return flash_ok;
}

uint8_t restart_now() {
  if (auto fn = restart_fn.load()) return fn();
  return flash_ok;
}

}  // namespace

uint8_t flash_config_confirm() {
  uint8_t st;
  {
    std::lock_guard<std::recursive_mutex> g(cfg_mutex());
    st = confirm_in_memory();
  }
  if (st == flash_ok) flash_sv_task_wake();  // the save task writes the state at once
  return st;
}

uint8_t flash_config_revert() {
  {
    std::lock_guard<std::recursive_mutex> g(cfg_mutex());
    const uint8_t st = revert_in_memory();
    if (st != flash_ok) return st;
  }
  restart_now();
  return flash_ok;
}

uint8_t flash_config_select(uint8_t op) {
  uint32_t flags;
  flash_state_get(&flags);
  uint8_t st = flash_select_check(flags, op);
  if (st != flash_ok) return st;
  {
    IoLock io(io_mutex);
    {
      std::lock_guard<std::recursive_mutex> g(cfg_mutex());
      st = op == 1 ? revert_in_memory() : confirm_in_memory();
      if (st != flash_ok) return st;
    }
    st = flash_state_flush();
  }
  // A revert whose state cannot be written still reverts: the next boot drops an
  // unconfirmed trial by itself.
  if (op == 1) restart_now();
  return st;
}

bool flash_tuning_download_done() { return tuning_download_done.load(); }

uint8_t* config_file_load(uint32_t* size) {
  File f(sys_single_file);
  if (!f.f) return nullptr;
  const long length = f.length();
  uint8_t hdr[12];
  if (length < 12 || f.read(hdr, sizeof hdr) != sizeof hdr) return nullptr;
  const uint32_t total = flash_image_size(hdr, sizeof hdr);
  if (total == 0 || static_cast<unsigned long>(length) < total) return nullptr;
  uint8_t* image = new (std::nothrow) uint8_t[total];
  if (!image) return nullptr;
  for (int i = 0; i < 12; ++i) image[i] = hdr[i];
  if (f.read(image + 12, total - 12) != total - 12) {
    delete[] image;
    return nullptr;
  }
  *size = total;
  return image;
}
