// Host calls the POSIX back end's units share: one way to retry an interrupted or
// would-block call, and the calls that are Linux's own (posix_linux.cc).
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cerrno>
#include <functional>
#include <string_view>

namespace dos::posix {

// Calls `call` again while it fails with EINTR, and, when `fd` is given, after waiting for
// it to be ready for `events` while it fails with EAGAIN; returns the last call's result.
// A signal never cuts a call short: the keys' handlers only record.
template <class Call>
auto retry_after_signal(Call&& call, int fd = -1, short events = 0) {
  for (;;) {
    auto result = call();
    if (result != -1) return result;
    if (errno == EINTR) continue;
    if (fd < 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return result;
    pollfd ready{fd, events, 0};
    if (poll(&ready, 1, -1) < 0 && errno != EINTR) return result;
  }
}

// Linux's own calls. A BSD or macOS port replaces posix_linux.cc: getdents64 by readdir,
// open-file-description locks by flock (whose locks also belong to the open file), and the
// null device's fixed number by a stat of /dev/null. The rest of the back end is POSIX,
// except that macOS has no ppoll (the pause's wait, posix_console.cc) and calls st_mtim
// and st_ctim st_mtimespec and st_ctimespec (posix_locks.cc).

// Hands each name in the directory open at `fd` to `visit`, "." and ".." included; 0 at the
// end, or the errno that stopped the read.
int read_directory(int fd, const std::function<void(std::string_view name)>& visit);

// One try at an exclusive lock on the whole file, held by the open file (so a second open
// in this process is refused too) and dropped when it is closed: 0, or the errno.
int try_lock_whole_file(int fd);

// The device number of /dev/null.
dev_t null_device();

}  // namespace dos::posix
