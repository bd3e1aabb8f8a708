#include "log_guard.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "calls.h"
#include "errors.h"
#include "names.h"
#include "signals.h"

namespace dos::posix {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::microseconds;

// No run holds the log for a minute: a lock file of another machine that old was left by
// one that died. One whose owner died before it could name itself is known sooner.
constexpr time_t stale_lock_file_seconds = 60;
constexpr time_t unnamed_lock_file_seconds = 5;
// Waiting for a lock file where no removal can be watched (a shared file system): tries
// that grow further apart, so that waiters never crowd out the holder on the file
// system's connection.
constexpr microseconds first_backoff{500};
constexpr microseconds longest_backoff = milliseconds(100);
// Where removals are watched, a look all the same now and then: a removal may go unseen.
constexpr milliseconds longest_watch{100};

Fault lock_refusal() { return Fault::error(error_lock_violation, extended_lock_violation); }

// What a locked file holds from its first write: hang-up and termination (a host ending
// a door when the caller drops), and the file-size signal, so that a write past the limit
// answers EFBIG.
sigset_t held_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : {SIGHUP, SIGTERM, SIGXFSZ}) sigaddset(&set, signal_number);
  return set;
}

// ENOLCK, EINVAL, EOPNOTSUPP: a file system without record locks (NFS without its lock
// daemon, some FUSE file systems).
bool locks_unsupported(int error) {
  return error == ENOLCK || error == EINVAL || error == EOPNOTSUPP || error == ENOSYS;
}

// Seconds from a file's last change to `now`.
time_t age(const struct stat& status, time_t now) { return now - status.st_mtim.tv_sec; }

time_t local_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

// The same file, not another that took its name and perhaps its freed inode number.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// ---- Who holds a lock file: its one line, "PID START HOST BOOT".

struct Owner {
  pid_t pid = 0;
  uint64_t start = 0;  // the process's start, in clock ticks since the boot
  std::string host;
  std::string boot;
};

const Owner& this_process() {
  static const Owner me = [] {
    Owner owner;
    owner.pid = getpid();
    owner.start = process_start(owner.pid).value_or(0);
    owner.host = host_name();
    owner.boot = boot_id();
    return owner;
  }();
  return me;
}

std::string owner_line(const Owner& owner) {
  return std::to_string(owner.pid) + ' ' + std::to_string(owner.start) + ' ' + owner.host + ' ' +
         owner.boot + '\n';
}

std::optional<Owner> owner_of(std::string_view line) {
  std::vector<std::string_view> fields = split(line.substr(0, line.find('\n')), " ");
  if (fields.size() != 4 || fields[2].empty()) return std::nullopt;
  Owner owner;
  char* end = nullptr;
  std::string pid(fields[0]), start(fields[1]);
  owner.pid = static_cast<pid_t>(std::strtol(pid.c_str(), &end, 10));
  if (pid.empty() || *end != '\0' || owner.pid <= 0) return std::nullopt;
  owner.start = std::strtoull(start.c_str(), &end, 10);
  if (start.empty() || *end != '\0') return std::nullopt;
  owner.host = fields[2];
  owner.boot = fields[3];
  return owner;
}

// What a lock file's first bytes say, or "" when it cannot be read.
std::string read_owner_line(const std::string& path, bool shared) {
  int fd = ::open(path.c_str(), lock_file_reading_flags(shared));
  if (fd < 0 && errno == EINVAL)
    fd = ::open(path.c_str(), lock_file_reading_flags(false));  // no O_DIRECT there
  if (fd < 0) return {};
  alignas(direct_block) static char text[direct_block];
  ssize_t got = retry_after_signal([&] { return ::read(fd, text, sizeof text); });
  ::close(fd);
  return got > 0 ? std::string(text, static_cast<size_t>(got)) : std::string();
}

// Whether the owner still runs: a process of that number that started when it did.
bool still_running(const Owner& owner) {
  if (kill(owner.pid, 0) != 0 && errno == ESRCH) return false;
  std::optional<uint64_t> start = process_start(owner.pid);
  return !start || owner.start == 0 || *start == owner.start;
}

