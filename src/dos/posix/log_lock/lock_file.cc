#include "lock_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "../calls.h"
#include "../names.h"
#include "../signals.h"
#include "dos/dos_names.h"

namespace dos::posix {

namespace {

// A removal or a read that the file system refuses for a moment is tried again this often,
// the pause doubling from the first: some 0.25 s in all.
constexpr int removal_tries = 8;
constexpr std::chrono::milliseconds first_removal_pause{2};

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

// The first bytes of the file at `path`, read from the server on a shared file system, the
// file closed again at once; nothing when it cannot be opened.
std::optional<std::string> read_line(const std::string& path, bool shared) {
  int fd = ::open(path.c_str(), lock_file_reading_flags(shared));
  if (fd < 0 && errno == EINVAL) fd = ::open(path.c_str(), lock_file_reading_flags(false));
  if (fd < 0) return std::nullopt;
  alignas(direct_block) static char text[direct_block];
  ssize_t got = retry_after_signal([&] { return ::read(fd, text, sizeof text); });
  ::close(fd);
  return got > 0 ? std::string(text, static_cast<size_t>(got)) : std::string();
}

// The line of the file at `path`, asked again while the server will not open it for a
// moment (SMB, while another client reads it); nothing when it is gone or stays unreadable.
std::optional<std::string> read_back(const std::string& path, bool shared) {
  auto pause = first_removal_pause;
  for (int tries = 1;; ++tries) {
    std::optional<std::string> said = read_line(path, shared);
    if (said || errno == ENOENT || errno == ENOTDIR || tries == removal_tries) return said;
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
}

// A name beside `path` that no other run, of this machine or another, makes.
std::string unique_name_beside(const std::string& path) {
  static std::minstd_rand random(static_cast<unsigned>(getpid()) ^
                                 static_cast<unsigned>(
                                     std::chrono::steady_clock::now().time_since_epoch().count()));
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%d.%08x", static_cast<int>(getpid()),
                static_cast<unsigned>(random()));
  return path + suffix;
}

// A file system that makes no hard links answers so.
bool no_hard_links(int error) {
  return error == EPERM || error == EACCES || error == ENOSYS || error == EOPNOTSUPP ||
         error == EMLINK || error == EXDEV;
}

// Where no hard link can be made: the lock file created exclusively under its own name, as
// mail delivery agents make theirs, and its line written in.
Made create_in_place(const std::string& path, const std::string& owner, HeldLockFile& held,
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
  ssize_t put = retry_after_signal([&] { return ::write(fd, owner.data(), owner.size()); });
  bool named = put == static_cast<ssize_t>(owner.size()) && fstat(fd, &held.made) == 0;
  error = put < 0 ? errno : ENOSPC;
  ::close(fd);
  if (!named) unlink(path.c_str());
  return named ? Made::taken : Made::failed;
}

// Links the whole file `unique` in at `path`: taken, held by another, or failed.
Made link_into_place(const std::string& unique, const std::string& path, const std::string& owner,
                     bool shared, int& error) {
  if (link(unique.c_str(), path.c_str()) == 0) return Made::taken;
  error = errno;
  struct stat there;
  if (error == EEXIST) return Made::held;
  // sshfs answers a name that stands with EPERM, as it answers a server without links.
  if (no_hard_links(error)) return lstat(path.c_str(), &there) == 0 ? Made::held : Made::failed;
  // The link may have been made while its answer was lost (NFS over a flaky line).
  return read_line(path, shared) == owner ? Made::taken : Made::failed;
}

bool remove_with_retries(const std::string& path);

std::string breaking_guard_of(const std::string& path) {
  return path + std::string(log_lock::breaking_guard_suffix);
}

}  // namespace

std::string lock_file_of(const std::string& path) {
  std::string log = path;
  struct stat status;
  if (lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
    if (char* real = realpath(path.c_str(), nullptr)) {
      log = real;
      std::free(real);
    }
  }
  size_t slash = log.rfind('/');
  size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  return log.substr(0, name_at) + lower_ascii(std::string_view(log).substr(name_at)) + ".lck";
}

Made make_lock_file(const std::string& path, const std::string& owner, bool shared,
                    HeldLockFile& held, int& error) {
  held = HeldLockFile{path, owner, {}, shared};
  std::string unique = unique_name_beside(path);
  int fd = create_exclusively(unique.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = errno;
    return Made::failed;  // the directory takes no new file: no lock file can be made
  }
  ssize_t put = retry_after_signal([&] { return ::write(fd, owner.data(), owner.size()); });
  Made made = Made::failed;
  if (put != static_cast<ssize_t>(owner.size())) {
    error = put < 0 ? errno : ENOSPC;
  } else {
    made = link_into_place(unique, path, owner, shared, error);
  }
  if (made == Made::taken) {
    // Its status once the unique name is gone: the removal changed it.
    bool removed = unlink(unique.c_str()) == 0;
    if (fstat(fd, &held.made) != 0) held.made = {};
    ::close(fd);
    if (!removed) remove_with_retries(unique);
    return made;
  }
  // Closed before it is removed: a file server may keep an open file (SMB).
  ::close(fd);
  remove_with_retries(unique);
  if (made != Made::failed || !no_hard_links(error)) return made;
  made = create_in_place(path, owner, held, error);
  // A client that creates by truncating (smbnetfs) lets two runs make it at once: the one
  // whose line does not read back waits as for another's.
  // One that cannot be read back is taken as made: the check before the write tells.
  std::optional<std::string> said;
  if (made == Made::taken) said = read_back(path, shared);
  return said && *said != owner ? Made::held : made;
}

std::optional<SeenLockFile> look_at_lock_file(const std::string& path, bool shared) {
  SeenLockFile seen;
  if (lstat(path.c_str(), &seen.file) != 0) return std::nullopt;
  if (S_ISREG(seen.file.st_mode)) {
    seen.said = read_line(path, shared).value_or("");
    seen.verdict = judge_owner(seen.said);
  }
  seen.age = local_now() - seen.file.st_mtim.tv_sec;
  return seen;
}

namespace {

// Whether the lock file at `path` is still the one that `seen` showed. Its owner's line
// tells it apart from a later one: a network file system may give the later one the same
// inode number and, to the second, the same times.
bool still_the_one(const std::string& path, const SeenLockFile& seen, bool shared) {
  struct stat again;
  if (retry_after_signal([&] { return lstat(path.c_str(), &again); }) != 0) return false;
  if (!S_ISREG(again.st_mode)) return same_file(again, seen.file);  // a link, a directory
  return read_line(path, shared) == seen.said && (!seen.said.empty() || same_file(again, seen.file));
}

// Removes the file at `path`, again after a pause while the file system refuses for a
// moment; false when it stays.
bool remove_with_retries(const std::string& path) {
  auto pause = first_removal_pause;
  for (int tries = 1;; ++tries) {
    if (retry_after_signal([&] { return unlink(path.c_str()); }) == 0 || errno == ENOENT)
      return true;
    bool for_a_moment = errno == EBUSY || errno == ETXTBSY || errno == EIO || errno == EAGAIN ||
                        errno == ESTALE || errno == ETIMEDOUT;
    if (!for_a_moment || tries == removal_tries) return false;
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
}

}  // namespace

std::optional<time_t> breaking_guard_age(const std::string& path) {
  struct stat guard;
  if (lstat(breaking_guard_of(path).c_str(), &guard) != 0) return std::nullopt;
  return local_now() - guard.st_mtim.tv_sec;
}

bool break_lock_file(const std::string& path, const SeenLockFile& seen, time_t seen_for,
                     bool shared) {
  std::string guard = breaking_guard_of(path);
  int fd = ::open(guard.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Another waiter breaks it, or died doing so.
    std::optional<time_t> age = errno == EEXIST ? breaking_guard_age(path) : std::nullopt;
    if (age && *age > stale_lock_file_seconds) unlink(guard.c_str());
    return false;
  }
  // Its age by the server's clock: the guard's stamp less the lock file's. A stamp ahead
  // of the server's clock counts from when this run first saw it.
  struct stat made;
  bool old_enough = seen.verdict.kind == Verdict::Kind::dead;
  if (!old_enough && fstat(fd, &made) == 0) {
    time_t age = made.st_mtim.tv_sec - seen.file.st_mtim.tv_sec;
    old_enough = (age >= 0 ? age : seen_for) >= seen.verdict.least_age;
  }
  bool broken = old_enough && still_the_one(path, seen, shared) && remove_with_retries(path);
  ::close(fd);
  // Tried again too: a guard left behind would keep every run from breaking for a minute,
  // and SMB refuses to delete it while another waiter's open of it lasts.
  remove_with_retries(guard);
  return broken;
}

bool still_ours(const HeldLockFile& held) {
  struct stat status;
  if (!held.shared) {
    return retry_after_signal([&] { return lstat(held.path.c_str(), &status); }) == 0 &&
           same_file(status, held.made);
  }
  // Asked of the server: a name this machine still caches may be gone there.
  return read_back(held.path, true) == held.owner;
}

bool remove_lock_file(const HeldLockFile& held) {
  return !still_ours(held) || remove_with_retries(held.path);
}

}  // namespace dos::posix
