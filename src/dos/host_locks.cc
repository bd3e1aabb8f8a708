// Keeping other writers out of a file this process writes in compatibility mode (the log),
// and keeping hang-up and termination from ending the process halfway through its writes.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "dos/host_state.h"

namespace dos {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto lock_poll = std::chrono::milliseconds(10);
// No run holds the log for a minute: a lock file that old was left by one that died.
constexpr time_t stale_lock_file_seconds = 60;

// The end signals a locked channel holds, and what they did before.
constexpr int end_signals[] = {SIGHUP, SIGTERM};
struct sigaction before_hangup {};
struct sigaction before_termination {};
std::atomic<bool> end_signals_caught{false};

// Shared with the handler. While a locked channel is open, a hang-up or termination that
// comes before its first write ends the process at once, the file as it was; one that
// comes later waits for the close.
std::atomic<int> locked_channels{0};
std::atomic<bool> locked_written{false};
std::atomic<int> held_signal{0};
char lock_file_path[PATH_MAX];  // the first locked channel's lock file, "" for none
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// The signal does what it did before it was caught: the process ends, unless it was
// ignored. Safe in a signal handler.
void take_usual_effect(int signal_number) {
  end_signals_caught.store(false);
  sigaction(SIGHUP, &before_hangup, nullptr);
  sigaction(SIGTERM, &before_termination, nullptr);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  raise(signal_number);
}

void on_end_signal(int signal_number) {
  if (locked_channels.load() > 0 && locked_written.load()) {
    held_signal.store(signal_number);
    return;
  }
  // Nothing written yet, or no locked channel open any more (the handler is given back
  // lazily): the signal takes its effect now, leaving no lock file behind.
  if (locked_channels.load() > 0 && lock_file_path[0] != '\0') unlink(lock_file_path);
  give_back_keys_mode_now();
  take_usual_effect(signal_number);
}

// Catches hang-up and termination, once per process; an ignored one stays ignored.
void catch_end_signals() {
  if (end_signals_caught.exchange(true)) return;
  struct sigaction catching {};
  catching.sa_handler = on_end_signal;
  catching.sa_flags = SA_RESTART;
  sigemptyset(&catching.sa_mask);
  for (int signal_number : end_signals) {
    struct sigaction& before = signal_number == SIGHUP ? before_hangup : before_termination;
    sigaction(signal_number, &catching, &before);
    if (before.sa_handler == SIG_IGN) sigaction(signal_number, &before, nullptr);
  }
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

// Hang-up and termination wait while a lock file and its note change together.
class EndSignalsHeld {
 public:
  EndSignalsHeld() {
    sigset_t ending;
    sigemptyset(&ending);
    for (int signal_number : end_signals) sigaddset(&ending, signal_number);
    pthread_sigmask(SIG_BLOCK, &ending, &before_);
  }
  ~EndSignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  EndSignalsHeld(const EndSignalsHeld&) = delete;
  EndSignalsHeld& operator=(const EndSignalsHeld&) = delete;

 private:
  sigset_t before_;
};

// A locked channel begins: the end signals hold from its first write, and before that
// remove its lock file (the first channel's) when they end the process.
void begin_guard(const std::string& lock_file) {
  if (locked_channels.load() == 0) {
    locked_written.store(false);
    if (lock_file.size() < sizeof lock_file_path)
      std::memcpy(lock_file_path, lock_file.c_str(), lock_file.size() + 1);
  }
  locked_channels.fetch_add(1);
}

// Makes the lock file with hang-up and termination held, so that none comes between its
// making and its noting and leaves it behind.
Attempt make_lock_file(const std::string& path, int& error) {
  EndSignalsHeld held;
  Attempt attempt = try_lock_file(path, error);
  if (attempt == Attempt::taken) begin_guard(path);
  return attempt;
}

}  // namespace

std::optional<Fault> HostServices::State::lock(Channel& channel, const std::string& path) {
  catch_end_signals();
  auto deadline = Clock::now() + options.lock_wait;
  bool record = options.record_locks;
  std::string lock_file = path + ".lck";
  for (;;) {
    int error = 0;
    Attempt attempt = record ? try_record_lock(channel.fd) : make_lock_file(lock_file, error);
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
  if (record) {
    begin_guard("");
  } else {
    channel.lock_file = lock_file;  // its guard began as it was made
  }
  return std::nullopt;
}

void HostServices::State::note_write(Channel& channel) {
  if (channel.guarded) locked_written.store(true);
}

void HostServices::State::unlock(Channel& channel) {
  if (!channel.guarded) return;
  channel.guarded = false;
  if (!channel.lock_file.empty()) {
    EndSignalsHeld held;
    unlink(channel.lock_file.c_str());
    if (channel.lock_file == lock_file_path) lock_file_path[0] = '\0';
    channel.lock_file.clear();
  }
  if (locked_channels.fetch_sub(1) != 1) return;
  if (int signal_number = held_signal.exchange(0)) {
    for (auto& [handle, other] : channels) release_raw(other);
    give_back_keys_mode_now();
    take_usual_effect(signal_number);
  }
}

}  // namespace dos
