// Serial ports on termios. The receive thread waits in poll() for the port or the port's stop
// descriptor; while a frame is coming in it looks again every gap_ms + 1 ms and reports the
// end of the frame at the first look that finds nothing new. The send thread takes one message
// from the one-entry send queue, writes it with the stop descriptor in its wait, and frees the
// slot afterwards. RS-485: the kernel's own RTS switching when the driver has it, else RTS is
// raised around the write and dropped only once the transmitter has emptied.
// A line that hangs up (an unplugged adapter, a pty whose other end went away) is closed at
// once and opened again by its name every 5 s until it is back; meanwhile nothing is sent.
#include "platform/serial.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/queue.h"
#include "platform/thread.h"
#include "platform/time.h"

struct serial_port {
  std::atomic<int> fd{-1};  // -1 while the line is gone; changed by the receive thread under line
  std::mutex line;          // held while the send thread writes, and to close or replace fd
  std::string path;
  termios tio{};  // the line settings, applied again when the line comes back
  int stop_fd = -1;
  serial_callback callback = nullptr;
  void* user = nullptr;
  uint32_t gap_us = 0;
  uint32_t char_us = 0;  // one character time, for the RS-485 turn-around
  queue* send_queue = nullptr;
  thread_handle recv_thread = nullptr;
  thread_handle send_thread = nullptr;
  uint8_t rs485 = 0;
  std::atomic<bool> kernel_rs485{false};
  std::vector<uint8_t> rx;
};

namespace {

const uint32_t baud_table[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800};
const char* const parity_table[] = {"none", "even", "odd", nullptr};
const char* const stop_table[] = {"1", "1,5", "2", nullptr};
constexpr int reopen_ms = 5000;  // between attempts to open a line that has gone

std::recursive_mutex& serial_mutex() {
  static std::recursive_mutex m;
  return m;
}

speed_t speed_of(uint32_t baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    default: return 0;
  }
}

std::string device_path(const char* name) {
  if (name == nullptr || name[0] == 0) return {};
  if (name[0] == '/') return name;
  if ((name[0] == 'C' || name[0] == 'c') && (name[1] == 'O' || name[1] == 'o') &&
      (name[2] == 'M' || name[2] == 'm')) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(name + 3, &end, 10);
    if (end != name + 3 && *end == 0 && n >= 1 && n <= 256) return "/dev/ttyS" + std::to_string(n - 1);
  }
  return std::string("/dev/") + name;
}

bool stop_requested(const serial_port* p) {
  pollfd f{p->stop_fd, POLLIN, 0};
  return poll(&f, 1, 0) > 0;
}

// Sleeps up to ms, ending early when the port is being closed; true when it is.
bool wait_stop(const serial_port* p, int ms) {
  pollfd f{p->stop_fd, POLLIN, 0};
  return poll(&f, 1, ms) > 0;
}

void raise(serial_port* p, uint32_t kind, uint32_t length, uint8_t* data) {
  serial_event ev{kind, length, data};
  if (p->callback) p->callback(&ev, p->user);
}

void set_rts(int fd, bool on) {
  int bit = TIOCM_RTS;
  (void)ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bit);  // refused by ptys: nothing to switch there
}

// Opens the terminal at path for this driver alone (its descriptor, or -1); base gets its
// settings. Only terminals: a project never gets an ordinary file or a disk to write frames into.
int open_terminal(const std::string& path, termios* base) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  termios t{};
  if (tcgetattr(fd, &t) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0) {
    close(fd);
    return -1;
  }
  if (base) *base = t;
  return fd;
}

// Puts the port's line settings on a newly opened line.
void apply_line(serial_port* p, int fd) {
  (void)tcsetattr(fd, TCSANOW, &p->tio);
  int lines = TIOCM_DTR | TIOCM_RTS;
  (void)ioctl(fd, TIOCMBIC, &lines);  // the lines stay low; RTS moves only for RS-485
  (void)tcflush(fd, TCIOFLUSH);
  if (p->rs485) {
    serial_rs485 conf{};
    conf.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    p->kernel_rs485 = ioctl(fd, TIOCSRS485, &conf) == 0;
  }
}

int open_line(serial_port* p) {
  const int fd = open_terminal(p->path, nullptr);
  if (fd >= 0) apply_line(p, fd);
  return fd;
}

// The line has hung up: it is closed, then opened again by its name every reopen_ms until that
// succeeds (true) or the port is being closed (false).
bool bring_line_back(serial_port* p) {
  {
    std::lock_guard<std::mutex> g(p->line);
    close(p->fd.exchange(-1));
  }
  for (;;) {
    if (wait_stop(p, reopen_ms)) return false;
    const int fd = open_line(p);
    if (fd >= 0) {
      std::lock_guard<std::mutex> g(p->line);
      p->fd = fd;
      return true;
    }
  }
}

