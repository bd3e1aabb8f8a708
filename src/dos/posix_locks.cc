// Keeping other writers out of a file this process writes in compatibility mode (the log),
// and keeping hang-up and termination from ending the process halfway through its writes.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "dos/posix_state.h"

namespace dos {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto lock_poll = std::chrono::milliseconds(10);
// No run holds the log for a minute: a lock file that old was left by one that died.
constexpr time_t stale_lock_file_seconds = 60;

// What a locked channel holds: hang-up and termination (a host ending a door when the
// caller drops), and the file-size signal, so that a write past the limit answers EFBIG.
sigset_t held_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : {SIGHUP, SIGTERM, SIGXFSZ}) sigaddset(&set, signal_number);
  return set;
}

enum class Attempt { taken, held, again, unsupported, failed };

// One try at the whole-file record lock. ENOLCK, EINVAL, EOPNOTSUPP: a file system without
// locks (NFS without its lock daemon, some FUSE file systems).
Attempt try_record_lock(int fd) {
  int error = posix::try_lock_whole_file(fd);
  if (error == 0) return Attempt::taken;
  if (error == EAGAIN || error == EACCES) return Attempt::held;
  return Attempt::unsupported;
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

// Removes a lock file that `seen` showed stale, as long as it is still that file and still
// stale by the file system's own clock (a server's may differ from this machine's). The
// breaking is itself guarded by a file made exclusively, so that two waiters cannot both
// break it, one of them then removing the lock file the other has just made.
bool break_stale(const std::string& path, const struct stat& seen) {
  std::string guard = path + ".brk";
  int fd = ::open(guard.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) {
    struct stat other;  // another waiter breaks it, or died doing so
    if (errno == EEXIST && lstat(guard.c_str(), &other) == 0 &&
        age(other, local_now()) > stale_lock_file_seconds)
      unlink(guard.c_str());
    return false;
  }
  struct stat made, again;
  bool broken = fstat(fd, &made) == 0 && lstat(path.c_str(), &again) == 0 &&
                same_file(again, seen) &&
                age(again, made.st_mtim.tv_sec) > stale_lock_file_seconds &&
                unlink(path.c_str()) == 0;
  ::close(fd);
  unlink(guard.c_str());
  return broken;
}

// One try at making the lock file, created exclusively as mail delivery agents make theirs;
// `made` receives the file it is.
Attempt try_lock_file(const std::string& path, struct stat& made, int& error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd >= 0) {
    bool known = fstat(fd, &made) == 0;
    error = errno;
    ::close(fd);
    if (!known) unlink(path.c_str());
    return known ? Attempt::taken : Attempt::failed;
  }
  if (errno != EEXIST) {
    error = errno;
    return Attempt::failed;
  }
  struct stat seen;  // lstat: a link or a directory of that name holds it too
  if (lstat(path.c_str(), &seen) != 0) return errno == ENOENT ? Attempt::again : Attempt::held;
  if (age(seen, local_now()) <= stale_lock_file_seconds) return Attempt::held;
  return break_stale(path, seen) ? Attempt::again : Attempt::held;
}

// Until the first write, a hang-up or termination ends the run at once, the log as it
// was, and must not leave the lock file behind: the handler removes it, as long as the
// name still stands for it. Set with the end signals blocked.
char noted_lock_file[4096];
struct stat noted_made {};
volatile sig_atomic_t lock_file_noted = 0;
struct sigaction before_hangup {};
struct sigaction before_termination {};
bool end_signals_caught = false;

void on_end_signal(int signal_number) {
  // One that was ignored before it was caught (a run under nohup) and came in the moment
  // before catch_end_signals put the ignoring back stays ignored.
  const struct sigaction& before = signal_number == SIGHUP ? before_hangup : before_termination;
  if (before.sa_handler == SIG_IGN) return;
  struct stat status;
  if (lock_file_noted && lstat(noted_lock_file, &status) == 0 && same_file(status, noted_made))
    unlink(noted_lock_file);
  lock_file_noted = 0;
  give_back_terminal_modes_now();
  // Then the signal does what it did before it was caught.
  sigaction(SIGHUP, &before_hangup, nullptr);
  sigaction(SIGTERM, &before_termination, nullptr);
  end_signals_caught = false;
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  raise(signal_number);
}

}  // namespace

