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
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "dos/posix_state.h"

namespace dos {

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

// What a locked channel holds from its first write: hang-up and termination (a host ending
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
    owner.start = posix::process_start(owner.pid).value_or(0);
    owner.host = posix::host_name();
    owner.boot = posix::boot_id();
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

// Flags of an open that reads a lock file from the server of a shared file system, past
// this machine's cache: a lock file made anew, of the same size within the same second,
// may otherwise read as the one before (sshfs keeps the pages of a file whose size and
// time look unchanged).
int reading_flags(bool shared) {
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  return shared ? flags | O_DIRECT : flags;
}

// What a lock file's first bytes say, or "" when it cannot be read.
std::string read_owner_line(const std::string& path, bool shared) {
  int fd = ::open(path.c_str(), reading_flags(shared));
  if (fd < 0 && errno == EINVAL) fd = ::open(path.c_str(), reading_flags(false));  // no O_DIRECT there
  if (fd < 0) return {};
  constexpr size_t direct_block = 4096;  // what O_DIRECT reads in
  alignas(direct_block) static char text[direct_block];
  ssize_t got = posix::retry_after_signal([&] { return ::read(fd, text, sizeof text); });
  ::close(fd);
  return got > 0 ? std::string(text, static_cast<size_t>(got)) : std::string();
}

// Whether the owner still runs: a process of that number that started when it did.
bool still_running(const Owner& owner) {
  if (kill(owner.pid, 0) != 0 && errno == ESRCH) return false;
  std::optional<uint64_t> start = posix::process_start(owner.pid);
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

// Whether the lock file at `path` is still the one that `seen` showed saying `said`. Its
// owner's line tells it apart from a later one: a network file system may give the later
// one the same inode number and, to the second, the same times.
bool still_the_one(const std::string& path, const struct stat& seen, const std::string& said,
                   bool shared) {
  struct stat again;
  if (posix::retry_after_signal([&] { return lstat(path.c_str(), &again); }) != 0) return false;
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
    fd = posix::create_exclusively(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC, 0644);
    error = errno;
    if (fd < 0 && error != EPERM && error != EACCES) break;
  }
  if (fd < 0) return error == EEXIST ? Made::held : Made::failed;
  ssize_t put = posix::retry_after_signal([&] { return ::write(fd, line.data(), line.size()); });
  bool named = put == static_cast<ssize_t>(line.size()) && fstat(fd, &made) == 0;
  error = put < 0 ? errno : ENOSPC;
  ::close(fd);
  if (!named) unlink(path.c_str());
  return named ? Made::taken : Made::failed;
}

// Until the first write, a hang-up or termination ends the run at once, the log as it
// was, and must not leave the lock file behind: the handler removes it, as long as it
// still holds this run's line. Set with the end signals blocked.
char noted_lock_file[4096];
char noted_owner[256];
size_t noted_owner_size = 0;
volatile sig_atomic_t lock_file_noted = 0;

bool noted_shared = false;

// Whether the noted lock file still holds the noted line; async-signal-safe.
bool noted_lock_file_is_ours() {
  int fd = ::open(noted_lock_file, reading_flags(noted_shared));
  if (fd < 0 && errno == EINVAL) fd = ::open(noted_lock_file, reading_flags(false));
  if (fd < 0) return false;
  alignas(4096) static char text[4096];
  ssize_t got = ::read(fd, text, sizeof text);
  ::close(fd);
  return got == static_cast<ssize_t>(noted_owner_size) &&
         std::memcmp(text, noted_owner, noted_owner_size) == 0;
}
struct sigaction before_hangup {};
struct sigaction before_termination {};
bool end_signals_caught = false;

void on_end_signal(int signal_number) {
  // One that was ignored before it was caught (a run under nohup) and came in the moment
  // before catch_end_signals put the ignoring back stays ignored.
  const struct sigaction& before = signal_number == SIGHUP ? before_hangup : before_termination;
  if (before.sa_handler == SIG_IGN) return;
  if (lock_file_noted && noted_lock_file_is_ours()) unlink(noted_lock_file);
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

void note_lock_file(const std::string& path, const std::string& owner, bool shared) {
  if (lock_file_noted || path.size() >= sizeof noted_lock_file || owner.size() > sizeof noted_owner)
    return;
  path.copy(noted_lock_file, path.size());
  noted_lock_file[path.size()] = '\0';
  owner.copy(noted_owner, owner.size());
  noted_owner_size = owner.size();
  noted_shared = shared;
  lock_file_noted = 1;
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

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether the lock file is still the one this run made. On this machine's file systems the
// file it is tells; on a shared one its owner's line, since a later lock file may get the
// same inode number and, to the second, the same times there. A file that reads empty is
// taken for it: a file system that keeps attributes of its own (sshfs) may still give the
// size it had before the line went in, and a run that took it over would have written a
// line of its own.
bool still_ours(const OpenFile& channel) {
  struct stat status;
  if (!channel.shared_file_system) {
    return posix::retry_after_signal([&] { return lstat(channel.lock_file.c_str(), &status); }) == 0 &&
           same_file(status, channel.lock_made);
  }
  std::string said = read_owner_line(channel.lock_file, true);
  if (!said.empty()) return said == channel.lock_owner;
  return lstat(channel.lock_file.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Removes the channel's lock file, as long as it is still its own.
void drop_lock_file(OpenFile& channel, bool signals_held) {
  if (channel.lock_file.empty()) return;
  EndSignalsBlocked blocked(signals_held);
  if (!channel.lost && still_ours(channel)) {
    posix::retry_after_signal([&] { return unlink(channel.lock_file.c_str()); });
  }
  if (lock_file_noted && channel.lock_file == noted_lock_file) lock_file_noted = 0;
  channel.lock_file.clear();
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
  std::optional<posix::RemovalWatch> watch_;
  std::minstd_rand random_;
  microseconds backoff_ = first_backoff;
};

}  // namespace

std::optional<Fault> HostServices::State::take_lock_file(OpenFile& channel, const std::string& owner,
                                                          Clock::time_point deadline, bool wait) {
  std::string path = lock_file_of(channel.path);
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
        channel.lock_file = path;
        channel.lock_owner = owner;
        channel.lock_made = made_file;
        note_lock_file(path, owner, channel.shared_file_system);
        return std::nullopt;
      }
    }
    // A lock file that cannot be made is no reason to write unguarded.
    if (made == Made::failed) return open_fault(error, true);
    if (!waiting) waiting.emplace(path, channel.shared_file_system);
    struct stat seen;  // lstat: a link or a directory of that name holds it too
    if (lstat(path.c_str(), &seen) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile: try again at once
    } else {
      bool shared = channel.shared_file_system;
      std::string said = S_ISREG(seen.st_mode) ? read_owner_line(path, shared) : std::string();
      time_t least = breaking_age(seen, said);
      if (least >= 0 && age(seen, local_now()) >= least &&
          break_lock_file(path, seen, said, least, shared))
        continue;
    }
    if (!wait || Clock::now() >= deadline) return lock_refusal();
    waiting->wait(deadline);
  }
}

std::optional<Fault> HostServices::State::take_record_lock(OpenFile& channel,
                                                            Clock::time_point deadline) {
  int error = posix::try_lock_whole_file(channel.fd);
  if (error == EAGAIN || error == EACCES) error = posix::wait_lock_whole_file(channel.fd, deadline);
  if (error == 0) return std::nullopt;
  // Where other machines write too and record locks are not there, the lock file alone
  // keeps them out. A local file system always has them: any failure there is unexpected,
  // and the file is not written unguarded.
  if (locks_unsupported(error) && channel.shared_file_system && !channel.lock_file.empty())
    return std::nullopt;
  return lock_refusal();
}

namespace {

// Whether the channel's host path still names the file it has open.
// Whether the channel's host path still names the file it has open. Its size then, under
// the lock, is noted: the end that the write is placed at.
bool name_still_names(OpenFile& channel) {
  struct stat named;
  channel.size_at_lock.reset();
  if (posix::retry_after_signal([&] { return stat(channel.path.c_str(), &named); }) != 0)
    return errno != ENOENT && errno != ENOTDIR;  // cannot tell: the file it has
  if (named.st_dev != channel.device_number || named.st_ino != channel.inode) return false;
  channel.size_at_lock = static_cast<uint64_t>(named.st_size);
  return true;
}

}  // namespace

std::optional<Fault> HostServices::State::take_file_named_now(OpenFile& channel) {
  // A log renamed away (rotated) with none in its place is made anew, as a run that began
  // now would make it.
  int fd = ::open(channel.path.c_str(),
                  channel.flags | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return open_fault(errno, true);
  struct stat status;
  bool writable = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 0222);
  if (!writable || dup2(fd, channel.fd) < 0) {
    ::close(fd);
    return Fault::error(error_access_denied);
  }
  ::close(fd);
  channel.device_number = status.st_dev;
  channel.inode = status.st_ino;
  channel.position = 0;
  channel.ahead.clear();
  channel.ahead_to_end = false;
  return std::nullopt;
}

std::optional<Fault> HostServices::State::lock(OpenFile& channel) {
  if (!channel.keeps_writers_out || !channel.disk_file || channel.guarded) return std::nullopt;
  auto deadline = Clock::now() + options.lock_wait;
  channel.shared_file_system = posix::on_shared_file_system(channel.fd, channel.device_number);
  bool lock_file = options.locking == HostOptions::Locking::lock_file || channel.shared_file_system;
  // What the lock file will say, and the handler that removes it at a hang-up, made ready
  // before any lock is held, so that the time it is held is short.
  std::string owner;
  if (lock_file) {
    owner = owner_line(this_process());
    catch_end_signals();
  }
  for (;;) {
    std::optional<Fault> fault;
    if (channel.shared_file_system) {
      fault = take_lock_file(channel, owner, deadline, true);
      if (!fault) fault = take_record_lock(channel, deadline);
    } else {
      // This machine's file system: the kernel queues the waiters for the record lock, and
      // the lock file (QUIBREL_LOCKING=file) is then free unless a run of another machine
      // holds it. Then the record lock is let go while the lock file is waited for.
      fault = take_record_lock(channel, deadline);
      if (!fault && lock_file && channel.lock_file.empty() &&
          take_lock_file(channel, owner, deadline, false)) {
        posix::unlock_whole_file(channel.fd);
        fault = take_lock_file(channel, owner, deadline, true);
        if (!fault) fault = take_record_lock(channel, deadline);
      }
    }
    // Taken: the name must still stand for this file. One renamed or replaced while this
    // run waited (log rotation) is left for the file the name names now.
    if (!fault && name_still_names(channel)) break;
    if (!fault) fault = take_file_named_now(channel);
    if (!fault && Clock::now() >= deadline) fault = lock_refusal();
    if (fault) {
      drop_lock_file(channel, signals_held_);
      return fault;
    }
  }
  channel.guarded = true;
  ++guarded_channels_;
  channel.ahead.clear();  // what was read before the lock may have changed since
  channel.ahead_to_end = false;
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
  if (!channel.guarded) return std::nullopt;
  if (channel.lost) return lock_refusal();
  if (channel.written) return std::nullopt;
  hold_signals();
  // A lock file that another run took for stale while this one stood still: the log may
  // have changed under it, so nothing is written, now or later.
  if (!channel.lock_file.empty() && !still_ours(channel)) {
    channel.lost = true;
    return lock_refusal();
  }
  channel.written = true;
  return std::nullopt;
}

void HostServices::State::let_lock_file_go(OpenFile& channel) {
  drop_lock_file(channel, signals_held_);
}

void HostServices::State::unlock(OpenFile& channel) {
  if (!channel.guarded) return;
  channel.guarded = false;
  drop_lock_file(channel, signals_held_);
  --guarded_channels_;
  let_signals_through();
}

}  // namespace dos

