// The allocator's free memory handed back to the operating system, after a burst of large
// buffers has been freed (the allocator would otherwise keep it for the life of the process).
// Any thread; it takes only the allocator's own locks, and walks its free memory, so callers
// hold no lock of the program's and call it seldom.
#pragma once

void sys_release_free_memory();
