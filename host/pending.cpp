#include "host/pending.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {
std::recursive_mutex cfg_lock;
uint8_t cfg_dirty = 0;
std::mutex log_lock;
} // namespace

void log_printf(const char* format, ...)
{
    char line[1024];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (n <= 0) return;
    size_t len = static_cast<size_t>(n);
    if (len > sizeof line - 1) {
        len = sizeof line;
        line[len - 1] = '\n';
    }
    std::lock_guard<std::mutex> g(log_lock);
    std::fwrite(line, 1, len, stdout);
    std::fflush(stdout);
}

bool log_is_error() { return true; }
bool log_is_info() { return true; }
bool log_is_verbose() { return true; }

void cfg_mutex_lock() { cfg_lock.lock(); }
void cfg_mutex_unlock() { cfg_lock.unlock(); }

void cfg_set_dirty(uint8_t value)
{
    std::lock_guard<std::recursive_mutex> g(cfg_lock);
    cfg_dirty = value;
}

uint8_t cfg_get_dirty()
{
    std::lock_guard<std::recursive_mutex> g(cfg_lock);
    return cfg_dirty;
}
