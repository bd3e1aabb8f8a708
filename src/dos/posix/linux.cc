// The calls of the POSIX back end that are Linux's own (see calls.h).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "calls.h"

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

namespace {

struct flock whole_file_for_writing() {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return lock;
}

void on_deadline(int) {}  // only ends the wait: the call answers EINTR

}  // namespace

int try_lock_whole_file(int fd) {
  // Interrupted again and again (a signal storm, a broken file system): not taken.
  constexpr int interrupted_tries = 64;
  struct flock lock = whole_file_for_writing();
  for (int tries = 0; tries < interrupted_tries; ++tries) {
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
    if (errno != EINTR) return errno;
  }
  return EINTR;
}

int wait_lock_whole_file(int fd, std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  auto left = duration_cast<microseconds>(deadline - steady_clock::now());
  if (left <= microseconds::zero()) return EAGAIN;
  // A timer signal without SA_RESTART ends the wait at the deadline; it comes again every
  // few milliseconds after it, in case the first came before the wait began. The keys'
  // signals restart the wait.
  struct sigaction deadline_signal {}, before_signal {};
  deadline_signal.sa_handler = on_deadline;
  sigemptyset(&deadline_signal.sa_mask);
  sigaction(SIGALRM, &deadline_signal, &before_signal);
  constexpr suseconds_t again_after = 5000;
  itimerval timer{}, before_timer{};
  timer.it_value.tv_sec = static_cast<time_t>(left.count() / 1'000'000);
  timer.it_value.tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000);
  timer.it_interval.tv_usec = again_after;
  setitimer(ITIMER_REAL, &timer, &before_timer);
  sigset_t alarm, mask_before;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &alarm, &mask_before);
  int error = 0;
  for (;;) {
    struct flock lock = whole_file_for_writing();
    if (fcntl(fd, F_OFD_SETLKW, &lock) == 0) break;
    error = errno;
    if (error != EINTR) break;
    if (steady_clock::now() >= deadline) {
      error = EAGAIN;
      break;
    }
    error = 0;
  }
  pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
  setitimer(ITIMER_REAL, &before_timer, nullptr);
  sigaction(SIGALRM, &before_signal, nullptr);
  return error;
}

void unlock_whole_file(int fd) {
  struct flock lock = whole_file_for_writing();
  lock.l_type = F_UNLCK;
  retry_after_signal([&] { return fcntl(fd, F_OFD_SETLK, &lock); });
}

bool on_shared_file_system(int fd, dev_t device) {
  // A file system on a block device of its own is this machine's (a cluster file system
  // on a shared disk carries its record locks to every machine): no need to ask.
  if (major(device) != 0) return false;
  // f_type of statfs(2): the network and cluster file systems, and FUSE (sshfs, glusterfs,
  // s3fs and the like), whose locks may stay on this machine.
  constexpr unsigned long shared[] = {
      0x6969,      // NFS
      0x517B,      // SMB
      0xFF534D42,  // CIFS
      0xFE534D42,  // SMB2
      0x65735546,  // FUSE
      0x01021997,  // 9P
      0x5346414F,  // AFS
      0x6B414653,  // kAFS
      0x00C36400,  // Ceph
      0x73757245,  // Coda
      0x564C,      // NCP
      0x0BD00BD0,  // Lustre
      0x47504653,  // GPFS
      0x786F4256,  // VirtualBox shared folders
  };
  struct statfs status;
  if (retry_after_signal([&] { return fstatfs(fd, &status); }) != 0) return true;  // unknown: the careful way
  auto type = static_cast<unsigned long>(status.f_type) & 0xFFFFFFFFul;
  return std::find(std::begin(shared), std::end(shared), type) != std::end(shared);
}

int fresh_size(int fd, uint64_t& size) {
  // A change of the file's time makes a file system that keeps attributes of its own
  // (sshfs, for 20 s) fetch them anew; the write that follows changes it anyway.
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  if (retry_after_signal([&] { return futimens(fd, times); }) != 0 && errno != EPERM &&
      errno != EACCES && errno != EROFS)
    return errno;
  struct statx status {};
  if (retry_after_signal([&] {
        return statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, &status);
      }) != 0)
    return errno;
  size = status.stx_size;
  return 0;
}

std::string host_name() {
  utsname names{};
  return uname(&names) == 0 ? names.nodename : "";
}

namespace {

// The first line of a small file of the system's, or "".
std::string first_line_of(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {};
  char text[512];
  ssize_t got = retry_after_signal([&] { return ::read(fd, text, sizeof text - 1); });
  ::close(fd);
  if (got <= 0) return {};
  std::string line(text, static_cast<size_t>(got));
  return line.substr(0, line.find('\n'));
}

}  // namespace

