#include "host/storage.h"

#include "engine/link.h"
#include "engine/loader.h"
#include "platform/log.h"
#include "host/startup.h"
#include "platform/process_files.h"

#include <cstdio>
#include <new>
#include <string>

flash_state_rec flash_state = {flash_state_magic, flash_primary_active, 0};
std::atomic<uint8_t> tuning_lock{0};

namespace {

constexpr uint32_t low_bits = 0x1F; // the bits the rules change
constexpr uint32_t trial_bits = flash_trial_primary | flash_trial_secondary;

std::atomic<uint8_t (*)()> restart_fn{nullptr};

using CfgLock = cfg_guard;

std::string file_name(uint16_t n) { return "fl" + std::to_string(n) + ".bin"; }

uint32_t rd32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void wr32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

struct File {
    std::FILE* f;
    explicit File(const std::string& name) : f(std::fopen(name.c_str(), "rb")) {}
    ~File()
    {
        if (f) std::fclose(f);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    size_t read(uint8_t* buf, size_t n) { return std::fread(buf, 1, n, f); }
    // Bytes in the file, or -1.
    long length()
    {
        if (std::fseek(f, 0, SEEK_END) != 0) return -1;
        const long n = std::ftell(f);
        if (std::fseek(f, 0, SEEK_SET) != 0) return -1;
        return n;
    }
};

uint16_t passive_when_idle(uint32_t flags)
{
    if (flags & flash_secondary_active) return flash_file_primary;
    if (flags & flash_primary_active) return flash_file_secondary;
    return 0;
}

} // namespace

// ---------------------------------------------------------------- rules

uint16_t flash_area_file_of(uint32_t flags, uint8_t lock, uint16_t area)
{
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

uint16_t flash_write_file_of(uint32_t flags, uint8_t lock, uint16_t area)
{
    if (lock || area != flash_area_passive) return flash_area_file_of(flags, lock, area);
    // A project waiting for its first start is replaced in place; the copy the runtime falls
    // back to is never written. While a trial runs there is no passive copy to write.
    if (flags & flash_new_written) return passive_when_idle(flags);
    if (flags & trial_bits) return 0;
    return passive_when_idle(flags);
}

uint32_t flash_flags_after_write(uint32_t flags, uint8_t lock, uint16_t area)
{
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

uint32_t flash_boot_flags(uint32_t flags)
{
    if (flags & flash_new_written) return flags & ~flash_new_written;
    flags &= ~trial_bits;
    if ((flags & flash_primary_active) && (flags & flash_secondary_active)) flags &= ~flash_secondary_active;
    return flags;
}

uint8_t flash_select_check(uint32_t flags, uint8_t op)
{
    if (op > 1) return flash_bad_op;
    if (!(flags & trial_bits) || (flags & flash_new_written)) return flash_no_trial;
    return flash_ok;
}

uint32_t flash_flags_after_confirm(uint32_t flags)
{
    uint32_t f = flags & ~(flash_primary_active | flash_secondary_active | trial_bits);
    if (flags & flash_trial_primary) f |= flash_primary_active;
    if (flags & flash_trial_secondary) f |= flash_secondary_active;
    return f;
}

uint32_t flash_flags_after_revert(uint32_t flags) { return flags & ~trial_bits; }

uint32_t flash_image_size(const uint8_t* hdr, uint32_t have)
{
    if (fb_check_image(hdr, have) != 0) return 0;
    const uint64_t total = fb_image_total(hdr);
    if (total > 0xFFFFFFFFull) return 0;
    return static_cast<uint32_t>(total);
}

// ---------------------------------------------------------------- files

void flash_mutex_create()
{
    // The config lock lives with the links and parameters and exists from the start.
}

void flash_set_restart(uint8_t (*restart)()) { restart_fn.store(restart); }

uint8_t flash_file_read(uint16_t n, uint32_t* size, uint8_t* buf)
{
    const std::string name = file_name(n);
    File f(name);
    if (!f.f) {
        if (log_is_error()) log_printf("Error opening file: %s\n", name.c_str());
        *size = 0;
        return flash_io_error;
    }
    if (f.read(buf, *size) != *size) return flash_short_read;
    return flash_ok;
}

uint8_t flash_file_write(uint16_t n, uint32_t size, const uint8_t* data, uint8_t hold_mutex)
{
    const std::string name = file_name(n);
    int rc;
    if (hold_mutex) {
        CfgLock g;
        rc = file_write_atomic(name, data, size);
    } else {
        rc = file_write_atomic(name, data, size);
    }
    if (rc != 0) {
        if (log_is_error()) log_printf("Error opening file: %s\n", name.c_str());
        return flash_io_error;
    }
    return flash_ok;
}

uint8_t flash_state_load()
{
    File f(file_name(flash_file_state));
    if (!f.f) return 0xFF;
    uint8_t b[12];
    if (f.read(b, sizeof b) != sizeof b) return 0xFF;
    if (rd32(b) != flash_state_magic) return 0xFF;
    CfgLock g;
    flash_state.magic = rd32(b);
    flash_state.flags = rd32(b + 4);
    flash_state.reserved = rd32(b + 8);
    return 0;
}

uint8_t flash_state_save()
{
    CfgLock g;
    uint8_t b[12];
    wr32(b, flash_state.magic);
    wr32(b + 4, flash_state.flags);
    wr32(b + 8, flash_state.reserved);
    return flash_file_write(flash_file_state, sizeof b, b, 1);
}

void flash_state_fresh()
{
    CfgLock g;
    flash_state = {flash_state_magic, flash_primary_active, 0};
}

void flash_state_get(uint32_t* flags)
{
    CfgLock g;
    *flags = flash_state.flags;
}

uint8_t flash_boot_apply()
{
    CfgLock g;
    const uint32_t before = flash_state.flags;
    const uint32_t after = flash_boot_flags(before);
    if (after == before) return flash_ok;
    flash_state.flags = after;
    return flash_state_save();
}

uint16_t flash_area_file(uint16_t area)
{
    CfgLock g;
    return flash_area_file_of(flash_state.flags, tuning_lock.load(), area);
}

uint8_t flash_area_read(uint16_t area, uint32_t* size, uint8_t* buf)
{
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
    if (!buf) {
        *size = total;
        return flash_ok;
    }
    if (total > *size) return flash_io_error;
    for (int i = 0; i < 12; ++i) buf[i] = hdr[i];
    if (f.read(buf + 12, total - 12) != total - 12) return flash_io_error;
    *size = total;
    return flash_ok;
}

uint8_t flash_area_write(uint16_t area, uint32_t size, const uint8_t* data)
{
    CfgLock g;
    const uint32_t flags = flash_state.flags;
    const uint8_t lock = tuning_lock.load();
    const uint16_t n = flash_write_file_of(flags, lock, area);
    if (n == 0) return flash_area_file_of(flags, lock, area) != 0 ? flash_no_trial : flash_no_file;
    const uint32_t total = flash_image_size(data, size);
    if (total == 0 || total != size) return flash_bad_header;
    const uint8_t st = flash_file_write(n, size, data, 0);
    if (st != flash_ok) return st;
    flash_state.flags = flash_flags_after_write(flags, lock, area);
    if (flash_state_save() != flash_ok) {
        flash_state.flags = flags;
        return flash_io_error;
    }
    return flash_ok;
}

uint32_t flash_max_write_size() { return 16384; }

void flash_config_save()
{
    CfgLock g; // the running image cannot change while it is written
    if (log_is_verbose()) log_printf("Flash config size %d.\n", static_cast<int>(sys_image_size));
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (flash_area_write(flash_area_active, sys_image_size, sys_image) == flash_ok) {
            cfg_set_dirty(0);
            if (log_is_info()) log_printf("Config save into flash.\n");
            return;
        }
    }
    if (log_is_error()) log_printf("Config don`t save into flash.\n");
}

uint8_t flash_config_confirm()
{
    {
        CfgLock g;
        const uint32_t flags = flash_state.flags;
        const uint8_t st = flash_select_check(flags, 0);
        if (st != flash_ok) return st;
        flash_state.flags = flash_flags_after_confirm(flags);
        if (flash_state_save() != flash_ok) {
            flash_state.flags = flags;
            return flash_io_error;
        }
    }
    cfg_set_dirty(1);
    return flash_ok;
}

uint8_t flash_config_revert()
{
    uint8_t st;
    {
        CfgLock g;
        const uint32_t flags = flash_state.flags;
        st = flash_select_check(flags, 1);
        if (st != flash_ok) return st;
        flash_state.flags = flash_flags_after_revert(flags);
        // A state that cannot be written still reverts: the next boot drops an unconfirmed
        // trial by itself.
        st = flash_state_save();
    }
    if (auto fn = restart_fn.load()) fn();
    return st;
}

uint8_t flash_config_select(uint8_t op)
{
    uint32_t flags;
    flash_state_get(&flags);
    const uint8_t st = flash_select_check(flags, op);
    if (st != flash_ok) return st;
    return op == 1 ? flash_config_revert() : flash_config_confirm();
}

uint8_t* config_file_load(uint32_t* size)
{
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
