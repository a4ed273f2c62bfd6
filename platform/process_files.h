// Whole-file writes that never leave a half-written file behind: the data goes to a temporary
// file in the same folder, is flushed to the disk, and is then renamed over the old file.
// Files are created readable and writable by their owner only unless a caller gives another
// mode. Any thread may call these; they hold no lock (callers serialise writes of the same file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// 0 when path now holds exactly size bytes of data; -1 when any step failed (the old file,
// if any, is then unchanged and no temporary file is left, and errno says why).
// mode: the permission bits of the new file (owner read and write by default).
int file_write_atomic(const std::string& path, const uint8_t* data, size_t size, unsigned mode = 0600);

// path exists and is a folder.
bool file_is_dir(const std::string& path);
// This process may enter and write the folder (and list it, when list is true).
bool file_dir_usable(const std::string& path, bool list);
// Creates the folder (owner rwx, group and others r-x); false with errno set when it was not
// made (EEXIST when it exists already).
bool file_make_dir_new(const std::string& path);
// Removes the file; false (errno set) when it could not be removed.
bool file_remove(const std::string& path);
// The names in the folder, without "." and ".."; false when it cannot be read.
bool file_list_dir(const std::string& path, std::vector<std::string>* names);
// Removes the files in the folder and then the folder itself (one level, no subfolders).
void file_remove_tree(const std::string& path);

// Test-only: make the next n calls of file_write_atomic fail at the flush to disk, as a full
// or failing disk would.
void file_fail_next_writes(int n);