// How old a lock file that says `said` must be before it is taken for one whose holder
// died: at once when its owner is known dead (a process of this machine and boot that
// runs no more, or one of an earlier boot), else by its age; -1 while its owner runs here.
time_t breaking_age(const struct stat& seen, const std::string& said) {
  if (!S_ISREG(seen.st_mode)) return stale_lock_file_seconds;  // a link or directory of that name
  std::optional<Owner> owner = owner_of(said);
  if (!owner) return unnamed_lock_file_seconds;
  const Owner& me = this_process();
  bool this_machine = !me.host.empty() && owner->host == me.host && !me.boot.empty();
  if (!this_machine) return stale_lock_file_seconds;
  if (owner->boot != me.boot) return 0;
  return still_running(*owner) ? -1 : 0;
}

// A lock file as one look saw it: the file (lstat: a link or a directory of that name holds
// the lock too), its owner's line, how old it must be before it is broken (breaking_age)
// and how old it is.
struct SeenLockFile {
  struct stat file {};
  std::string said;
  time_t least_age = 0;
  time_t age = 0;
  bool breakable() const { return least_age >= 0 && age >= least_age; }
};

// One look at the lock file at `path`; nothing, errno saying why, when none can be seen.
std::optional<SeenLockFile> look_at_lock_file(const std::string& path, bool shared) {
  SeenLockFile seen;
  if (lstat(path.c_str(), &seen.file) != 0) return std::nullopt;
  seen.said = S_ISREG(seen.file.st_mode) ? read_owner_line(path, shared) : std::string();
  seen.least_age = breaking_age(seen.file, seen.said);
  seen.age = age(seen.file, local_now());
  return seen;
}

// Whether the lock file at `path` is still the one that `seen` showed saying `said`. Its
// owner's line tells it apart from a later one: a network file system may give the later
// one the same inode number and, to the second, the same times.
bool still_the_one(const std::string& path, const struct stat& seen, const std::string& said,
                   bool shared) {
  struct stat again;
  if (retry_after_signal([&] { return lstat(path.c_str(), &again); }) != 0) return false;
  if (!S_ISREG(again.st_mode)) return same_file(again, seen);  // a link, a directory
  return read_owner_line(path, shared) == said && (!said.empty() || same_file(again, seen));
}

// Removes a lock file that `seen` showed breakable, as long as it is still that one and,
// where its age decides, old enough by the file system's own clock (a server's may differ
// from this machine's). The breaking is itself guarded by a file made exclusively, so that
// two waiters cannot both break it, one of them then removing the lock file the other has
// just made.
bool break_lock_file(const std::string& path, const struct stat& seen, const std::string& said,
                     time_t least_age, bool shared) {
  std::string guard = path + ".brk";
  int fd = ::open(guard.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) {
    struct stat other;  // another waiter breaks it, or died doing so
    if (errno == EEXIST && lstat(guard.c_str(), &other) == 0 &&
        age(other, local_now()) > stale_lock_file_seconds)
      unlink(guard.c_str());
    return false;
  }
  struct stat made;
  bool broken = fstat(fd, &made) == 0 && age(seen, made.st_mtim.tv_sec) >= least_age &&
                still_the_one(path, seen, said, shared) && unlink(path.c_str()) == 0;
  ::close(fd);
  unlink(guard.c_str());
  return broken;
}

enum class Made { taken, held, failed };

// One try at making the lock file, created exclusively as mail delivery agents make theirs,
// with its owner's line `line` in it; `made` receives the file it is.
Made try_make_lock_file(const std::string& path, const std::string& line, struct stat& made,
                        int& error) {
  // A refusal where the name stood a moment may be sshfs's "exists" of one gone again.
  constexpr int refused_tries = 3;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < refused_tries; ++tries) {
    fd = create_exclusively(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC, 0644);
    error = errno;
    if (fd < 0 && error != EPERM && error != EACCES) break;
  }
  if (fd < 0) return error == EEXIST ? Made::held : Made::failed;
  ssize_t put = retry_after_signal([&] { return ::write(fd, line.data(), line.size()); });
  bool named = put == static_cast<ssize_t>(line.size()) && fstat(fd, &made) == 0;
  error = put < 0 ? errno : ENOSPC;
  ::close(fd);
  if (!named) unlink(path.c_str());
  return named ? Made::taken : Made::failed;
}

