// The calls of the POSIX back end that are Linux's own (see posix_calls.h).
#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "dos/posix_calls.h"

namespace dos::posix {

int read_directory(int fd, const std::function<void(std::string_view name)>& visit) {
  alignas(8) char buffer[8192];
  for (;;) {
    ssize_t got = retry_after_signal([&] { return getdents64(fd, buffer, sizeof buffer); });
    if (got <= 0) return got < 0 ? errno : 0;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      visit(entry->d_name);
    }
  }
}

int try_lock_whole_file(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return retry_after_signal([&] { return fcntl(fd, F_OFD_SETLK, &lock); }) == 0 ? 0 : errno;
}

dev_t null_device() { return makedev(1, 3); }  // fixed on Linux: spares a look at /dev/null

}  // namespace dos::posix