// ---- A dry run's question (quibrel-check): how the first write of a file would be
// guarded, and whether it could be now, found without taking any lock or making any file.

namespace dos {

namespace {

// A process in words: "process 1234 (quibrel)".
std::string process_in_words(pid_t pid) {
  std::string name = posix::process_name(pid);
  return "process " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")");
}

// Who holds the record lock that a write lock on the file at `fd` would meet ("" when none
// does), or nothing when the lock call itself fails and so refuses the write.
std::optional<std::string> record_lock_holder(int fd, const struct stat& file, bool shared,
                                              WriteOutlook& outlook) {
  pid_t holder = 0;
  int error = posix::test_lock_whole_file(fd, holder);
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
  // An open file's lock (quibrel's own kind): /proc names the process whose descriptor holds it.
  bool all_seen = true;
  for (const posix::OtherOpen& open : posix::other_opens(file.st_dev, file.st_ino, all_seen))
    if (open.locks) return process_in_words(open.pid) + ", by a record lock";
  return "another process, by a record lock (fuser names those that have the file open)";
}

// Who holds the lock file at `path` ("" when none does, or when a run would break it: the
// breaking is then told in the remark).
std::string lock_file_holder(const std::string& path, bool shared, milliseconds wait,
                             WriteOutlook& outlook) {
  struct stat seen;
  if (lstat(path.c_str(), &seen) != 0) return "";
  std::string said = S_ISREG(seen.st_mode) ? read_owner_line(path, shared) : std::string();
  std::optional<Owner> owner = owner_of(said);
  std::string named = "the lock file " + path;
  if (owner) named += ", of process " + std::to_string(owner->pid) + " on " + owner->host;
  time_t least = breaking_age(seen, said);
  time_t old = age(seen, local_now());
  auto waited = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  if (least < 0) return named + ", which still runs";
  if (least == 0) {
    outlook.remark = named + ", would be removed: that process runs no more";
    return "";
  }
  std::string aged = ", " + std::to_string(old) + " s old";
  if (old + waited >= least) {
    outlook.remark = named + aged + ", would be broken once " + std::to_string(least) + " s old";
    return "";
  }
  return named + aged + " (broken once " + std::to_string(least) + " s old)";
}

// Where a write to the file (`status`, on the file system of `fd`) would stop short: the
// space it holds and the free space of its file system, and the file-size limit.
std::optional<uint64_t> room_end_of(int fd, const struct stat* status) {
  std::optional<uint64_t> end;
  struct statvfs room;
  if (fstatvfs(fd, &room) == 0 && room.f_blocks > 0) {
    uint64_t free_blocks = geteuid() == 0 ? room.f_bfree : room.f_bavail;
    uint64_t held = status ? static_cast<uint64_t>(status->st_blocks) * 512 : 0;
    end = held + free_blocks * room.f_frsize;
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    end = std::min<uint64_t>(end.value_or(limit.rlim_cur), limit.rlim_cur);
  return end;
}

}  // namespace

WriteOutlook HostServices::write_outlook(const std::string& full_name) {
  WriteOutlook outlook;
  std::optional<std::string> path = host_path(full_name, IfMissing::create);
  if (!path) return outlook;
  struct stat file;
  bool exists = stat(path->c_str(), &file) == 0;
  if (exists && !S_ISREG(file.st_mode)) return outlook;  // a device or a FIFO: no lock
  // The file, or where it would be made.
  int fd = exists ? ::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                  : ::open(directory_of(*path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat on;
  if (fd < 0 || fstat(fd, &on) != 0) {
    if (fd >= 0) ::close(fd);
    return outlook;
  }
  outlook.shared_file_system = posix::on_shared_file_system(fd, on.st_dev);
  bool lock_file = state_->options.locking == HostOptions::Locking::lock_file ||
                   outlook.shared_file_system;
  outlook.guard = lock_file ? WriteOutlook::Guard::lock_file_and_record_lock
                            : WriteOutlook::Guard::record_lock;
  std::optional<std::string> holder = "";
  if (exists) holder = record_lock_holder(fd, file, outlook.shared_file_system, outlook);
  if (lock_file) outlook.lock_file = lock_file_of(*path);
  if (lock_file && holder && holder->empty())
    holder = lock_file_holder(outlook.lock_file, outlook.shared_file_system,
                              state_->options.lock_wait, outlook);
  outlook.room_end = room_end_of(fd, exists ? &file : nullptr);
  ::close(fd);
  outlook.holder = holder.value_or("");
  if (!holder || !holder->empty()) outlook.lock = state_->fail<Unit>(lock_refusal());
  return outlook;
}

}  // namespace dos
