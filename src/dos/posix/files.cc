// Files and devices: DOS names opened as host files, and what the descriptors of those
// files do for DOS's reads, writes, seeks and locks, errno turned into DOS answers.
#include "files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include "calls.h"
#include "errors.h"
#include "host.h"
#include "lookup.h"
#include "signals.h"

namespace dos::posix {

namespace {

using Clock = std::chrono::steady_clock;

// Small reads of a disk file (a record, a 30-byte line buffer, the log's last 128 bytes)
// are served from one read of this many bytes.
constexpr size_t read_ahead = 512;

// Opens a character device without waiting for a carrier or a printer, then blocks as usual.
int open_character(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

Opened opened(std::unique_ptr<File> file, bool read_only = false) {
  Opened opened;
  opened.file = std::move(file);
  opened.read_only = read_only;
  return opened;
}

// A call on what is not a regular file (a FIFO, a terminal, a serial line), which may never
// be ready: made when `fd` is ready for `events`, it waits at most `bound`, then fails with
// ETIMEDOUT. With `at_once` it is made first without a look, so that what a non-blocking
// handle has to say shows without a wait (the end of a FIFO that has, or had, no writer).
template <class Call>
ssize_t when_ready_within(int fd, short events, bool at_once, std::chrono::milliseconds bound,
                          Call call) {
  auto deadline = Clock::now() + bound;
  bool ready = at_once;
  for (;;) {
    if (ready) {
      ssize_t done = call();
      if (done >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return done;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    pollfd look{fd, events, 0};
    int seen = ::poll(&look, 1, static_cast<int>(left.count()));
    if (seen < 0 && errno != EINTR) return -1;
    ready = seen > 0;
  }
}

// On a shared file system a write's failure may show only when it reaches the server: it is
// made to reach it now, while the file is still locked, so that a failure is answered as
// the write's own (fewer bytes written for a full disk or quota, a write fault for EIO).
std::optional<Fault> flush_if_shared(int fd, const std::optional<LogLock>& lock,
                                     bool& short_of_room) {
  if (!lock || !lock->guarded() || !lock->shared()) return std::nullopt;
  if (retry_after_signal([&] { return fdatasync(fd); }) == 0) return std::nullopt;
  if (is_short_write(errno)) {
    short_of_room = true;
    return std::nullopt;
  }
  if (errno == EIO) return write_fault(errno, false);
  return std::nullopt;  // EINVAL: a file system that cannot flush
}

}  // namespace

int access_flags(uint8_t access) {
  switch (access) {
    case open_write: return O_WRONLY;
    case open_read_write: return O_RDWR;
    default: return O_RDONLY;
  }
}

bool writes(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

std::string device_path(Device device, const std::string& lpt1) {
  Port port = port_of(device);
  switch (port.kind) {
    case Port::Kind::console: return "/dev/tty";
    case Port::Kind::null: return "/dev/null";
    case Port::Kind::printer:
      return port.number == 1 ? lpt1 : "/dev/lp" + std::to_string(port.number - 1);
    case Port::Kind::serial: return "/dev/ttyS" + std::to_string(port.number - 1);
    case Port::Kind::clock: break;
  }
  return {};
}

// ---- Opening.

// A failed open or create, as the sysop would look for it: the path, and why it failed.
void PosixHost::note_failure(std::string_view call, const Target& target, int error) {
  std::string path = target.last.empty() ? target.directory
                                         : join_path(target.directory, lower_ascii(target.last));
  note_cause(call, path, error);
}

Result<Opened> PosixHost::open_file(const DosName& name, const OpenRequest& request) {
  Target target = lookup_.resolve(name, false, request.if_missing);
  if (target.fault) {
    note_failure("open", target, ENOENT);  // a directory on the way is not there
    return *target.fault;
  }
  int flags = access_flags(request.access);
  Result<Opened> file = open_disk(target, flags, request.keeps_writers_out);
  bool missing = file.fault && (file.fault->code == error_file_not_found ||
                                file.fault->code == error_path_not_found);
  if (target.tentative && missing && !file.fault->critical) {
    target = lookup_.resolve(name, true, request.if_missing);
    if (target.fault) return *target.fault;
    file = open_disk(target, flags, request.keeps_writers_out);
  }
  return file;
}

Result<Opened> PosixHost::create_file(const DosName& name) {
  // A new file's directory must be right.
  Target target = lookup_.resolve(name, true, IfMissing::create);
  if (target.fault) {
    note_failure("create", target, ENOENT);
    return *target.fault;
  }
  Result<Opened> existing = open_disk(target, O_RDWR, false);
  if (!existing.fault || existing.fault->code != error_file_not_found) return existing;
  // A new file takes the 8.3 name in lower case. O_EXCL: when another node created it in
  // the meantime, open that one and leave its bytes alone.
  target.last = lower_ascii(target.last);
  std::string path = join_path(target.directory, target.last);
  int fd = create_exclusively(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) return open_disk(target, O_RDWR, false);
  if (fd < 0) {
    note_cause("create", path, errno);
    return open_fault(errno, true);
  }
  auto file = std::make_unique<File>(*this, fd);
  file->disk = true;
  file->path = path;
  return opened(std::move(file));
}

std::optional<Fault> PosixHost::directory_fault(const DosName& name) {
  return lookup_.directory_fault(name);
}

Result<Opened> PosixHost::open_device(Device device, uint8_t access) {
  int flags = access_flags(access);
  if (is_printer(device) && writes(flags)) flags |= O_APPEND;  // a printer file only grows
  int fd = open_character(device_path(device, options_.lpt1), flags);
  if (fd < 0) return device_fault(errno);
  auto file = std::make_unique<File>(*this, fd);
  file->device = true;
  return opened(std::move(file));
}

std::unique_ptr<HostFile> PosixHost::standard_file(Handle handle) {
  auto file = std::make_unique<File>(*this, static_cast<int>(handle));
  file->owned = false;
  file->standard = true;
  return file;
}

Result<OpenEntry> open_without_waiting(const Target& target, int flags, bool writing) {
  OpenEntry entry;
  entry.fd = open_entry(target, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, entry.path);
  if (entry.fd < 0) return disk_open_fault(errno, writing);
  if (fstat(entry.fd, &entry.status) != 0) {
    Fault fault = open_fault(errno, writing);
    ::close(entry.fd);
    return fault;
  }
  return entry;
}

// Opens a disk file (or what stands under its name). One opened for writing in
// compatibility mode notes what its lock needs: its host path and the file it is.
Result<Opened> PosixHost::open_disk(const Target& target, int flags, bool keeps_writers_out) {
  Result<OpenEntry> entry = open_without_waiting(target, flags, writes(flags));
  if (entry.fault) {
    note_failure("open", target, errno);
    return *entry.fault;
  }
  auto& [fd, path, status] = entry.value;
  if (S_ISDIR(status.st_mode)) {
    ::close(fd);
    return Fault::error(error_access_denied);
  }
  if (!S_ISREG(status.st_mode)) return open_other(fd, status, path, flags);
  auto file = std::make_unique<File>(*this, fd);
  file->disk = true;
  file->path = path;
  if (keeps_writers_out) {
    file->lock.emplace();
    file->lock->path = path;
    file->lock->flags = flags & O_ACCMODE;
    file->lock->device_number = status.st_dev;
    file->lock->inode = status.st_ino;
  }
  return opened(std::move(file), is_read_only(status));
}

// What stands under a disk name and is not a regular file. A FIFO stays non-blocking, so
// that a read that would wait for its writer can be bounded; one opened to read and write
// is opened again to write alone, which a FIFO without a reader refuses (not ready): the
// bytes would go to the file's own read end, and be lost. Anything else (a device, a
// terminal) blocks as usual.
Result<Opened> PosixHost::open_other(int fd, const struct stat& status, const std::string& path,
                                     int flags) {
  if (!S_ISFIFO(status.st_mode)) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return opened(std::make_unique<File>(*this, fd));
  }
  if ((flags & O_ACCMODE) == O_RDWR) {
    ::close(fd);
    fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return disk_open_fault(errno, true);
    // The name is looked up anew: it must still be the same FIFO.
    struct stat reopened;
    if (fstat(fd, &reopened) != 0 || reopened.st_dev != status.st_dev ||
        reopened.st_ino != status.st_ino) {
      ::close(fd);
      return device_fault(ENXIO);
    }
  }
  auto file = std::make_unique<File>(*this, fd);
  file->nonblocking = true;
  return opened(std::move(file));
}

// ---- The file of a handle.

File::~File() {
  if (closed_) return;
  release_raw();
  if (lock) host_.guard().let_lock_file_go(*lock);
  if (owned) ::close(fd_);
  if (lock) host_.guard().unlock(*lock);
}

bool File::is_character() {
  struct stat status;
  return device || (fstat(fd_, &status) == 0 && S_ISCHR(status.st_mode));
}

std::optional<Fault> File::close() {
  closed_ = true;
  release_raw();
  bool locked = lock && lock->guarded();
  if (lock) host_.guard().let_lock_file_go(*lock);
  int closed = ::close(fd_);
  int error = errno;
  if (lock) host_.guard().unlock(*lock);
  // EINTR: the descriptor is closed all the same. A locked file's write went in whole
  // (and, on a shared file system, was flushed while it was locked), or failed and was
  // answered then: what its close says afterwards changes nothing.
  if (closed != 0 && error != EINTR && !locked) return close_fault(error);
  return std::nullopt;
}

// Serves a small read from the bytes read ahead, reading them first where they do not
// cover the position; nothing when that read fails, so that the caller's read reports it.
std::optional<uint16_t> File::serve_ahead(std::span<uint8_t> into) {
  uint64_t end = ahead_.at + ahead_.bytes.size();
  bool covered =
      position_ >= ahead_.at && (position_ < end || (position_ == end && ahead_.to_end));
  if (!covered) {
    ahead_.bytes.resize(read_ahead);
    ssize_t got = retry_after_signal([&] {
      return ::pread(fd_, ahead_.bytes.data(), read_ahead, static_cast<off_t>(position_));
    });
    if (got < 0) {
      ahead_.bytes.clear();
      return std::nullopt;
    }
    ahead_.bytes.resize(static_cast<size_t>(got));
    ahead_.at = position_;
    ahead_.to_end = static_cast<size_t>(got) < read_ahead;
    end = ahead_.at + ahead_.bytes.size();
  }
  size_t count = static_cast<size_t>(std::min<uint64_t>(into.size(), end - position_));
  std::copy_n(ahead_.bytes.begin() + static_cast<ptrdiff_t>(position_ - ahead_.at), count,
              into.begin());
  position_ += count;
  return static_cast<uint16_t>(count);
}

Result<uint16_t> File::read(std::span<uint8_t> into) {
  if (disk && into.size() < read_ahead) {
    if (auto served = serve_ahead(into)) return *served;
  }
  ssize_t got;
  if (disk) {
    auto at = static_cast<off_t>(position_);
    got = retry_after_signal([&] { return ::pread(fd_, into.data(), into.size(), at); });
  } else {
    got = when_ready_within(fd_, POLLIN, nonblocking, host_.bound(),
                            [&] { return ::read(fd_, into.data(), into.size()); });
  }
  if (got < 0) return read_fault(errno, is_character());
  if (disk) position_ += static_cast<uint64_t>(got);
  return static_cast<uint16_t>(got);
}

std::optional<Fault> File::before_write() {
  if (lock) {
    if (auto lost = host_.guard().note_write(*lock)) return lost;
    lock->size_at_lock.reset();
  }
  if (!disk) ignore_pipe_signal();
  ahead_.drop();  // what was read ahead may be written over
  return std::nullopt;
}

Result<uint16_t> File::write(std::span<const uint8_t> bytes) {
  bool at_end = disk && lock && lock->state == LogLock::State::locked && end_.seen &&
                position_ == *end_.seen;
  if (auto fault = before_write()) return *fault;
  if (at_end && fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_APPEND) == 0) end_.appending = true;
  size_t done = 0;
  while (done < bytes.size()) {
    std::span<const uint8_t> rest = bytes.subspan(done);
    ssize_t put;
    if (disk && end_.appending) {
      put = retry_after_signal([&] { return ::write(fd_, rest.data(), rest.size()); });
    } else if (disk) {
      auto at = static_cast<off_t>(position_);
      put = retry_after_signal([&] { return ::pwrite(fd_, rest.data(), rest.size(), at); });
    } else if (nonblocking) {
      put = when_ready_within(fd_, POLLOUT, true, host_.bound(),
                              [&] { return ::write(fd_, rest.data(), rest.size()); });
    } else {
      put = retry_after_signal([&] { return ::write(fd_, rest.data(), rest.size()); }, fd_,
                               POLLOUT);
    }
    if (put == 0) break;
    if (put > 0) {
      done += static_cast<size_t>(put);
      if (disk && end_.appending) {
        auto end = static_cast<uint64_t>(lseek(fd_, 0, SEEK_CUR));
        if (done == static_cast<size_t>(put))
          end_.moved_by = static_cast<int64_t>(end - static_cast<uint64_t>(put)) -
                          static_cast<int64_t>(position_);
        position_ = end;
      } else if (disk) {
        position_ += static_cast<uint64_t>(put);
      }
      continue;
    }
    host_.note_cause("write", path, errno);
    if (is_short_write(errno)) break;
    return write_fault(errno, is_character());
  }
  bool short_of_room = false;
  if (auto fault = flush_if_shared(fd_, lock, short_of_room)) return *fault;
  if (short_of_room) return static_cast<uint16_t>(0);  // none of it is sure to be there
  return static_cast<uint16_t>(done);
}

void File::stop_appending() {
  if (!end_.appending) return;
  end_.appending = false;
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_APPEND);
}

std::optional<Fault> File::cut() {
  if (auto fault = before_write()) return fault;
  stop_appending();
  if (retry_after_signal([&] { return ftruncate(fd_, static_cast<off_t>(position_)); }) != 0) {
    host_.note_cause("truncate", path, errno);
    return write_fault(errno, is_character());
  }
  return std::nullopt;
}

Result<uint64_t> File::move_to(uint64_t base, int64_t offset) {
  if (offset < -static_cast<int64_t>(base)) return Fault::error(error_seek);
  position_ = static_cast<uint64_t>(static_cast<int64_t>(base) + offset);
  return position_;
}

Result<uint64_t> File::seek(int64_t offset, Origin origin) {
  // A disk file's position is kept here, so only its end needs asking.
  stop_appending();
  if (disk && origin == Origin::start && end_.moved_by != 0 && end_.seen &&
      offset >= static_cast<int64_t>(*end_.seen))
    offset = std::max<int64_t>(offset + end_.moved_by, 0);
  if (disk && origin != Origin::end) return move_to(origin == Origin::start ? 0 : position_, offset);
  // The end of a file just locked is the size its lock found; on a shared file system the
  // size as its server has it, not as this machine cached it.
  if (disk && lock && lock->size_at_lock && !lock->shared()) {
    uint64_t size = *lock->size_at_lock;
    lock->size_at_lock.reset();
    end_.seen = size;
    return move_to(size, offset);
  }
  if (disk && lock && lock->guarded() && lock->shared()) {
    uint64_t size = 0;
    if (int error = fresh_size(fd_, size); error != 0) return seek_fault(error);
    return move_to(size, offset);
  }
  int whence = origin == Origin::start ? SEEK_SET : origin == Origin::current ? SEEK_CUR : SEEK_END;
  off_t position = lseek(fd_, static_cast<off_t>(offset), whence);
  if (position < 0) {
    if (errno == ESPIPE) return uint64_t{0};  // a device or pipe has no position
    return seek_fault(errno);
  }
  if (disk) position_ = static_cast<uint64_t>(position);
  return static_cast<uint64_t>(position);
}

std::optional<Fault> File::acquire_lock_until(Clock::time_point deadline) {
  if (!lock || lock->guarded()) return std::nullopt;
  std::optional<Fault> fault = host_.guard().acquire(*lock, fd_, deadline);
  from_the_start_if_renewed();
  if (!fault) ahead_.drop();  // what was read before the lock may have changed since
  return fault;
}

bool File::names_same_file() { return !lock || host_.guard().names_same_file(*lock); }

std::optional<Fault> File::adopt_file_named_now(Clock::time_point deadline) {
  if (!lock) return std::nullopt;
  std::optional<Fault> fault = host_.guard().adopt_file_named_now(*lock, fd_, deadline);
  from_the_start_if_renewed();
  return fault;
}

void File::from_the_start_if_renewed() {
  if (!lock->renewed) return;
  lock->renewed = false;
  position_ = 0;
  ahead_.drop();
}

Result<DeviceFacts> File::device_facts() {
  DeviceFacts facts;
  struct stat status {};
  if (!disk && fstat(fd_, &status) != 0) return Fault::error(error_invalid_handle);
  Terminals& terminals = host_.terminals();
  if (device || S_ISCHR(status.st_mode)) {
    facts.character = true;
    facts.null = S_ISCHR(status.st_mode) && status.st_rdev == null_device();
    if (facts.null && standard) terminals.not_a_terminal(fd_);  // a door's input: no need to ask
    facts.console = facts.null ? false
                    : standard ? terminals.standard_mode(fd_).has_value()
                               : isatty(fd_) != 0;
    return facts;
  }
  if (standard) terminals.not_a_terminal(fd_);
  return facts;
}

bool File::set_raw(bool raw) {
  if (!isatty(fd_)) return true;
  if (!raw) {
    release_raw();
  } else if (!terminal_) {
    terminal_ = host_.terminals().hold_raw(fd_);
    if (!terminal_) return false;
  }
  return true;
}

void File::release_raw() {
  if (!terminal_) return;
  host_.terminals().let_go(*terminal_, fd_);
  terminal_.reset();
}

void File::flush() {
  struct stat status;
  if (fstat(fd_, &status) == 0 && S_ISREG(status.st_mode)) fsync(fd_);
}

}  // namespace dos::posix
