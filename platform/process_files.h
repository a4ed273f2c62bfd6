// Whole-file writes that never leave a half-written file behind: the data goes to a temporary
// file in the same folder, is flushed to the disk, and is then renamed over the old file.
// Files are created readable and writable by their owner only. Any thread may call these;
// they hold no lock (callers serialise writes of the same file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// 0 when path now holds exactly size bytes of data; -1 when any step failed (the old file,
// if any, is then unchanged and no temporary file is left, and errno says why).
int file_write_atomic(const std::string& path, const uint8_t* data, size_t size);

// Test-only: make the next n calls of file_write_atomic fail at the flush to disk, as a full
// or failing disk would.
void file_fail_next_writes(int n);