std::string boot_id() { return first_line_of("/proc/sys/kernel/random/boot_id"); }

std::optional<uint64_t> process_start(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  std::string line = first_line_of(path);
  // "pid (name) state ...": the name may hold anything, so fields count from its last ")".
  size_t after_name = line.rfind(')');
  if (after_name == std::string::npos) return std::nullopt;
  constexpr int start_field = 22;  // counted from 1, "pid" being the first
  int field = 3;                   // `at` stands before this field
  size_t at = after_name + 1;
  while (field < start_field && at != std::string::npos) {
    at = line.find(' ', at + 1);
    ++field;
  }
  if (at == std::string::npos) return std::nullopt;
  return std::strtoull(line.c_str() + at + 1, nullptr, 10);
}

bool process_ended(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  std::string line = first_line_of(path);
  size_t after_name = line.rfind(')');  // the state follows the name and a blank
  if (after_name == std::string::npos || after_name + 2 >= line.size()) return false;
  char state = line[after_name + 2];
  return state == 'Z' || state == 'X';
}

RemovalWatch::RemovalWatch(const std::string& directory) {
  fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd_ < 0) return;
  if (inotify_add_watch(fd_, directory.c_str(), IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR) < 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RemovalWatch::~RemovalWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void RemovalWatch::wait(std::chrono::milliseconds longest) {
  pollfd ready{fd_, POLLIN, 0};
  auto milliseconds = static_cast<int>(std::max<int64_t>(longest.count(), 0));
  if (retry_after_signal([&] { return poll(&ready, 1, milliseconds); }) > 0) {
    alignas(inotify_event) char events[4096];
    while (::read(fd_, events, sizeof events) > 0) {
    }
  }
}

dev_t null_device() { return makedev(1, 3); }  // fixed on Linux: spares a look at /dev/null
bool refuses_writes(dev_t device) { return device == makedev(1, 7); }  // /dev/full

// ---- For a dry run (quibrel-check).

int test_lock_whole_file(int fd, pid_t& holder) {
  struct flock lock = whole_file_for_writing();
  if (retry_after_signal([&] { return fcntl(fd, F_OFD_GETLK, &lock); }) != 0) return errno;
  holder = lock.l_type == F_UNLCK ? 0 : lock.l_pid;
  return 0;
}

namespace {

// A process's number from its directory's name in /proc, or 0.
pid_t pid_named(std::string_view name) {
  pid_t pid = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// What /proc/PID/fdinfo/FD says of a descriptor: its open flags (octal) and its locks.
OtherOpen described(pid_t pid, std::string_view fd) {
  OtherOpen open;
  open.pid = pid;
  std::string path = "/proc/" + std::to_string(pid) + "/fdinfo/" + std::string(fd);
  int info = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (info < 0) return open;
  char text[4096];
  ssize_t got = retry_after_signal([&] { return ::read(info, text, sizeof text - 1); });
  ::close(info);
  if (got <= 0) return open;
  text[got] = '\0';
  if (const char* flags = std::strstr(text, "flags:")) {
    open.flags = static_cast<int>(std::strtol(flags + std::strlen("flags:"), nullptr, 8));
  }
  open.locks = std::strstr(text, "\nlock:") != nullptr;
  return open;
}

}  // namespace

std::vector<OtherOpen> other_opens(dev_t device, ino_t inode, bool& all_seen) {
  std::vector<OtherOpen> found;
  all_seen = true;
  int processes = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (processes < 0) {
    all_seen = false;
    return found;
  }
  pid_t self = getpid();
  read_directory(processes, [&](std::string_view name) {
    pid_t pid = pid_named(name);
    if (pid == 0 || pid == self) return;
    std::string fds = "/proc/" + std::string(name) + "/fd";
    int listing = ::open(fds.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
      if (errno != ENOENT) all_seen = false;  // not gone meanwhile: not ours to look at
      return;
    }
    read_directory(listing, [&](std::string_view fd) {
      struct stat status;
      std::string link = fds + "/" + std::string(fd);
      if (pid_named(fd) == 0 && fd != "0") return;
      if (stat(link.c_str(), &status) != 0) return;
      if (status.st_dev == device && status.st_ino == inode) found.push_back(described(pid, fd));
    });
    ::close(listing);
  });
  ::close(processes);
  return found;
}

std::string process_name(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/comm";
  return first_line_of(path.c_str());
}

}  // namespace dos::posix
