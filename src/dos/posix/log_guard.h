// Keeping other writers out of a file this process writes in compatibility mode (the log),
// and keeping hang-up and termination from ending the process halfway through its write.
//
// The lock is taken for the file's first write and given back at its close, so that no
// key (a pause, a break) can hold it while other nodes wait. It is a record lock on the
// whole file, waited for in the kernel. Where other machines may write the file too (a
// shared file system), a lock file beside the file, made exclusively and naming its owner,
// is taken first; QUIBREL_LOCKING=file asks for the lock file on this machine's file
// systems too, taken there once the record lock is held. Every run that holds a lock file
// holds the record lock as well, so runs of either kind exclude each other; none waits for
// a lock file while it holds the record lock, so no two runs wait for each other.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "dos/fault.h"
#include "dos/host.h"

namespace dos::posix {

// One file's lock: what the file is, so that its lock finds the file its name names then,
// and what the lock holds.
struct LogLock {
  std::string path;  // the host path it was opened under
  int flags = 0;     // the open's access
  dev_t device_number = 0;
  ino_t inode = 0;
  bool guarded = false;             // locked: from the first write, hang-up and termination wait
  bool written = false;             // guarded, and written to
  bool shared_file_system = false;  // a file system other machines may write too
  std::string lock_file;            // the lock file it holds beside the log, if any
  std::string lock_owner;           // and the owner's line in it: another may take its name
  struct stat lock_made {};         // and the file it was made as
  bool lost = false;                // the lock file was taken over: nothing more is written
  std::optional<uint64_t> size_at_lock;  // its size once locked, until it is written
  // Once locked, the name stood for another file (a rotated log): that one is written, from
  // its start.
  bool renewed = false;
};

// The locks of this process's files and the signals held around their writes.
class LogGuard {
 public:
  explicit LogGuard(const HostOptions& options);
  LogGuard(const LogGuard&) = delete;
  LogGuard& operator=(const LogGuard&) = delete;

  // A write past a file-size limit answers EFBIG (a short write) and one to a closed pipe
  // EPIPE, instead of ending the process; set up before the first write they concern. A
  // locked file's writes hold the file-size signal instead (note_write).
  void before_write(bool guarded, bool disk_file);

  // The lock of the file open at `fd`: a record lock on the whole file, and a lock file
  // beside it where record locks may not reach every writer; waits for another holder up
  // to the bound, then makes sure the name still names the file (and takes the one it
  // names now when not, onto `fd`). Nothing when it holds.
  std::optional<Fault> lock(LogLock& lock, int fd);
  // Before each write: from the first write of a locked file to its close, hang-up and
  // termination wait (and the file-size signal, so that the write answers EFBIG). A fault
  // when the lock is no longer the file's own: then nothing may be written.
  std::optional<Fault> note_write(LogLock& lock);
  // Before the file's descriptor is closed: removes its lock file while the record lock
  // still keeps the next run out, so that the one the kernel lets in next finds it gone.
  void let_lock_file_go(LogLock& lock);
  // After the descriptor is closed: removes its lock file if that is still to do; once no
  // locked file is left, the held signals take their usual effect.
  void unlock(LogLock& lock);

  // A dry run's question: how the first write of the file at `path` (or of the one that a
  // create would make there) would be guarded, in `outlook`, found without taking a lock or
  // making a file; what its lock would meet now, or nothing.
  std::optional<Fault> outlook(const std::string& path, WriteOutlook& outlook) const;

  // Whether the file-size signal is held now; a write that met the limit then says so.
  bool signals_held() const { return signals_held_; }
  void size_limit_met() { size_limit_met_ = true; }

 private:
  using Deadline = std::chrono::steady_clock::time_point;

  // Whether a lock file guards the writes, besides the record lock.
  bool takes_lock_file(bool shared_file_system) const;
  void ignore_signal(int signal_number);
  void hold_signals();
  void let_signals_through();
  // The parts of lock(): each answers what refuses the lock, or nothing once it holds.
  // With `wait` false, one try: a refusal when another holds the lock file. `owner` is
  // the line it is made with.
  std::optional<Fault> take_lock_file(LogLock& lock, const std::string& owner, Deadline deadline,
                                      bool wait);
  std::optional<Fault> take_record_lock(LogLock& lock, int fd, Deadline deadline);
  std::optional<Fault> take_file_named_now(LogLock& lock, int fd);

  std::chrono::milliseconds lock_wait_;
  HostOptions::Locking locking_;
  int guarded_files_ = 0;
  bool signals_held_ = false;
  bool size_limit_met_ = false;
  sigset_t mask_before_{};
  bool pipe_signal_ignored_ = false;
  bool size_signal_ignored_ = false;
};

}  // namespace dos::posix