// Hang-up, termination and the file-size signal wait while the lock file and its note
// change together.
class EndSignalsBlocked {
 public:
  // Nothing to do where they are held already.
  explicit EndSignalsBlocked(bool held_already = false) : needed_(!held_already) {
    sigset_t ending = held_set();
    if (needed_) pthread_sigmask(SIG_BLOCK, &ending, &before_);
  }
  ~EndSignalsBlocked() {
    if (needed_) pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  EndSignalsBlocked(const EndSignalsBlocked&) = delete;
  EndSignalsBlocked& operator=(const EndSignalsBlocked&) = delete;

 private:
  bool needed_;
  sigset_t before_{};
};

// The lock file of a log: beside the file the log's name stands for, so that two names
// linked to one log share it.
std::string lock_file_of(const std::string& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
    if (char* real = realpath(path.c_str(), nullptr)) {
      std::string lock_file = std::string(real) + ".lck";
      std::free(real);
      return lock_file;
    }
  }
  return path + ".lck";
}

// Whether the lock file is still the one this run made. On this machine's file systems the
// file it is tells; on a shared one its owner's line, since a later lock file may get the
// same inode number and, to the second, the same times there. A file that reads empty is
// taken for it: a file system that keeps attributes of its own (sshfs) may still give the
// size it had before the line went in, and a run that took it over would have written a
// line of its own.
bool still_ours(const LogLock& lock) {
  struct stat status;
  if (!lock.shared_file_system) {
    return retry_after_signal([&] { return lstat(lock.lock_file.c_str(), &status); }) == 0 &&
           same_file(status, lock.lock_made);
  }
  std::string said = read_owner_line(lock.lock_file, true);
  if (!said.empty()) return said == lock.lock_owner;
  return lstat(lock.lock_file.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Removes the file's lock file, as long as it is still its own.
void drop_lock_file(LogLock& lock, bool signals_held) {
  if (lock.lock_file.empty()) return;
  EndSignalsBlocked blocked(signals_held);
  if (!lock.lost && still_ours(lock)) {
    retry_after_signal([&] { return unlink(lock.lock_file.c_str()); });
  }
  forget_lock_file(lock.lock_file);
  lock.lock_file.clear();
}

// Waits between tries at a lock file: until it is removed where that can be watched,
// else a little longer each time, never past the deadline.
class LockFileWait {
 public:
  // Made before the look at the lock file that it waits after, so that a removal in
  // between is seen.
  LockFileWait(const std::string& lock_file, bool shared)
      : random_(static_cast<unsigned>(getpid()) ^
                static_cast<unsigned>(Clock::now().time_since_epoch().count())) {
    if (!shared) watch_.emplace(directory_of(lock_file));
  }
  void wait(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<microseconds>(deadline - Clock::now());
    if (left <= microseconds::zero()) return;
    if (watch_ && watch_->works()) {
      watch_->wait(std::chrono::ceil<milliseconds>(std::min<microseconds>(left, longest_watch)));
      return;
    }
    // Somewhere between half the step and the whole of it, so that waiters that began
    // together do not try together.
    std::uniform_int_distribution<int64_t> pick(backoff_.count() / 2, backoff_.count());
    std::this_thread::sleep_for(std::min<microseconds>(left, microseconds(pick(random_))));
    backoff_ = std::min(backoff_ * 2, longest_backoff);
  }

 private:
  std::optional<RemovalWatch> watch_;
  std::minstd_rand random_;
  microseconds backoff_ = first_backoff;
};

}  // namespace

LogGuard::LogGuard(const HostOptions& options)
    : lock_wait_(options.lock_wait), locking_(options.locking) {}

void LogGuard::ignore_signal(int signal_number) {
  bool& ignored = signal_number == SIGPIPE ? pipe_signal_ignored_ : size_signal_ignored_;
  if (ignored) return;
  ignored = true;
  struct sigaction ignoring {};
  ignoring.sa_handler = SIG_IGN;
  sigemptyset(&ignoring.sa_mask);
  sigaction(signal_number, &ignoring, nullptr);
}

void LogGuard::before_write(bool guarded, bool disk_file) {
  // A locked file's writes hold the file-size signal (note_write); others, standard output
  // to a file among them, have it ignored.
  if (!guarded) ignore_signal(SIGXFSZ);
  if (!disk_file) ignore_signal(SIGPIPE);
}

std::optional<Fault> LogGuard::take_lock_file(LogLock& lock, const std::string& owner,
                                              Deadline deadline, bool wait) {
  std::string path = lock_file_of(lock.path);
  std::optional<LockFileWait> waiting;
  for (;;) {
    Made made;
    struct stat made_file;
    int error = 0;
    {
      EndSignalsBlocked blocked;
      made = try_make_lock_file(path, owner, made_file, error);
      if (error == EFBIG) ignore_signal(SIGXFSZ);  // the one pending now is dropped
      if (made == Made::taken) {
        lock.lock_file = path;
        lock.lock_owner = owner;
        lock.lock_made = made_file;
        note_lock_file(path, owner, lock.shared_file_system);
        return std::nullopt;
      }
    }
    // A lock file that cannot be made is no reason to write unguarded.
    if (made == Made::failed) return open_fault(error, true);
    if (!waiting) waiting.emplace(path, lock.shared_file_system);
    std::optional<SeenLockFile> seen = look_at_lock_file(path, lock.shared_file_system);
    if (!seen && errno == ENOENT) continue;  // gone meanwhile: try again at once
    if (seen && seen->breakable() &&
        break_lock_file(path, seen->file, seen->said, seen->least_age, lock.shared_file_system))
      continue;
    if (!wait || Clock::now() >= deadline) return lock_refusal();
    waiting->wait(deadline);
  }
}

std::optional<Fault> LogGuard::take_record_lock(LogLock& lock, int fd, Deadline deadline) {
  int error = try_lock_whole_file(fd);
  if (error == EAGAIN || error == EACCES) error = wait_lock_whole_file(fd, deadline);
  if (error == 0) return std::nullopt;
  // Where other machines write too and record locks are not there, the lock file alone
  // keeps them out. A local file system always has them: any failure there is unexpected,
  // and the file is not written unguarded.
  if (locks_unsupported(error) && lock.shared_file_system && !lock.lock_file.empty())
    return std::nullopt;
  return lock_refusal();
}

namespace {

// Whether the file's host path still names the file it has open. Its size then, under
// the lock, is noted: the end that the write is placed at.
bool name_still_names(LogLock& lock) {
  struct stat named;
  lock.size_at_lock.reset();
  if (retry_after_signal([&] { return stat(lock.path.c_str(), &named); }) != 0)
    return errno != ENOENT && errno != ENOTDIR;  // cannot tell: the file it has
  if (named.st_dev != lock.device_number || named.st_ino != lock.inode) return false;
  lock.size_at_lock = static_cast<uint64_t>(named.st_size);
  return true;
}

}  // namespace

std::optional<Fault> LogGuard::take_file_named_now(LogLock& lock, int fd) {
  // A log renamed away (rotated) with none in its place is made anew, as a run that began
  // now would make it.
  int now = ::open(lock.path.c_str(), lock.flags | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                   0666);
  if (now < 0) return open_fault(errno, true);
  struct stat status;
  bool writable = fstat(now, &status) == 0 && S_ISREG(status.st_mode) && !is_read_only(status);
  if (!writable || dup2(now, fd) < 0) {
    ::close(now);
    return Fault::error(error_access_denied);
  }
  ::close(now);
  lock.device_number = status.st_dev;
  lock.inode = status.st_ino;
  lock.renewed = true;
  return std::nullopt;
}

std::optional<Fault> LogGuard::lock(LogLock& lock, int fd) {
  if (lock.guarded) return std::nullopt;
  auto deadline = Clock::now() + lock_wait_;
  lock.shared_file_system = on_shared_file_system(fd, lock.device_number);
  bool lock_file = takes_lock_file(lock.shared_file_system);
  // What the lock file will say, and the handler that removes it at a hang-up, made ready
  // before any lock is held, so that the time it is held is short.
  std::string owner;
  if (lock_file) {
    owner = owner_line(this_process());
    catch_end_signals();
  }
  for (;;) {
    std::optional<Fault> fault;
    if (lock.shared_file_system) {
      fault = take_lock_file(lock, owner, deadline, true);
      if (!fault) fault = take_record_lock(lock, fd, deadline);
    } else {
      // This machine's file system: the kernel queues the waiters for the record lock, and
      // the lock file (QUIBREL_LOCKING=file) is then free unless a run of another machine
      // holds it. Then the record lock is let go while the lock file is waited for.
      fault = take_record_lock(lock, fd, deadline);
      if (!fault && lock_file && lock.lock_file.empty() &&
          take_lock_file(lock, owner, deadline, false)) {
        unlock_whole_file(fd);
        fault = take_lock_file(lock, owner, deadline, true);
        if (!fault) fault = take_record_lock(lock, fd, deadline);
      }
    }
    // Taken: the name must still stand for this file. One renamed or replaced while this
    // run waited (log rotation) is left for the file the name names now.
    if (!fault && name_still_names(lock)) break;
    if (!fault) fault = take_file_named_now(lock, fd);
    if (!fault && Clock::now() >= deadline) fault = lock_refusal();
    if (fault) {
      drop_lock_file(lock, signals_held_);
      return fault;
    }
  }
  lock.guarded = true;
  ++guarded_files_;
  return std::nullopt;
}

bool LogGuard::takes_lock_file(bool shared_file_system) const {
  return locking_ == HostOptions::Locking::lock_file || shared_file_system;
}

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

// Who holds the lock file at `path` ("" when none does, or when a run would break it: the
// breaking is then told in the remark), judged as take_lock_file judges it, over a wait
// of `wait`.
std::string lock_file_holder(const std::string& path, bool shared, milliseconds wait,
                             WriteOutlook& outlook) {
  std::optional<SeenLockFile> seen = look_at_lock_file(path, shared);
  if (!seen) return "";
  std::optional<Owner> owner = owner_of(seen->said);
  std::string named = "the lock file " + path;
  if (owner) named += ", of process " + std::to_string(owner->pid) + " on " + owner->host;
  if (seen->least_age < 0) return named + ", which still runs";
  if (seen->least_age == 0) {
    outlook.remark = named + ", would be removed: that process runs no more";
    return "";
  }
  std::string aged = ", " + std::to_string(seen->age) + " s old";
  std::string least = std::to_string(seen->least_age);
  auto waited = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  if (seen->age + waited >= seen->least_age) {
    outlook.remark = named + aged + ", would be broken once " + least + " s old";
    return "";
  }
  return named + aged + " (broken once " + least + " s old)";
}

}  // namespace