uint32_t serial_recv_thread(void* ctx) {
  auto* p = static_cast<serial_port*>(ctx);
  const int gap_ms = static_cast<int>(p->gap_us / 1000u);
  bool receiving = false;
  for (;;) {
    bool hung_up = false;
    if (!receiving) {
      pollfd f[2] = {{p->fd, POLLIN, 0}, {p->stop_fd, POLLIN, 0}};
      const int r = poll(f, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (f[1].revents & POLLIN) break;
      hung_up = (f[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    } else if (wait_stop(p, gap_ms + 1)) {
      break;
    }
    int waiting = 0;
    if (ioctl(p->fd, FIONREAD, &waiting) != 0) waiting = 0;
    ssize_t got = 0;
    if (waiting > 0) {
      p->rx.resize(static_cast<size_t>(waiting));
      got = read(p->fd, p->rx.data(), p->rx.size());
      if (got < 0 && errno != EAGAIN && errno != EINTR) hung_up = true;
    }
    if (hung_up && got <= 0) {
      // What had come of a frame ends with the line.
      if (receiving) raise(p, SERIAL_EV_FRAME_END, 0, p->rx.data());
      receiving = false;
      if (!bring_line_back(p)) break;
      continue;
    }
    if (got > 0) {
      receiving = true;
      raise(p, SERIAL_EV_DATA, static_cast<uint32_t>(got), p->rx.data());
    } else if (receiving) {
      raise(p, SERIAL_EV_FRAME_END, 0, p->rx.data());
      receiving = false;
    } else {
      // A wake-up without data (a hung-up line reads as such): do not spin.
      if (wait_stop(p, 10)) break;
    }
  }
  return 0;
}

// Writes all bytes; false when the port is closed meanwhile or the write fails.
bool write_all(serial_port* p, const uint8_t* data, uint32_t len, uint32_t* written) {
  *written = 0;
  while (*written < len) {
    const ssize_t n = write(p->fd, data + *written, len - *written);
    if (n > 0) {
      *written += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd f[2] = {{p->fd, POLLOUT, 0}, {p->stop_fd, POLLIN, 0}};
    if (poll(f, 2, 100) > 0 && (f[1].revents & POLLIN)) return false;
    if (f[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;  // a hung-up line takes nothing
  }
  return true;
}

// Waits until the transmitter has sent everything (bounded by the port's stop).
void drain(serial_port* p) {
  for (int i = 0; i < 10000; ++i) {
    int left = 0;
    if (ioctl(p->fd, TIOCOUTQ, &left) != 0 || left <= 0) break;
    if (wait_stop(p, 1)) return;
  }
  // The last character leaves the shift register after the queue is empty.
  const uint32_t us = p->char_us + 1;
  if (us >= 1000) {
    wait_stop(p, static_cast<int>(us / 1000u) + 1);
  } else {
    usleep(us);
  }
}

uint32_t serial_send_thread(void* ctx) {
  auto* p = static_cast<serial_port*>(ctx);
  uint8_t probe = 0;
  while (!stop_requested(p)) {
    uint32_t cap = 0;
    const uint32_t len = queue_get(p->send_queue, &probe, nullptr, &cap, 100, nullptr);
    if (len == 0) continue;
    uint8_t* data = nullptr;
    if (queue_peek(p->send_queue, &data, nullptr) != len || data == nullptr) continue;
    raise(p, SERIAL_EV_SEND_START, len, data);
    uint32_t written = 0;
    bool ok = false;
    {
      std::lock_guard<std::mutex> g(p->line);
      if (p->fd >= 0) {
        const bool manual_rts = p->rs485 && !p->kernel_rs485;
        if (manual_rts) set_rts(p->fd, true);
        ok = write_all(p, data, len, &written);
        if (manual_rts) {
          if (ok) drain(p);
          set_rts(p->fd, false);
        }
      }
    }
    queue_get(p->send_queue, nullptr, nullptr, nullptr, 0, nullptr);
    raise(p, SERIAL_EV_SENT, ok ? written : 0, nullptr);
  }
  return 0;
}

void release(serial_port* p) {
  if (p->fd >= 0) close(p->fd);
  if (p->stop_fd >= 0) close(p->stop_fd);
  if (p->send_queue) queue_close(&p->send_queue);
  delete p;
}

serial_port* serial_port_open(const char* name, serial_callback cb, void* user, const serial_settings* s,
                              int32_t* error) {
  auto fail = [&](serial_port* p, int32_t code) -> serial_port* {
    if (p) release(p);
    if (error) *error = code;
    return nullptr;
  };
  auto* p = new (std::nothrow) serial_port;
  if (p == nullptr) return fail(nullptr, serial_err_memory);
  p->path = device_path(name);
  if (s == nullptr || p->path.empty()) return fail(p, serial_err_open);
  termios& tio = p->tio;
  p->fd = open_terminal(p->path, &tio);
  if (p->fd < 0) return fail(p, serial_err_open);
  const int32_t stop = string_table_index(stop_table, s->stop_bits);
  if (stop < 0) return fail(p, serial_err_stop_bits);
  const int32_t parity = string_table_index(parity_table, s->parity);
  if (parity < 0) return fail(p, serial_err_parity);
  const speed_t speed = speed_of(s->baud);
  if (speed == 0 || s->data_bits < 5 || s->data_bits > 8) return fail(p, serial_err_open);

  cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag |= s->data_bits == 5 ? CS5 : s->data_bits == 6 ? CS6 : s->data_bits == 7 ? CS7 : CS8;
  if (parity == 1) tio.c_cflag |= PARENB;
  if (parity == 2) tio.c_cflag |= PARENB | PARODD;
  if (stop != 0) tio.c_cflag |= CSTOPB;  // "1,5" has no termios form: two stop bits
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  p->rs485 = s->rs485 ? 1 : 0;
  apply_line(p, p->fd);
  p->callback = cb;
  p->user = user;
  p->gap_us = serial_gap_us(s->baud, s->data_bits, s->stop_bits, s->gap);
  p->char_us = serial_gap_us(s->baud, s->data_bits, s->stop_bits, 1);
  p->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  p->send_queue = queue_create(1, 0);
  if (p->stop_fd < 0 || p->send_queue == nullptr) return fail(p, serial_err_memory);
  p->rx.reserve(512);
  char name_recv[48], name_send[48];
  thread_name_p(name_recv, sizeof name_recv, "SerialThrRecv", p);
  thread_name_p(name_send, sizeof name_send, "SerialThrSend", p);
  p->recv_thread = thread_start(name_recv, 512, thread_prio_critical(), serial_recv_thread, p);
  if (p->recv_thread == nullptr) return fail(p, serial_err_memory);
  p->send_thread = thread_start(name_send, 512, thread_prio_critical(), serial_send_thread, p);
  if (p->send_thread == nullptr) {
    const uint64_t one = 1;
    (void)!write(p->stop_fd, &one, sizeof one);
    thread_close(p->recv_thread);
    return fail(p, serial_err_memory);
  }
  if (error) *error = serial_ok;
  return p;
}

}  // namespace

void serial_init() { (void)serial_mutex(); }

serial_port* serial_open(const char* port, serial_callback cb, void* user, const serial_settings* s,
                         int32_t* error) {
  std::lock_guard<std::recursive_mutex> g(serial_mutex());
  return serial_port_open(port, cb, user, s, error);
}

int serial_send(serial_port* p, const uint8_t* data, uint32_t len) {
  if (p == nullptr || len == 0 || data == nullptr || p->fd < 0) return 0;
  std::lock_guard<std::recursive_mutex> g(serial_mutex());
  return queue_put(p->send_queue, data, len, nullptr, 0, nullptr) ? 1 : 0;
}

int serial_close(serial_port** cell) {
  if (cell == nullptr) return 0;
  serial_port* p = nullptr;
  {
    std::lock_guard<std::recursive_mutex> g(serial_mutex());
    p = *cell;
    *cell = nullptr;
  }
  if (p == nullptr) return 0;
  // The threads are joined without the serial mutex: a callback that is sending at this
  // moment (it takes the mutex in serial_send) must be able to finish.
  const uint64_t one = 1;
  (void)!write(p->stop_fd, &one, sizeof one);
  thread_close(p->recv_thread);
  thread_close(p->send_thread);
  queue_close(&p->send_queue);
  queue_wait_finishers();
  release(p);
  return 1;
}

uint32_t serial_baud_by_index(uint32_t index) {
  return index < sizeof baud_table / sizeof baud_table[0] ? baud_table[index] : baud_table[0];
}
const char* serial_parity_name(uint32_t index) { return index < 3 ? parity_table[index] : parity_table[0]; }
const char* serial_stop_bits_name(uint32_t index) { return index < 3 ? stop_table[index] : stop_table[0]; }

int32_t string_table_index(const char* const* table, const char* text) {
  if (table == nullptr || text == nullptr) return -1;
  for (int32_t i = 0; table[i] != nullptr; ++i)
    if (std::strcmp(table[i], text) == 0) return i;
  return -1;
}

uint32_t serial_gap_us(uint32_t baud, uint8_t data_bits, const char* stop_bits, uint16_t gap) {
  if (baud == 0) return 0;
  const bool one = stop_bits != nullptr && std::strcmp(stop_bits, "1") == 0;
  const uint64_t bits = static_cast<uint64_t>(data_bits) + (one ? 2u : 3u);
  const uint64_t us = static_cast<uint64_t>(gap) * 1000000ull * bits / baud;
  return us > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(us);
}

uint32_t serial_port_gap_us(const serial_port* p) { return p ? p->gap_us : 0; }
