// A dry run's look at the log's lock: how its first write would be guarded and what its
// lock would meet now, judged as the lock's own calls judge (log_lock/), without taking a
// lock or making a file.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "calls.h"
#include "dos/log_lock/outlook.h"
#include "errors.h"
#include "log_lock/protocol.h"
#include "look.h"
#include "names.h"

namespace dos::posix {

namespace {

// A process in words: "process 1234 (quibrel)".
std::string process_in_words(pid_t pid) {
  std::string name = process_name(pid);
  return "process " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")");
}

// Who holds the record lock that a write lock on the file at `fd` would meet ("" when none
// does), or nothing when the lock call itself fails and so refuses the write.
std::optional<std::string> record_lock_holder(int fd, const struct stat& file, bool shared,
                                              WriteOutlook& outlook) {
  pid_t holder = 0;
  int error = test_lock_whole_file(fd, holder);
  if (error != 0) {
    if (locks_unsupported(error) && shared) {
      outlook.remark = "the file system takes no record locks: the lock file alone guards it";
      return "";
    }
    outlook.remark = std::string("the lock call fails here (") + std::strerror(error) + ")";
    return std::nullopt;
  }
  if (holder > 0) return process_in_words(holder) + ", by a record lock";
  if (holder == 0) return "";
  // An open file's lock (this program's own kind): /proc names the process whose
  // descriptor holds it.
  bool all_seen = true;
  for (const OtherOpen& open : other_opens(file.st_dev, file.st_ino, all_seen))
    if (open.locks) return process_in_words(open.pid) + ", by a record lock";
  return "another process, by a record lock (fuser names those that have the file open)";
}

// Who holds the lock file at `path`, judged as the lock judges it.
std::string lock_file_holder(const std::string& path, bool shared, std::chrono::milliseconds wait,
                             WriteOutlook& outlook) {
  std::optional<log_lock::Sighting> sighting;
  if (std::optional<SeenLockFile> seen = look_at_lock_file(path, shared))
    sighting = log_lock::Sighting{seen->said, seen->verdict, seen->age, breaking_guard_age(path)};
  return log_lock::lock_file_holder(path, sighting, wait, outlook);
}

// What the making of the lock file at `path` would meet, as make_lock_file meets it: a
// directory that takes no new file, or an owner's line cut by the file-size limit.
std::optional<Fault> lock_file_refusal(const std::string& path) {
  if (faccessat(AT_FDCWD, directory_of(path).c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return open_fault(errno, true);
  rlimit limit{};
  size_t line = owner_line(this_process()).size();
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < line)
    return open_fault(limit.rlim_cur == 0 ? EFBIG : ENOSPC, true);  // nothing, or a short write
  return std::nullopt;
}

}  // namespace

std::optional<Fault> lock_outlook(const LogGuard& guard, const std::string& path,
                                  WriteOutlook& outlook) {
  struct stat file;
  bool exists = stat(path.c_str(), &file) == 0;
  if (exists && !S_ISREG(file.st_mode)) return std::nullopt;  // a device or a FIFO: no lock
  // The file, or where it would be made (a directory this user may not read, too).
  int fd = exists ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                  : ::open(directory_of(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat on;
  if (fd < 0 || fstat(fd, &on) != 0) {
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  outlook.shared_file_system = on_shared_file_system(fd, on.st_dev);
  LogLock::Style style = guard.style_for(outlook.shared_file_system);
  bool lock_file = style != LogLock::Style::record_only;
  outlook.guard = lock_file ? WriteOutlook::Guard::lock_file_and_record_lock
                            : WriteOutlook::Guard::record_lock;
  std::optional<std::string> holder = "";
  if (exists) holder = record_lock_holder(fd, file, outlook.shared_file_system, outlook);
  ::close(fd);
  if (!lock_file) {
    outlook.holder = holder.value_or("");
    return holder && holder->empty() ? std::nullopt : std::optional(lock_refusal());
  }
  outlook.lock_file = lock_file_of(path);
  std::optional<Fault> refusal = lock_file_refusal(outlook.lock_file);
  // On a shared file system the lock file comes first; else the record lock's holder.
  if (refusal && style == LogLock::Style::lock_file_then_record) return refusal;
  if (holder && holder->empty() && !refusal)
    holder = lock_file_holder(outlook.lock_file, outlook.shared_file_system, guard.wait(),
                              outlook);
  outlook.holder = holder.value_or("");
  if (!holder || !holder->empty()) return lock_refusal();
  return refusal;
}

}  // namespace dos::posix