std::optional<Fault> LogGuard::outlook(const std::string& path, WriteOutlook& outlook) const {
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
  bool lock_file = takes_lock_file(outlook.shared_file_system);
  outlook.guard = lock_file ? WriteOutlook::Guard::lock_file_and_record_lock
                            : WriteOutlook::Guard::record_lock;
  std::optional<std::string> holder = "";
  if (exists) holder = record_lock_holder(fd, file, outlook.shared_file_system, outlook);
  ::close(fd);
  if (lock_file) outlook.lock_file = lock_file_of(path);
  if (lock_file && holder && holder->empty())
    holder = lock_file_holder(outlook.lock_file, outlook.shared_file_system, lock_wait_, outlook);
  outlook.holder = holder.value_or("");
  if (!holder || !holder->empty()) return lock_refusal();
  return std::nullopt;
}

void LogGuard::hold_signals() {
  if (signals_held_) return;
  sigset_t held = held_set();
  pthread_sigmask(SIG_BLOCK, &held, &mask_before_);
  signals_held_ = true;
}

void LogGuard::let_signals_through() {
  if (!signals_held_ || guarded_files_ > 0) return;
  if (size_limit_met_) ignore_signal(SIGXFSZ);  // a pending one is dropped, not delivered
  // A hang-up or termination let through here ends the process from its handler, which
  // gives the terminal modes back first (catch_end_signals).
  signals_held_ = false;
  pthread_sigmask(SIG_SETMASK, &mask_before_, nullptr);
}

std::optional<Fault> LogGuard::note_write(LogLock& lock) {
  if (!lock.guarded) return std::nullopt;
  if (lock.lost) return lock_refusal();
  if (lock.written) return std::nullopt;
  hold_signals();
  // A lock file that another run took for stale while this one stood still: the log may
  // have changed under it, so nothing is written, now or later.
  if (!lock.lock_file.empty() && !still_ours(lock)) {
    lock.lost = true;
    return lock_refusal();
  }
  lock.written = true;
  return std::nullopt;
}

void LogGuard::let_lock_file_go(LogLock& lock) { drop_lock_file(lock, signals_held_); }

void LogGuard::unlock(LogLock& lock) {
  if (!lock.guarded) return;
  lock.guarded = false;
  drop_lock_file(lock, signals_held_);
  --guarded_files_;
  let_signals_through();
}

}  // namespace dos::posix
