// Stand-ins for entry points of components that are not in the tree yet, under the names and
// signatures those components will provide. Each one is removed when its component lands; the
// list is kept short and nothing else in the host is written against it.
#pragma once

#include <cstdint>

// Logging (platform): console output until the log component is in.
void log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool log_is_error();
bool log_is_info();
bool log_is_verbose();

