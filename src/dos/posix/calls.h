// Host calls the POSIX back end's units share: one way to retry an interrupted or
// would-block call, and the calls that are Linux's own (linux.cc).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A file whose mode grants write permission to nobody: DOS's read-only attribute, which
// binds root too.
inline bool is_read_only(const struct stat& status) { return (status.st_mode & 0222) == 0; }

// Creates the file at `path`, failing with EEXIST when it is there. SFTP has no "exists" of
// its own: sshfs answers a file that another machine made a moment before with EPERM, so
// a refusal where the name stands after all is that one.
inline int create_exclusively(const char* path, int flags, mode_t mode) {
  int fd = retry_after_signal([&] { return ::open(path, flags | O_CREAT | O_EXCL, mode); });
  if (fd >= 0 || (errno != EPERM && errno != EACCES)) return fd;
  int refusal = errno;
  struct stat there;
  errno = lstat(path, &there) == 0 ? EEXIST : refusal;
  return -1;
}

// Linux's own calls. A BSD or macOS port replaces linux.cc: getdents64 by readdir,
// open-file-description locks by flock (whose locks also belong to the open file), and the
// null device's fixed number by a stat of /dev/null. The rest of the back end is POSIX,
// except that macOS has no ppoll (the wait for a key, keys.cc) and calls st_mtim and
// st_ctim st_mtimespec and st_ctimespec (log_lock/lock_file.cc). The file system's kind, a fresh
// size, the boot id, a process's start and the watch of a removal are Linux's too, and so
// is what a dry run asks of other processes' files (/proc).

// Hands each name in the directory open at `fd` to `visit`, "." and ".." included; 0 at the
// end, or the errno that stopped the read.
int read_directory(int fd, const std::function<void(std::string_view name)>& visit);

// One try at an exclusive lock on the whole file, held by the open file (so a second open
// in this process is refused too) and dropped when it is closed: 0, or the errno.
int try_lock_whole_file(int fd);
// The same lock waited for in the kernel until `deadline`: 0, EAGAIN when another still
// holds it then, or the errno.
int wait_lock_whole_file(int fd, std::chrono::steady_clock::time_point deadline);
// Lets that lock go, the file still open.
void unlock_whole_file(int fd);

// Whether the file open at `fd`, on the device `device`, lies on a file system that other
// machines may write too (NFS, SMB, FUSE), whose record locks need not reach them all.
bool on_shared_file_system(int fd, dev_t device);
// The file's size as its file system has it now, not as this machine cached it: 0 or the
// errno.
int fresh_size(int fd, uint64_t& size);

// What tells this machine's processes apart from another's and from those of an earlier
// boot: the host name and the boot's id (empty where the system does not say).
std::string host_name();
std::string boot_id();
// When the process started, in clock ticks since the boot; nothing when it is not there.
std::optional<uint64_t> process_start(pid_t pid);
// Whether the process has ended and waits only for its parent to reap it (a zombie): it
// holds nothing any more.
bool process_ended(pid_t pid);

// Waits until a name in a directory goes (is removed or renamed away) or `deadline`
// comes, where the file system tells: false where it cannot (then the caller waits by
// itself). Made once for a wait of many rounds.
class RemovalWatch {
 public:
  explicit RemovalWatch(const std::string& directory);
  ~RemovalWatch();
  RemovalWatch(const RemovalWatch&) = delete;
  RemovalWatch& operator=(const RemovalWatch&) = delete;
  bool works() const { return fd_ >= 0; }
  // Waits for the next removal in the directory, or at most `longest`.
  void wait(std::chrono::milliseconds longest);

 private:
  int fd_ = -1;
};

// The device number of /dev/null.
dev_t null_device();
// Whether the character device `device` refuses every write (/dev/full: ENOSPC).
bool refuses_writes(dev_t device);

// ---- For a dry run (quibrel-check): who else has a file open or locked, asked without
// taking anything.

// One look at the lock a write lock on the whole file would meet: 0, with `holder` the
// holder's process id (-1 for an open file's lock, whose holder the call does not name; 0
// when none holds one), or the errno.
int test_lock_whole_file(int fd, pid_t& holder);

// A descriptor that another process has open on a file, as /proc shows it: the access it
// was opened with, and whether it holds a lock on the file.
struct OtherOpen {
  pid_t pid = 0;
  int flags = 0;
  bool locks = false;
};
// The descriptors of the other processes on the file (device, inode). `all_seen` is false
// when some process's descriptors could not be looked at (another user's, not as root).
std::vector<OtherOpen> other_opens(dev_t device, ino_t inode, bool& all_seen);

// The name that process `pid` runs under, or "".
std::string process_name(pid_t pid);

}  // namespace dos::posix
