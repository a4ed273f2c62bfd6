// Whole-file writes (process_files.h): a temporary file in the same folder, written, synced and
// renamed over the old one, owner-only.
#include "platform/process_files.h"

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<int> fail_writes{0};

bool write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

void file_fail_next_writes(int n) { fail_writes.store(n); }

int file_write_atomic(const std::string& path, const uint8_t* data, size_t size, unsigned mode) {
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  int err = 0;  // the reason of the first step that failed
  const auto step = [&err](bool done) {
    if (!done && err == 0) err = errno ? errno : EIO;
    return done;
  };
  errno = 0;
  bool ok = step(::fchmod(fd, static_cast<mode_t>(mode)) == 0);
  ok = ok && step(write_all(fd, data, size));
  if (ok && fail_writes.load() > 0) {
    fail_writes.fetch_sub(1);
    errno = EIO;
    ok = step(false);
  }
  ok = ok && step(::fsync(fd) == 0);
  if (!step(::close(fd) == 0)) ok = false;
  if (ok && !step(::rename(tmp.c_str(), path.c_str()) == 0)) ok = false;
  if (!ok) {
    ::unlink(tmp.c_str());
    errno = err;
    return -1;
  }
  // Make the rename itself durable.
  const int dfd = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

bool file_is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool file_dir_usable(const std::string& path, bool list) {
  return ::access(path.c_str(), (list ? R_OK : 0) | W_OK | X_OK) == 0;
}

bool file_make_dir_new(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0; }

bool file_remove(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool file_list_dir(const std::string& path, std::vector<std::string>* names) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return false;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names->push_back(n);
  }
  ::closedir(d);
  return true;
}

void file_remove_tree(const std::string& path) {
  std::vector<std::string> names;
  if (file_list_dir(path, &names))
    for (const auto& n : names) ::unlink((path + "/" + n).c_str());
  ::rmdir(path.c_str());
}
