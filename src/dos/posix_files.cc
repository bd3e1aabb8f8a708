// Files and devices: DOS names resolved to host paths, handles, and errno turned into DOS
// error codes, extended errors and critical errors.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "dos/posix_state.h"

namespace dos {



namespace {




// What a full DOS name comes to on the host: the host directory that holds its last
// component, and that component; or a directory reached whole (the working directory, one
// of its ancestors, a drive's root).
struct Target {
  char drive = 0;
  std::string directory;
  std::string last;                // upper case; empty for a directory reached whole
  std::optional<Device> device;    // a DOS device name
  std::optional<Fault> fault;      // the name cannot be resolved
  // A directory on the way was taken in its lower-case spelling without a look of its own:
  // the open of what lies in it tells whether it is there.
  bool tentative = false;
  // The last component names only an entry whose whole name it is, in any case: a file
  // that the caller creates when it is missing.
  bool whole_name = false;
};

// The spellings of a component that are tried by name before its directory is read: the
// upper-case one, then the lower-case one when it differs.
struct Spellings {
  explicit Spellings(const std::string& component)
      : upper(component), lower(lower_ascii(component)) {}
  std::string upper;
  std::string lower;
  template <class Try>
  int each(Try&& attempt) const {  // stops at the first that does not answer ENOENT
    int error = attempt(upper);
    if (error == ENOENT && lower != upper) error = attempt(lower);
    return error;
  }
};

// The host name of the entry that a component of a directory path names: its upper-case
// spelling, else its lower-case one, else the first other entry in byte order that answers
// to it. error as for posix::scan_directory.
posix::Entry find_on_the_way(const std::string& directory, const std::string& component) {
  posix::Entry found;
  int error = Spellings(component).each([&](const std::string& spelling) {
    struct stat status;
    if (stat(posix::join_path(directory, spelling).c_str(), &status) != 0) return errno;
    found.name = spelling;
    return 0;
  });
  if (error == ENOENT) return posix::scan_directory(directory, component);
  found.error = error;
  return found;
}

// Where the lookup of a name's components begins, and the first component left to look
// up. The working directory and its ancestors are taken as they are, never looked up
// again: a lookup could land on a sibling with the same DOS name. Nothing for a relative
// name on a drive that has no current directory.
struct Start {
  std::string directory;
  size_t next = 0;
};
std::optional<Start> start_of(const HostServices::State::Here& here, const std::string& root,
                              char drive, bool absolute,
                              const std::vector<std::string_view>& parts) {
  const std::string working = ".";
  if (drive != here.drive) return Start{root, 0};
  if (!absolute) return here.inside ? std::optional(Start{working, 0}) : std::nullopt;
  const std::vector<std::string>& below = here.dos_components;
  size_t common = 0;
  while (common < below.size() && common < parts.size() &&
         equal_ignoring_case(below[common], parts[common]))
    ++common;
  if (!below.empty() && common == below.size()) return Start{working, common};
  Start start{root, common};
  for (size_t i = 0; i < common; ++i)
    start.directory = posix::join_path(start.directory, here.host_components[i]);
  return start;
}

// How the walk through the directories on the way ended.
enum class Walk { done, failed, again_carefully };

// Walks from `target.directory` through the components before the last. Unless `careful`,
// a directory whose upper-case spelling is missing is taken in its lower-case one without
// a look, and the target is marked tentative.
Walk walk_on_the_way(Target& target, const std::vector<std::string_view>& parts, size_t next,
                     bool careful) {
  std::string& directory = target.directory;
  for (; next + 1 < parts.size(); ++next) {
    std::string component(parts[next]);
    if (careful) {
      posix::Entry entry = find_on_the_way(directory, component);
      if (entry.error != 0) {
        target.fault = entry.error == ENOENT ? Fault::error(error_path_not_found)
                                             : lookup_fault(entry.error);
        return Walk::failed;
      }
      directory = posix::join_path(directory, entry.name);
      continue;
    }
    struct stat status;
    if (stat(posix::join_path(directory, component).c_str(), &status) == 0) {
      directory = posix::join_path(directory, component);
    } else if (errno == ENOENT) {
      target.tentative = true;
      directory = posix::join_path(directory, lower_ascii(component));
    } else if (target.tentative) {
      return Walk::again_carefully;
    } else {
      target.fault = lookup_fault(errno);
      return Walk::failed;
    }
  }
  return Walk::done;
}

// Resolves a full name. A directory on the way whose upper-case spelling is missing is
// taken in its lower-case one at once, unless `careful`: the open that follows tells
// whether it is there, and only when that open fails is the name resolved again, carefully.
Target resolve(HostServices::State& state, const std::string& full_name, bool careful) {
  Target target;
  auto fail = [&](Fault fault) {
    target.fault = fault;
    return target;
  };
  std::string_view text(full_name);
  text = text.substr(0, text.find('\0'));  // DOS names end at the first NUL

  const HostServices::State::Here& here = state.here();
  char drive = here.drive;
  if (text.size() >= 2 && text[1] == ':') {
    drive = upper_ascii(text[0]);
    text.remove_prefix(2);
  }
  const std::string* root = state.drives().directory(drive);
  if (root == nullptr) return fail(Fault::error(error_invalid_drive));
  target.drive = drive;

  bool absolute = !text.empty() && is_separator(text.front());
  if (absolute) text.remove_prefix(1);
  std::string upper = upper_ascii(text);
  std::vector<std::string_view> parts = split(upper, "\\/");
  for (std::string_view part : parts) {
    if (part.empty()) return fail(Fault::error(error_path_not_found));
  }

  std::optional<Start> start = start_of(here, *root, drive, absolute, parts);
  if (!start) return fail(Fault::error(error_path_not_found));
  target.directory = start->directory;
  if (start->next == parts.size()) return target;  // the working directory or an ancestor

  switch (walk_on_the_way(target, parts, start->next, careful)) {
    case Walk::done: break;
    case Walk::failed: return target;
    case Walk::again_carefully: return resolve(state, full_name, true);
  }
  target.last = std::string(parts.back());

  // A device name stands in every directory, but the directory must be there.
  target.device = device_named(target.last);
  if (target.device) {
    struct stat status;
    if (stat(target.directory.c_str(), &status) != 0) {
      return target.tentative ? resolve(state, full_name, true) : fail(lookup_fault(errno));
    }
    if (!S_ISDIR(status.st_mode)) return fail(Fault::error(error_path_not_found));
  }
  return target;
}

// Resolves the name of an open, or of a create (IfMissing::create): the file that the
// caller creates when it is missing is found by its whole name alone.
Target resolve_for(HostServices::State& state, const std::string& full_name, bool careful,
                   IfMissing if_missing) {
  Target target = resolve(state, full_name, careful);
  target.whole_name = if_missing == IfMissing::create;
  return target;
}

// Opens the entry that a target's last component names, by the spellings and then by
// reading the directory; the descriptor, or -1 with errno set (ENOENT when nothing
// answers). `name` receives the host path opened.
int open_entry(const Target& target, int flags, std::string& name) {
  if (target.last.empty()) {
    name = target.directory;
    return ::open(name.c_str(), flags);
  }
  int fd = -1;
  Spellings spellings(target.last);
  int error = spellings.each([&](const std::string& spelling) {
    name = posix::join_path(target.directory, spelling);
    // The upper-case spelling is seldom there: a look costs less than an open that fails.
    struct stat status;
    if (spelling != spellings.lower && stat(name.c_str(), &status) != 0) return errno;
    fd = ::open(name.c_str(), flags);
    return fd >= 0 ? 0 : errno;
  });
  if (error == ENOENT) {
    posix::Entry entry = posix::scan_directory(
        target.directory, target.last,
        target.whole_name ? posix::Match::whole_name : posix::Match::name_or_short_form);
    if (entry.error != 0) {
      errno = entry.error;
      return -1;
    }
    name = posix::join_path(target.directory, entry.name);
    fd = ::open(name.c_str(), flags);
    error = fd >= 0 ? 0 : errno;
  }
  errno = error;
  return fd;
}

int access_flags(uint8_t access) {
  switch (access) {
    case open_write: return O_WRONLY;
    case open_read_write: return O_RDWR;
    default: return O_RDONLY;
  }
}

bool writes(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

std::string device_path(Device device, const std::string& lpt1) {
  switch (device) {
    case Device::con: return "/dev/tty";
    case Device::nul: return "/dev/null";
    case Device::prn:
    case Device::lpt1: return lpt1;
    case Device::lpt2: return "/dev/lp1";
    case Device::lpt3: return "/dev/lp2";
    case Device::aux:
    case Device::com1: return "/dev/ttyS0";
    case Device::com2: return "/dev/ttyS1";
    case Device::com3: return "/dev/ttyS2";
    case Device::com4: return "/dev/ttyS3";
    case Device::clock: break;
  }
  return {};
}

// Opens a character device without waiting for a carrier or a printer, then blocks as usual.
int open_character(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

Answer<Handle> open_device(HostServices::State& state, Device device, int flags) {
  if (device == Device::clock) return state.fail<Handle>(Fault::error(error_access_denied));
  if (is_printer(device) && writes(flags)) flags |= O_APPEND;  // a printer file only grows
  int fd = open_character(device_path(device, state.options.lpt1), flags);
  if (fd < 0) return state.fail<Handle>(device_fault(errno));
  OpenFile channel;
  channel.fd = fd;
  channel.device = device;
  return state.add(channel);
}

// Makes a channel of what stands under a disk name and is not a regular file. A FIFO stays
// non-blocking, so that a read that would wait for its writer can be bounded; one opened to
// read and write is opened again to write alone, which a FIFO without a reader refuses
// (not ready): the bytes would go to the channel's own read end, and be lost. Anything
// else (a device, a terminal) blocks as usual.
Answer<Handle> add_other_file(HostServices::State& state, OpenFile channel,
                              const struct stat& status, const std::string& path, int flags) {
  if (!S_ISFIFO(status.st_mode)) {
    fcntl(channel.fd, F_SETFL, fcntl(channel.fd, F_GETFL) & ~O_NONBLOCK);
    return state.add(std::move(channel));
  }
  channel.nonblocking = true;
  if ((flags & O_ACCMODE) != O_RDWR) return state.add(std::move(channel));
  ::close(channel.fd);
  channel.fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (channel.fd < 0) return state.fail<Handle>(disk_open_fault(errno, true));
  // The name is looked up anew: it must still be the same FIFO.
  struct stat reopened;
  if (fstat(channel.fd, &reopened) != 0 || reopened.st_dev != status.st_dev ||
      reopened.st_ino != status.st_ino) {
    ::close(channel.fd);
    return state.fail<Handle>(device_fault(ENXIO));
  }
  return state.add(std::move(channel));
}

// Opens a disk file (or what stands under its name) and makes it a channel. One opened for
// writing in compatibility mode notes what its lock needs: its host path and the file it is.
Answer<Handle> open_disk(HostServices::State& state, const Target& target, int flags,
                         bool keeps_writers_out) {
  bool writing = writes(flags);
  // Opened without waiting, so that a FIFO or a serial line cannot hold the open; what
  // it is shows afterwards.
  std::string path;
  int fd = open_entry(target, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, path);
  if (fd < 0) return state.fail<Handle>(disk_open_fault(errno, writing));
  auto refuse = [&](Fault fault) {
    ::close(fd);
    return state.fail<Handle>(fault);
  };
  struct stat status;
  if (fstat(fd, &status) != 0) return refuse(open_fault(errno, writing));
  if (S_ISDIR(status.st_mode)) return refuse(Fault::error(error_access_denied));
  OpenFile channel;
  channel.fd = fd;
  channel.drive = target.drive;
  channel.disk_file = S_ISREG(status.st_mode);
  if (!channel.disk_file) return add_other_file(state, std::move(channel), status, path, flags);
  // No write bit for anyone is DOS's read-only attribute: it binds root too.
  if (writing && (status.st_mode & 0222) == 0) return refuse(Fault::error(error_access_denied));
  if (keeps_writers_out) {
    channel.keeps_writers_out = true;
    channel.path = path;
    channel.flags = flags & O_ACCMODE;
    channel.device_number = status.st_dev;
    channel.inode = status.st_ino;
  }
  return state.add(std::move(channel));
}

bool is_character(const OpenFile& channel) {
  struct stat status;
  return channel.device || (fstat(channel.fd, &status) == 0 && S_ISCHR(status.st_mode));
}

}  // namespace

OpenFile* HostServices::State::channel(Handle handle) {
  auto found = channels.find(handle);
  if (found != channels.end()) return &found->second;
  // Standard handles are open from the start, as the process inherited them.
  if (handle > 2 || standard_closed[handle]) return nullptr;  // a closed one fails on use
  OpenFile& standard = channels[handle];
  standard.fd = handle;
  standard.owned = false;
  return &standard;
}

Answer<Handle> HostServices::State::add(OpenFile channel) {
  if (channel.fd > 0xFFFF) {
    ::close(channel.fd);
    unlock(channel);
    return fail<Handle>(Fault::error(error_too_many_open_files));
  }
  Handle handle = static_cast<Handle>(channel.fd);
  channels[handle] = channel;
  return {handle};
}

Answer<Handle> HostServices::open(const std::string& full_name, uint8_t open_byte,
                                  IfMissing if_missing) {
  State& state = *state_;
  if (state.last_refusal.refuses(full_name, open_byte)) return state.fail<Handle>(sharing_refusal());
  if (!is_known_open(open_byte)) return state.fail<Handle>(Fault::error(error_invalid_access));
  uint8_t access = access_of(open_byte);
  Target target = resolve_for(state, full_name, false, if_missing);
  if (target.fault) return state.fail<Handle>(*target.fault);
  int flags = access_flags(access);
  if (target.device) return open_device(state, *target.device, flags);
  bool lock = keeps_writers_out(open_byte);
  Answer<Handle> opened = open_disk(state, target, flags, lock);
  bool missing = opened.error == error_file_not_found || opened.error == error_path_not_found;
  if (target.tentative && missing && !opened.critical) {
    target = resolve_for(state, full_name, true, if_missing);
    if (target.fault) return state.fail<Handle>(*target.fault);
    if (target.device) return open_device(state, *target.device, flags);
    opened = open_disk(state, target, flags, lock);
  }
  if (lock && opened.error == error_access_denied &&
      state.extended == extended_sharing_violation)
    state.last_refusal.note(full_name);
  return opened;
}

Answer<Handle> HostServices::create(const std::string& full_name) {
  State& state = *state_;
  // A new file's directory must be right.
  Target target = resolve_for(state, full_name, true, IfMissing::create);
  if (target.fault) return state.fail<Handle>(*target.fault);
  if (target.device) return open_device(state, *target.device, O_RDWR);
  Answer<Handle> existing = open_disk(state, target, O_RDWR, false);
  if (existing.ok() || existing.error != error_file_not_found) return existing;
  if (target.last.find_first_of("*?") != std::string::npos) {
    return state.fail<Handle>(Fault::error(error_path_not_found));
  }
  // A new file takes the 8.3 name in lower case. O_EXCL: when another node created it in
  // the meantime, open that one and leave its bytes alone.
  target.last = lower_ascii(target.last);
  std::string path = posix::join_path(target.directory, target.last);
  int fd = posix::create_exclusively(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) return open_disk(state, target, O_RDWR, false);
  if (fd < 0) return state.fail<Handle>(open_fault(errno, true));
  OpenFile channel;
  channel.fd = fd;
  channel.drive = target.drive;
  channel.disk_file = true;
  return state.add(std::move(channel));
}

Answer<Unit> HostServices::close(Handle handle) {
  State& state = *state_;
  OpenFile* channel = state.channel(handle);
  if (channel == nullptr) return state.fail<Unit>(Fault::error(error_invalid_handle));
  OpenFile closing = std::move(*channel);
  state.channels.erase(handle);
  if (handle <= 2) state.standard_closed[handle] = true;
  state.release_raw(closing);
  bool locked = closing.guarded;
  state.let_lock_file_go(closing);
  int closed = ::close(closing.fd);
  int error = errno;
  state.unlock(closing);
  // EINTR: the descriptor is closed all the same. A locked file's write went in whole
  // (and, on a shared file system, was flushed while it was locked), or failed and was
  // answered then: what its close says afterwards changes nothing.
  if (closed != 0 && error != EINTR && !locked)
    return state.fail<Unit>(close_fault(error));
  return {};
}

namespace {

// Small reads of a disk file (a record, a 30-byte line buffer, the log's last 128 bytes)
// are served from one read of this many bytes.
constexpr size_t read_ahead = 512;

// Serves a small read from the bytes read ahead, reading them first where they do not
// cover the position; nothing when that read fails, so that the caller's read reports it.
std::optional<uint16_t> serve_ahead(OpenFile& channel, std::span<uint8_t> into) {
  uint64_t end = channel.ahead_at + channel.ahead.size();
  bool covered = channel.position >= channel.ahead_at &&
                 (channel.position < end || (channel.position == end && channel.ahead_to_end));
  if (!covered) {
    channel.ahead.resize(read_ahead);
    ssize_t got = posix::retry_after_signal([&] {
      return ::pread(channel.fd, channel.ahead.data(), read_ahead,
                     static_cast<off_t>(channel.position));
    });
    if (got < 0) {
      channel.ahead.clear();
      return std::nullopt;
    }
    channel.ahead.resize(static_cast<size_t>(got));
    channel.ahead_at = channel.position;
    channel.ahead_to_end = static_cast<size_t>(got) < read_ahead;
    end = channel.ahead_at + channel.ahead.size();
  }
  size_t count = static_cast<size_t>(std::min<uint64_t>(into.size(), end - channel.position));
  std::copy_n(channel.ahead.begin() + static_cast<ptrdiff_t>(channel.position - channel.ahead_at),
              count, into.begin());
  channel.position += count;
  return static_cast<uint16_t>(count);
}

// A read of what is not a regular file, which may never send a byte: it waits for one at
// most `bound`, then fails with ETIMEDOUT. A non-blocking handle is read at once, so that
// an end shows without a wait (a FIFO that has, or had, no writer).
ssize_t read_within(const OpenFile& channel, std::span<uint8_t> into,
                    std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + bound;
  bool may_read = channel.nonblocking;
  for (;;) {
    if (may_read) {
      ssize_t got = ::read(channel.fd, into.data(), into.size());
      if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return got;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    pollfd ready{channel.fd, POLLIN, 0};
    int events = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (events < 0 && errno != EINTR) return -1;
    may_read = events > 0;
  }
}

// A write to a non-blocking handle that is not a regular file (a FIFO log whose reader
// takes nothing): it waits for room at most `bound`, then fails with ETIMEDOUT.
ssize_t write_within(const OpenFile& channel, std::span<const uint8_t> bytes,
                     std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + bound;
  for (;;) {
    ssize_t put = ::write(channel.fd, bytes.data(), bytes.size());
    if (put >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return put;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    pollfd ready{channel.fd, POLLOUT, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return -1;
  }
}

}  // namespace

Answer<uint16_t> HostServices::read(Handle handle, std::span<uint8_t> into) {
  State& state = *state_;
  OpenFile* channel = state.channel(handle);
  if (channel == nullptr) return state.fail<uint16_t>(Fault::error(error_invalid_handle));
  size_t wanted = std::min<size_t>(into.size(), 0xFFFF);
  if (channel->disk_file && wanted < read_ahead) {
    if (auto served = serve_ahead(*channel, into.first(wanted))) return {*served};
  }
  ssize_t got;
  if (channel->disk_file) {
    auto at = static_cast<off_t>(channel->position);
    got = posix::retry_after_signal([&] { return ::pread(channel->fd, into.data(), wanted, at); });
  } else {
    got = read_within(*channel, into.first(wanted), state.options.lock_wait);
  }
  if (got < 0) return state.fail<uint16_t>(read_fault(errno, is_character(*channel)));
  if (channel->disk_file) channel->position += static_cast<uint64_t>(got);
  return {static_cast<uint16_t>(got)};
}

Answer<Unit> HostServices::lock_for_writing(Handle handle) {
  State& state = *state_;
  OpenFile* channel = state.channel(handle);
  if (channel == nullptr) return state.fail<Unit>(Fault::error(error_invalid_handle));
  if (auto fault = state.lock(*channel)) return state.fail<Unit>(*fault);
  return {};
}

namespace {

// On a shared file system a write's failure may show only when it reaches the server: it is
// made to reach it now, while the file is still locked, so that a failure is answered as
// the write's own (fewer bytes written for a full disk or quota, a write fault for EIO).
std::optional<Fault> flush_if_shared(const OpenFile& channel, bool& short_of_room) {
  if (!channel.guarded || !channel.shared_file_system) return std::nullopt;
  if (posix::retry_after_signal([&] { return fdatasync(channel.fd); }) == 0) return std::nullopt;
  if (is_short_write(errno)) {
    short_of_room = true;
    return std::nullopt;
  }
  if (errno == EIO) return write_fault(errno, false);
  return std::nullopt;  // EINVAL: a file system that cannot flush
}

}  // namespace

Answer<uint16_t> HostServices::write(Handle handle, std::span<const uint8_t> bytes) {
  State& state = *state_;
  OpenFile* channel = state.channel(handle);
  if (channel == nullptr) return state.fail<uint16_t>(Fault::error(error_invalid_handle));
  if (auto lost = state.note_write(*channel)) return state.fail<uint16_t>(*lost);
  state.before_write(*channel);
  channel->size_at_lock.reset();
  channel->ahead.clear();  // what was read ahead may be written over
  channel->ahead_to_end = false;
  if (bytes.empty()) {  // the file ends at the position
    if (!channel->disk_file) return {0};
    if (posix::retry_after_signal([&] {
          return ftruncate(channel->fd, static_cast<off_t>(channel->position));
        }) != 0) {
      return state.fail<uint16_t>(write_fault(errno, is_character(*channel)));
    }
    return {0};
  }
  size_t wanted = std::min<size_t>(bytes.size(), 0xFFFF);
  size_t done = 0;
  while (done < wanted) {
    std::span<const uint8_t> rest = bytes.subspan(done, wanted - done);
    ssize_t put;
    if (channel->disk_file) {
      auto at = static_cast<off_t>(channel->position);
      put = posix::retry_after_signal([&] { return ::pwrite(channel->fd, rest.data(), rest.size(), at); });
    } else if (channel->nonblocking) {
      put = write_within(*channel, rest, state.options.lock_wait);
    } else {
      put = posix::retry_after_signal([&] { return ::write(channel->fd, rest.data(), rest.size()); },
                                      channel->fd, POLLOUT);
    }
    if (put == 0) break;
    if (put > 0) {
      done += static_cast<size_t>(put);
      if (channel->disk_file) channel->position += static_cast<uint64_t>(put);
      continue;
    }
    if (errno == EFBIG && state.signals_held()) state.size_limit_met();
    if (is_short_write(errno)) break;
    return state.fail<uint16_t>(write_fault(errno, is_character(*channel)));
  }
  bool short_of_room = false;
  if (auto fault = flush_if_shared(*channel, short_of_room)) return state.fail<uint16_t>(*fault);
  if (short_of_room) return {0};  // none of it is sure to be there
  return {static_cast<uint16_t>(done)};
}

Answer<uint64_t> HostServices::seek(Handle handle, int64_t offset, Origin origin) {
  State& state = *state_;
  OpenFile* channel = state.channel(handle);
  if (channel == nullptr) return state.fail<uint64_t>(Fault::error(error_invalid_handle));
  int whence;
  switch (origin) {
    case Origin::start: whence = SEEK_SET; break;
    case Origin::current: whence = SEEK_CUR; break;
    case Origin::end: whence = SEEK_END; break;
    default: return state.fail<uint64_t>(Fault::error(error_invalid_function));
  }
  // A disk file's position is kept here, so only its end needs asking.
  if (channel->disk_file && origin != Origin::end) {
    int64_t base = origin == Origin::start ? 0 : static_cast<int64_t>(channel->position);
    if (offset < -base) return state.fail<uint64_t>(Fault::error(error_seek));
    channel->position = static_cast<uint64_t>(base + offset);
    return {channel->position};
  }
  // The end of a file just locked is the size its lock found; on a shared file system the
  // size as its server has it, not as this machine cached it.
  if (channel->disk_file && channel->size_at_lock && !channel->shared_file_system) {
    uint64_t size = *channel->size_at_lock;
    channel->size_at_lock.reset();
    if (offset < -static_cast<int64_t>(size)) return state.fail<uint64_t>(Fault::error(error_seek));
    channel->position = static_cast<uint64_t>(static_cast<int64_t>(size) + offset);
    return {channel->position};
  }
  if (channel->disk_file && channel->guarded && channel->shared_file_system) {
    uint64_t size = 0;
    if (int error = posix::fresh_size(channel->fd, size); error != 0)
      return state.fail<uint64_t>(seek_fault(error));
    if (offset < -static_cast<int64_t>(size)) return state.fail<uint64_t>(Fault::error(error_seek));
    channel->position = static_cast<uint64_t>(static_cast<int64_t>(size) + offset);
    return {channel->position};
  }
  off_t position = lseek(channel->fd, static_cast<off_t>(offset), whence);
  if (position < 0) {
    if (errno == ESPIPE) return {0};  // a device or pipe has no position
    return state.fail<uint64_t>(seek_fault(errno));
  }
  if (channel->disk_file) channel->position = static_cast<uint64_t>(position);
  return {static_cast<uint64_t>(position)};
}

Answer<uint16_t> HostServices::device_info(Handle handle) {
  State& state = *state_;
  OpenFile* channel = state.channel(handle);
  if (channel == nullptr) return state.fail<uint16_t>(Fault::error(error_invalid_handle));
  struct stat status {};
  if (!channel->disk_file && fstat(channel->fd, &status) != 0) {
    return state.fail<uint16_t>(Fault::error(error_invalid_handle));
  }
  bool standard = handle <= 2 && !channel->device;
  if (channel->device || S_ISCHR(status.st_mode)) {
    uint16_t word = device_character;
    bool null = channel->device == Device::nul ||
                (S_ISCHR(status.st_mode) && status.st_rdev == posix::null_device());
    if (null) word |= device_null;
    if (null && standard) state.not_a_terminal(channel->fd);  // a door's input: no need to ask
    bool terminal = null             ? false
                    : standard ? state.standard_mode(channel->fd).has_value()
                               : isatty(channel->fd);
    if (channel->device == Device::con || terminal) {
      word |= device_console_input | device_console_output;
    }
    if (channel->raw) word |= device_raw;
    return {word};
  }
  if (standard) state.not_a_terminal(channel->fd);
  // A disk file (or a pipe, which DOS has not): the drive number, A = 0.
  char drive = channel->drive != 0 ? channel->drive : current_drive();
  return {static_cast<uint16_t>((drive - 'A') & 0x3F)};
}

Answer<Unit> HostServices::set_device_info(Handle handle, uint16_t word) {
  State& state = *state_;
  OpenFile* channel = state.channel(handle);
  if (channel == nullptr) return state.fail<Unit>(Fault::error(error_invalid_handle));
  if ((word & 0xFF00) != 0) return state.fail<Unit>(Fault::error(error_invalid_data));
  if (!is_character(*channel)) return state.fail<Unit>(Fault::error(error_invalid_function));
  bool raw = (word & device_raw) != 0;
  if (isatty(channel->fd)) {
    if (raw && !state.make_raw(*channel)) {
      return state.fail<Unit>(Fault::severe(critical_general_failure, true));
    }
    if (!raw) state.release_raw(*channel);
  }
  channel->raw = raw;
  return {};
}

void HostServices::disk_reset() {
  for (auto& [handle, channel] : state_->channels) {
    struct stat status;
    if (fstat(channel.fd, &status) == 0 && S_ISREG(status.st_mode)) fsync(channel.fd);
  }
}

}  // namespace dos

// ---- A dry run's questions (quibrel-check): what open and create would answer, found
// without opening anything for writing or making anything.

namespace dos {

namespace {

// The access(2) mode that an open with these flags needs.
int access_mode(int flags) {
  switch (flags & O_ACCMODE) {
    case O_WRONLY: return W_OK;
    case O_RDWR: return R_OK | W_OK;
    default: return R_OK;
  }
}

// A host path with the working directory written out.
std::string absolute_path(const std::string& path) {
  if (path != "." && !path.starts_with("./")) return path;
  std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
  if (!cwd) return path;
  return path == "." ? std::string(cwd.get()) : posix::join_path(cwd.get(), path.substr(2));
}

// Whether another process reads the FIFO: one whose descriptor on it was opened to read.
bool has_reader(const struct stat& fifo) {
  bool all_seen = true;
  for (const posix::OtherOpen& open : posix::other_opens(fifo.st_dev, fifo.st_ino, all_seen))
    if ((open.flags & O_ACCMODE) != O_WRONLY) return true;
  return false;  // none that this process may see
}

// What an open for writing with `flags` would refuse on what stands at `path`, as open_disk
// and add_other_file would; nothing when it would open.
std::optional<Fault> write_refusal(const std::string& path, const struct stat& status, int flags) {
  if (faccessat(AT_FDCWD, path.c_str(), access_mode(flags), AT_EACCESS) != 0)
    return disk_open_fault(errno, true);
  if (S_ISDIR(status.st_mode)) return Fault::error(error_access_denied);
  if (S_ISREG(status.st_mode) && (status.st_mode & 0222) == 0)
    return Fault::error(error_access_denied);
  if (S_ISFIFO(status.st_mode) && !has_reader(status)) return device_fault(ENXIO);
  return std::nullopt;
}

// Opens for reading what an open with `flags` would open, answering as that open would.
Answer<Handle> look_at_disk(HostServices::State& state, const Target& target, int flags) {
  bool writing = writes(flags);
  std::string path;
  int fd = open_entry(target, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, path);
  if (fd < 0) return state.fail<Handle>(disk_open_fault(errno, writing));
  auto refuse = [&](Fault fault) {
    ::close(fd);
    return state.fail<Handle>(fault);
  };
  struct stat status;
  if (fstat(fd, &status) != 0) return refuse(open_fault(errno, writing));
  if (writing) {
    if (auto refusal = write_refusal(path, status, flags)) return refuse(*refusal);
  }
  if (S_ISDIR(status.st_mode)) return refuse(Fault::error(error_access_denied));
  OpenFile channel;
  channel.fd = fd;
  channel.drive = target.drive;
  channel.disk_file = S_ISREG(status.st_mode);
  channel.nonblocking = S_ISFIFO(status.st_mode);
  if (!channel.disk_file && !channel.nonblocking)
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return state.add(std::move(channel));
}

}  // namespace

std::optional<std::string> HostServices::host_path(const std::string& full_name,
                                                   IfMissing if_missing) {
  // A drive's root ("C:\\") is its directory.
  if (full_name.size() == 3 && full_name[1] == ':' && is_separator(full_name[2])) {
    const std::string* root = state_->drives().directory(full_name[0]);
    return root ? std::optional(*root) : std::nullopt;
  }
  Target target = resolve_for(*state_, full_name, true, if_missing);
  if (target.fault) return std::nullopt;
  if (target.device) {
    std::string device = device_path(*target.device, state_->options.lpt1);
    return device.empty() ? std::nullopt : std::optional(device);
  }
  std::string path;
  int fd = open_entry(target, O_PATH | O_CLOEXEC, path);
  if (fd >= 0) {
    ::close(fd);
    return absolute_path(path);
  }
  if (errno != ENOENT || target.last.empty()) return std::nullopt;
  return absolute_path(posix::join_path(target.directory, lower_ascii(target.last)));
}

Answer<Handle> HostServices::open_to_look(const std::string& full_name, uint8_t open_byte,
                                          IfMissing if_missing) {
  State& state = *state_;
  if (!is_known_open(open_byte)) return state.fail<Handle>(Fault::error(error_invalid_access));
  Target target = resolve_for(state, full_name, true, if_missing);
  if (target.fault) return state.fail<Handle>(*target.fault);
  if (target.device) return open_device(state, *target.device, O_RDONLY);
  return look_at_disk(state, target, access_flags(access_of(open_byte)));
}

Answer<Unit> HostServices::create_to_look(const std::string& full_name) {
  State& state = *state_;
  Target target = resolve_for(state, full_name, true, IfMissing::create);
  if (target.fault) return state.fail<Unit>(*target.fault);
  if (target.device) return {};
  Answer<Handle> existing = look_at_disk(state, target, O_RDWR);
  if (existing.ok()) {
    close(existing.value);
    return {};
  }
  if (existing.error != error_file_not_found) return {{}, existing.error, existing.critical};
  if (target.last.find_first_of("*?") != std::string::npos)
    return state.fail<Unit>(Fault::error(error_path_not_found));
  const char* directory = target.directory.c_str();
  if (faccessat(AT_FDCWD, directory, W_OK | X_OK, AT_EACCESS) != 0)
    return state.fail<Unit>(open_fault(errno, true));
  // No inode left for a new file.
  struct statvfs room;
  bool root = geteuid() == 0;
  if (statvfs(directory, &room) == 0 && room.f_files > 0 &&
      (root ? room.f_ffree : room.f_favail) == 0)
    return state.fail<Unit>(open_fault(ENOSPC, true));
  return {};
}

}  // namespace dos
