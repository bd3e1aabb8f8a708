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
#include <thread>

#include "dos/host_state.h"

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

// A held hang-up or termination that would end the process once let through.
bool ending_signal_waits() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  for (int signal_number : {SIGHUP, SIGTERM}) {
    if (!sigismember(&pending, signal_number)) continue;
    struct sigaction action;
    if (sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler != SIG_IGN)
      return true;
  }
  return false;
}

enum class Attempt { taken, held, unsupported, failed };

// One try at the whole-file record lock. ENOLCK, EINVAL, EOPNOTSUPP: a file system without
// locks (NFS without its lock daemon, some FUSE file systems).
Attempt try_record_lock(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  for (;;) {
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return Attempt::taken;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return Attempt::held;
    return Attempt::unsupported;
  }
}

bool stale(const struct stat& status) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec - status.st_mtim.tv_sec > stale_lock_file_seconds;
}

// One try at making the lock file, created exclusively as mail delivery agents make theirs.
Attempt try_lock_file(const std::string& path, int& error) {
  for (;;) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return Attempt::taken;
    }
    if (errno == EINTR) continue;
    if (errno != EEXIST) {
      error = errno;
      return Attempt::failed;
    }
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
      if (errno == ENOENT) continue;  // its holder has just removed it
      return Attempt::held;
    }
    if (!stale(status)) return Attempt::held;
    unlink(path.c_str());
  }
}

}  // namespace

std::optional<Fault> HostServices::State::lock(Channel& channel, const std::string& path) {
  auto deadline = Clock::now() + options.lock_wait;
  bool record = options.record_locks;
  std::string lock_file = path + ".lck";
  for (;;) {
    int error = 0;
    Attempt attempt;
    if (record) {
      attempt = try_record_lock(channel.fd);
    } else {
      // Held from its making on, so that no signal leaves the lock file behind.
      hold_signals();
      attempt = try_lock_file(lock_file, error);
      if (attempt != Attempt::taken) let_signals_through();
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
    std::this_thread::sleep_for(std::min<Clock::duration>(lock_poll, deadline - now));
  }
  channel.guarded = true;
  if (!record) channel.lock_file = lock_file;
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
  // One of them ends the process as it is let through: the terminal gets its modes back.
  if (keys_mode_changed() && ending_signal_waits()) {
    for (auto& [handle, other] : channels) release_raw(other);
    give_back_keys_mode_now();
  }
  signals_held_ = false;
  pthread_sigmask(SIG_SETMASK, &mask_before_, nullptr);
}

void HostServices::State::note_write(Channel& channel) {
  if (!channel.guarded || channel.written) return;
  channel.written = true;
  hold_signals();
  // One that came while the lock file was being made, before this first write: the run
  // ends with the file as it was, and the lock file goes.
  // (Its disposition is the default one, as no handler outlives an exec: it ends the run.)
  if (!channel.lock_file.empty() && ending_signal_waits()) unlock(channel);
}

void HostServices::State::unlock(Channel& channel) {
  if (!channel.guarded) return;
  channel.guarded = false;
  if (!channel.lock_file.empty()) {
    unlink(channel.lock_file.c_str());
    channel.lock_file.clear();
  }
  --guarded_channels_;
  let_signals_through();
}

}  // namespace dos
