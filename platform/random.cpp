// Random bytes (random.h) from getrandom: an interrupted or short read is continued, a failure
// is logged once and returns 0.
#include "platform/random.h"

#include "platform/log.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/random.h>

int sys_random_bytes(void* out, uint32_t n) {
  auto* p = static_cast<uint8_t*>(out);
  uint32_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      static std::atomic<bool> said{false};
      if (!said.exchange(true))
        log_printf("Error: no random bytes from getrandom: %s\n",
                   r < 0 ? std::strerror(errno) : "none given");
      return 0;
    }
    got += static_cast<uint32_t>(r);
  }
  return 1;
}
