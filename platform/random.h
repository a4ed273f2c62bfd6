// Random bytes from the operating system's random source, for identifiers and nonces that a
// peer must not guess (secure channel ids and tokens, session tokens). Any thread may call it;
// no lock is held.
#pragma once

#include <cstdint>

// Fills n bytes at out; 1 on success, 0 when the source cannot give them (logged once, with
// the reason).
int sys_random_bytes(void* out, uint32_t n);
