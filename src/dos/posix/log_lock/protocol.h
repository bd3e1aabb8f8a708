// The log's lock: keeping every other writer out of a file this process writes in
// compatibility mode (the log), on this machine and on others that share its tree.
//
// The lock is taken for the file's first write and given back at its close, so that no
// key (a pause, a break) can hold it while other nodes wait. Its style is chosen once per
// file, from its file system:
//   record_only            this machine's file systems: a record lock on the whole file,
//                          waited for in the kernel;
//   record_then_lock_file  the same with QUIBREL_LOCKING=file: the lock file beside the log
//                          taken once the record lock is held;
//   lock_file_then_record  a shared file system (network, FUSE), whose record locks may
//                          stay on this machine: the lock file first, then the record lock
//                          (where there is none, the lock file alone).
//
// States and transitions (LogLock::state):
//   open     --acquire()-->     taking   (nothing held yet)
//   taking   --all held-->      locked   (the style's locks held)
//   taking   --refused-->       open     (everything taken on the way given back)
//   locked   --name names another--> taking (adopt_file_named_now: that file on the
//                                     descriptor, the lock file kept, the record lock
//                                     taken on it again)
//   locked   --first write-->   written  (the lock file still ours: hang-up waits from here)
//   locked   --lock file gone-> lost     (broken and taken by another run)
//   any      --close-->         released
//
// Invariants, each checked by the code named:
//   - A lock file is taken only while none is held (take_lock_file).
//   - No run waits for a lock file while it holds the record lock, so no two runs wait for
//     each other (take_style: record_then_lock_file lets the record lock go first).
//   - Every run that holds a lock file holds the record lock as well, where there is one,
//     so runs of either style exclude each other.
//   - The file written is the one the log's name names once locked (HostServices::
//     lock_for_writing asks names_same_file under the lock, and adopts the file named now
//     when not): on this machine by its device and inode; on a shared file system, whose
//     inode numbers and status answers are the client's own, by opening the name anew
//     under the lock file (take_style).
//   - The end is found on the file written to, after the lock (LogLock::size_at_lock, or a
//     fresh size on a shared file system).
//   - The lock file is asked of the server, uncached, just before the first write, and
//     nothing is written after a lost lock (note_write).
//   - The lock file is removed before the record lock is let go (let_lock_file_go before
//     the close), so the run the kernel lets in next finds it gone.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "dos/fault.h"
#include "dos/host.h"
#include "lock_file.h"

namespace dos::posix {

// One file's lock: what the file is, so that its lock finds the file its name names then,
// and what the lock holds.
struct LogLock {
  enum class Style : uint8_t { record_only, record_then_lock_file, lock_file_then_record };
  enum class State : uint8_t { open, taking, locked, written, lost, released };

  std::string path;  // the host path it was opened under
  int flags = 0;     // the open's access
  dev_t device_number = 0;
  ino_t inode = 0;

  Style style = Style::record_only;
  State state = State::open;
  bool record_held = false;
  std::optional<HeldLockFile> lock_file;
  std::optional<uint64_t> size_at_lock;  // its size once locked, until it is written
  // The name stood for another file (a rotated log), or was opened anew under the lock
  // file: that one is written, from its start.
  bool renewed = false;

  bool shared() const { return style == Style::lock_file_then_record; }
  bool guarded() const { return state == State::locked || state == State::written; }
};

// What a lock that another holds past the bound answers.
Fault lock_refusal();
// ENOLCK, EINVAL, EOPNOTSUPP: a file system without record locks (NFS without its lock
// daemon, some FUSE file systems).
bool locks_unsupported(int error);

// The locks of this process's files.
class LogGuard {
 public:
  explicit LogGuard(const HostOptions& options);
  LogGuard(const LogGuard&) = delete;
  LogGuard& operator=(const LogGuard&) = delete;

  using Deadline = std::chrono::steady_clock::time_point;

  // The lock of the file open at `fd`, as its style takes it, waiting for another holder
  // until `deadline`: nothing when it holds; when it refuses, nothing is left held.
  std::optional<Fault> acquire(LogLock& lock, int fd, Deadline deadline);
  // Under the lock: whether the name still names the file held (HostFile::names_same_file).
  bool names_same_file(LogLock& lock);
  // The file the name names now, onto `fd`, its lock to be acquired again.
  std::optional<Fault> adopt_file_named_now(LogLock& lock, int fd, Deadline deadline);
  // Before each write: a fault when the lock is no longer the file's own, and then nothing
  // may be written. From the first write to the close, hang-up and termination wait.
  std::optional<Fault> note_write(LogLock& lock);
  // Before the file's descriptor is closed: removes its lock file while the record lock
  // still keeps the next run out.
  void let_lock_file_go(LogLock& lock);
  // After the descriptor is closed: once no locked file is left, the held signals take
  // their usual effect.
  void unlock(LogLock& lock);

  // The style a file on a file system other machines write too (or not) is locked in.
  LogLock::Style style_for(bool shared_file_system) const;
  std::chrono::milliseconds wait() const { return lock_wait_; }

 private:
  std::optional<Fault> take_style(LogLock& lock, int fd, const std::string& owner,
                                  Deadline deadline);
  // With `wait` false, one try: a refusal when another holds the lock file.
  std::optional<Fault> take_lock_file(LogLock& lock, const std::string& owner, Deadline deadline,
                                      bool wait);
  std::optional<Fault> take_record_lock(LogLock& lock, int fd, Deadline deadline);
  std::optional<Fault> take_file_named_now(LogLock& lock, int fd, Deadline deadline);
  // Gives back what a refused lock took on the way.
  void give_back(LogLock& lock, int fd);
  void drop_lock_file(LogLock& lock);

  std::chrono::milliseconds lock_wait_;
  HostOptions::Locking locking_;
  int guarded_files_ = 0;
};

}  // namespace dos::posix