void catch_end_signals() {
  if (end_signals_caught) return;
  end_signals_caught = true;
  struct sigaction catching {};
  catching.sa_handler = on_end_signal;
  sigemptyset(&catching.sa_mask);
  for (int signal_number : {SIGHUP, SIGTERM}) {
    struct sigaction& before = signal_number == SIGHUP ? before_hangup : before_termination;
    sigaction(signal_number, &catching, &before);
    if (before.sa_handler == SIG_IGN) sigaction(signal_number, &before, nullptr);
  }
}

namespace {

// Hang-up and termination wait while the lock file and its note change together.
class EndSignalsBlocked {
 public:
  EndSignalsBlocked() {
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGHUP);
    sigaddset(&ending, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &ending, &before_);
  }
  ~EndSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  EndSignalsBlocked(const EndSignalsBlocked&) = delete;
  EndSignalsBlocked& operator=(const EndSignalsBlocked&) = delete;

 private:
  sigset_t before_;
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

// Whether the lock file is still the one this run made.
bool still_ours(const OpenFile& channel) {
  struct stat status;
  return lstat(channel.lock_file.c_str(), &status) == 0 && same_file(status, channel.lock_made);
}

}  // namespace

std::optional<Fault> HostServices::State::lock(OpenFile& channel, const std::string& path) {
  auto deadline = Clock::now() + options.lock_wait;
  bool record = options.locking == HostOptions::Locking::automatic;
  std::string lock_file;
  for (;;) {
    int error = 0;
    Attempt attempt;
    if (record) {
      attempt = try_record_lock(channel.fd);
    } else {
      if (lock_file.empty()) lock_file = lock_file_of(path);
      EndSignalsBlocked blocked;
      struct stat made;
      attempt = try_lock_file(lock_file, made, error);
      if (attempt == Attempt::taken) {
        channel.lock_file = lock_file;
        channel.lock_made = made;
        if (!lock_file_noted && lock_file.size() < sizeof noted_lock_file) {
          lock_file.copy(noted_lock_file, lock_file.size());
          noted_lock_file[lock_file.size()] = '\0';
          noted_made = made;
          lock_file_noted = 1;
        }
        catch_end_signals();
      }
    }
    if (attempt == Attempt::unsupported) {
      record = false;  // no record locks on this file system: a lock file instead
      continue;
    }
    // A lock file that cannot be made is no reason to write unguarded.
    if (attempt == Attempt::failed) return open_fault(error, true);
    if (attempt == Attempt::taken) break;
    auto now = Clock::now();
    if (now >= deadline) return sharing_refusal();
    if (attempt == Attempt::again) continue;
    std::this_thread::sleep_for(std::min<Clock::duration>(lock_poll, deadline - now));
  }
  channel.guarded = true;
  ++guarded_channels_;
  return std::nullopt;
}

void HostServices::State::hold_signals() {
  if (signals_held_) return;
  sigset_t held = held_set();
  pthread_sigmask(SIG_BLOCK, &held, &mask_before_);
  signals_held_ = true;
}

void HostServices::State::let_signals_through() {
  if (!signals_held_ || guarded_channels_ > 0) return;
  if (size_limit_met_) ignore_signal(SIGXFSZ);  // a pending one is dropped, not delivered
  // A hang-up or termination let through here ends the process from its handler, which
  // gives the terminal modes back first (catch_end_signals).
  signals_held_ = false;
  pthread_sigmask(SIG_SETMASK, &mask_before_, nullptr);
}

std::optional<Fault> HostServices::State::note_write(OpenFile& channel) {
  if (!channel.guarded || channel.written) return std::nullopt;
  hold_signals();
  // A lock file that another run took for stale while this one stood still: the log may
  // have changed under it, so nothing is written.
  if (!channel.lock_file.empty() && !still_ours(channel)) return sharing_refusal();
  channel.written = true;
  return std::nullopt;
}

void HostServices::State::unlock(OpenFile& channel) {
  if (!channel.guarded) return;
  channel.guarded = false;
  if (!channel.lock_file.empty()) {
    EndSignalsBlocked blocked;
    if (still_ours(channel)) unlink(channel.lock_file.c_str());
    if (lock_file_noted && channel.lock_file == noted_lock_file) lock_file_noted = 0;
    channel.lock_file.clear();
  }
  --guarded_channels_;
  let_signals_through();
}

}  // namespace dos
