#include "protocol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "../calls.h"
#include "../errors.h"
#include "../signals.h"
#include "wait.h"

namespace dos::posix {

Fault lock_refusal() { return Fault::error(error_lock_violation, extended_lock_violation); }

bool locks_unsupported(int error) {
  return error == ENOLCK || error == EINVAL || error == EOPNOTSUPP || error == ENOSYS;
}

namespace {

using Clock = std::chrono::steady_clock;

// Whether the file's host path still names the file it has open, on this machine's file
// systems. Its size then, under the lock, is noted: the end that the write is placed at.
bool name_still_names(LogLock& lock) {
  struct stat named;
  lock.size_at_lock.reset();
  if (retry_after_signal([&] { return stat(lock.path.c_str(), &named); }) != 0)
    return errno != ENOENT && errno != ENOTDIR;  // cannot tell: the file it has
  if (named.st_dev != lock.device_number || named.st_ino != lock.inode) return false;
  lock.size_at_lock = static_cast<uint64_t>(named.st_size);
  return true;
}

// Opens the log's name now, made anew if it is gone (a log renamed away, as a run that began
// now would make it). A client that still holds the old log under the name (a FUSE
// client's entry, for a second) answers ENOENT however it is asked to create it: asked
// again until it looks anew, never past `deadline`.
int open_named_now(const LogLock& lock, Clock::time_point deadline) {
  constexpr std::chrono::milliseconds pause{50};
  for (;;) {
    int fd = ::open(lock.path.c_str(), lock.flags | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    0666);
    if (fd >= 0 || errno != ENOENT || !lock.shared() || Clock::now() >= deadline) return fd;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace

LogGuard::LogGuard(const HostOptions& options)
    : lock_wait_(options.lock_wait), locking_(options.locking) {
  ignore_file_size_signal();
}

LogLock::Style LogGuard::style_for(bool shared_file_system) const {
  if (shared_file_system) return LogLock::Style::lock_file_then_record;
  return locking_ == HostOptions::Locking::lock_file ? LogLock::Style::record_then_lock_file
                                                     : LogLock::Style::record_only;
}

std::optional<Fault> LogGuard::take_lock_file(LogLock& lock, const std::string& owner,
                                              Deadline deadline, bool wait) {
  if (lock.lock_file) return std::nullopt;  // a lock file is taken only while none is held
  bool shared = lock.shared();
  std::string path = lock_file_of(lock.path);
  std::optional<LockFileWait> waiting;
  FirstSight first_sight;
  bool tried_again = false;
  for (;;) {
    HeldLockFile held;
    int error = 0;
    {
      EndSignalsBlocked blocked;
      Made made = make_lock_file(path, owner, shared, held, error);
      if (made == Made::taken) {
        note_lock_file(path, owner, shared);
        lock.lock_file = std::move(held);
        return std::nullopt;
      }
      // A lock file that cannot be made is no reason to write unguarded.
      if (made == Made::failed) return open_fault(error, true);
    }
    if (!waiting) waiting.emplace(path, shared);
    std::optional<SeenLockFile> seen = look_at_lock_file(path, shared);
    // Gone meanwhile: tried again at once, the first time after each wait.
    bool again = !seen && errno == ENOENT && !tried_again;
    tried_again = again;
    if (again) continue;
    if (seen) {
      time_t seen_for = first_sight.seconds_since(seen->said);
      seen->age = std::max(seen->age, seen_for);
      if (seen->breakable() && break_lock_file(path, *seen, seen_for, shared)) continue;
    }
    if (!wait || Clock::now() >= deadline) return lock_refusal();
    waiting->wait(deadline);
  }
}

std::optional<Fault> LogGuard::take_record_lock(LogLock& lock, int fd, Deadline deadline) {
  if (lock.record_held) return std::nullopt;
  int error = try_lock_whole_file(fd);
  if (error == EAGAIN || error == EACCES) error = wait_lock_whole_file(fd, deadline);
  lock.record_held = error == 0;
  if (error == 0) return std::nullopt;
  // Where other machines write too and record locks are not there, the lock file alone
  // keeps them out. A local file system always has them: any failure there is unexpected,
  // and the file is not written unguarded.
  if (locks_unsupported(error) && lock.shared() && lock.lock_file) return std::nullopt;
  return lock_refusal();
}

std::optional<Fault> LogGuard::take_file_named_now(LogLock& lock, int fd, Deadline deadline) {
  int now = open_named_now(lock, deadline);
  if (now < 0) return open_fault(errno, true);
  struct stat status;
  bool writable = fstat(now, &status) == 0 && S_ISREG(status.st_mode) && !is_read_only(status);
  // The descriptor's record lock goes with the file it stood for.
  if (!writable || dup2(now, fd) < 0) {
    ::close(now);
    return Fault::error(error_access_denied);
  }
  ::close(now);
  lock.record_held = false;
  lock.device_number = status.st_dev;
  lock.inode = status.st_ino;
  lock.renewed = true;
  return std::nullopt;
}

std::optional<Fault> LogGuard::take_style(LogLock& lock, int fd, const std::string& owner,
                                          Deadline deadline) {
  std::optional<Fault> fault;
  switch (lock.style) {
    case LogLock::Style::record_only: return take_record_lock(lock, fd, deadline);
    case LogLock::Style::lock_file_then_record:
      // The file opened anew by its name under the lock file: the server's file of that
      // name, whatever was renamed while this run waited.
      fault = take_lock_file(lock, owner, deadline, true);
      if (!fault && !lock.renewed) fault = take_file_named_now(lock, fd, deadline);
      if (!fault) fault = take_record_lock(lock, fd, deadline);
      return fault;
    case LogLock::Style::record_then_lock_file:
      // The kernel queues the waiters for the record lock; the lock file is then free
      // unless a run of another machine holds it, and is waited for with the record lock
      // let go.
      fault = take_record_lock(lock, fd, deadline);
      if (!fault && !lock.lock_file && take_lock_file(lock, owner, deadline, false)) {
        unlock_whole_file(fd);
        lock.record_held = false;
        fault = take_lock_file(lock, owner, deadline, true);
        if (!fault) fault = take_record_lock(lock, fd, deadline);
      }
      return fault;
  }
  return fault;
}

std::optional<Fault> LogGuard::acquire(LogLock& lock, int fd, Deadline deadline) {
  if (lock.guarded()) return std::nullopt;
  if (lock.state != LogLock::State::taking) {
    lock.style = style_for(on_shared_file_system(fd, lock.device_number));
    lock.state = LogLock::State::taking;
  }
  // What the lock file will say, and the handler that removes it at a hang-up, made ready
  // before any lock is held, so that the time it is held is short.
  std::string owner;
  if (lock.style != LogLock::Style::record_only) {
    owner = owner_line(this_process());
    catch_end_signals();
  }
  if (std::optional<Fault> fault = take_style(lock, fd, owner, deadline)) {
    give_back(lock, fd);
    return fault;
  }
  lock.state = LogLock::State::locked;
  ++guarded_files_;
  return std::nullopt;
}

bool LogGuard::names_same_file(LogLock& lock) {
  // On a shared file system the file was opened by its name under the lock file.
  return lock.shared() || name_still_names(lock);
}

std::optional<Fault> LogGuard::adopt_file_named_now(LogLock& lock, int fd, Deadline deadline) {
  if (std::optional<Fault> fault = take_file_named_now(lock, fd, deadline)) return fault;
  // Its lock file, if any, stays held; the record lock is taken on the new file.
  lock.state = LogLock::State::taking;
  --guarded_files_;
  return std::nullopt;
}

void LogGuard::give_back(LogLock& lock, int fd) {
  drop_lock_file(lock);
  if (lock.record_held) unlock_whole_file(fd);
  lock.record_held = false;
  lock.state = LogLock::State::open;
}

std::optional<Fault> LogGuard::note_write(LogLock& lock) {
  switch (lock.state) {
    case LogLock::State::lost: return lock_refusal();
    case LogLock::State::locked: break;
    default: return std::nullopt;
  }
  hold_end_signals();
  // A lock file that another run took for stale while this one stood still: the log may
  // have changed under it, so nothing is written, now or later.
  if (lock.lock_file && !still_ours(*lock.lock_file)) {
    lock.state = LogLock::State::lost;
    return lock_refusal();
  }
  lock.state = LogLock::State::written;
  return std::nullopt;
}

void LogGuard::drop_lock_file(LogLock& lock) {
  if (!lock.lock_file) return;
  EndSignalsBlocked blocked;
  // A lost one is another run's now. One that stays after the tries names this process,
  // which a run of this machine then finds gone and breaks at once.
  if (lock.state != LogLock::State::lost) remove_lock_file(*lock.lock_file);
  forget_lock_file(lock.lock_file->path);
  lock.lock_file.reset();
}

void LogGuard::let_lock_file_go(LogLock& lock) { drop_lock_file(lock); }

void LogGuard::unlock(LogLock& lock) {
  bool was_guarded = lock.guarded() || lock.state == LogLock::State::lost;
  drop_lock_file(lock);
  lock.record_held = false;
  lock.state = LogLock::State::released;
  if (!was_guarded) return;
  if (--guarded_files_ == 0) let_end_signals_through();
}

}  // namespace dos::posix
