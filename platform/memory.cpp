// Handing free memory back (memory.h): glibc's malloc_trim.
#include "platform/memory.h"

#include <malloc.h>

void sys_release_free_memory() { malloc_trim(0); }
