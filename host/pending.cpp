#include "host/pending.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {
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

