#include "look.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "calls.h"
#include "errors.h"
#include "files.h"
#include "host.h"
#include "names.h"

namespace dos::posix {

namespace {

// What st_blocks counts in.
constexpr uint64_t stat_block = 512;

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
  return path == "." ? std::string(cwd.get()) : join_path(cwd.get(), path.substr(2));
}

// Whether another process reads the FIFO: one whose descriptor on it was opened to read.
bool has_reader(const struct stat& fifo) {
  bool all_seen = true;
  for (const OtherOpen& open : other_opens(fifo.st_dev, fifo.st_ino, all_seen))
    if ((open.flags & O_ACCMODE) != O_WRONLY) return true;
  return false;  // none that this process may see
}

// What an open for writing with `flags` would refuse on what stands at `path`, as
// PosixHost::open_disk and open_other would; nothing when it would open. The read-only
// rule stands above the host (HostServices).
std::optional<Fault> write_refusal(const std::string& path, const struct stat& status, int flags) {
  if (faccessat(AT_FDCWD, path.c_str(), access_mode(flags), AT_EACCESS) != 0)
    return disk_open_fault(errno, true);
  if (S_ISDIR(status.st_mode)) return Fault::error(error_access_denied);
  if (S_ISFIFO(status.st_mode) && !has_reader(status)) return device_fault(ENXIO);
  return std::nullopt;
}

// Where a write to the file at `path` (or to the one a create would make there) would stop
// short: the space it holds and the free space of its file system, and the file-size limit.
std::optional<uint64_t> room_end_of(const std::string& path) {
  std::optional<uint64_t> end;
  struct stat status;
  bool exists = stat(path.c_str(), &status) == 0;
  struct statvfs room;
  if (statvfs(exists ? path.c_str() : directory_of(path).c_str(), &room) == 0 &&
      room.f_blocks > 0) {
    uint64_t free_blocks = geteuid() == 0 ? room.f_bfree : room.f_bavail;
    uint64_t held = exists ? static_cast<uint64_t>(status.st_blocks) * stat_block : 0;
    end = held + free_blocks * room.f_frsize;
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    end = std::min<uint64_t>(end.value_or(limit.rlim_cur), limit.rlim_cur);
  return end;
}

// Where a write to a device at `path` stops: at once for one that refuses every write.
std::optional<uint64_t> device_room_end(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) == 0 && S_ISCHR(status.st_mode) &&
      refuses_writes(status.st_rdev))
    return 0;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> PosixLook::path_of(const DosName& name, IfMissing if_missing) {
  // A drive's root ("C:\") is its directory.
  if (name.drive() != 0 && name.path().size() == 1 && is_separator(name.path().front())) {
    const std::string* root = lookup_.drives().directory(name.drive());
    return root ? std::optional(*root) : std::nullopt;
  }
  Target target = lookup_.resolve(name, true, if_missing);
  if (target.fault) return std::nullopt;
  std::string path;
  int fd = open_entry(target, O_PATH | O_CLOEXEC, path);
  if (fd >= 0) {
    ::close(fd);
    return absolute_path(path);
  }
  if (errno != ENOENT || target.last.empty()) return std::nullopt;
  return absolute_path(join_path(target.directory, lower_ascii(target.last)));
}

std::optional<std::string> PosixLook::device_path(Device device) {
  std::string path = posix::device_path(device, options_.lpt1);
  return path.empty() ? std::nullopt : std::optional(path);
}

Result<Opened> PosixLook::look_at_disk(const Target& target, int flags) {
  bool writing = writes(flags);
  Result<OpenEntry> entry = open_without_waiting(target, O_RDONLY, writing);
  if (entry.fault) return *entry.fault;
  auto& [fd, path, status] = entry.value;
  std::optional<Fault> refusal;
  if (writing) refusal = write_refusal(path, status, flags);
  if (!refusal && S_ISDIR(status.st_mode)) refusal = Fault::error(error_access_denied);
  if (refusal) {
    ::close(fd);
    return *refusal;
  }
  Opened opened;
  auto file = std::make_unique<File>(host_, fd);
  file->disk = S_ISREG(status.st_mode);
  file->nonblocking = S_ISFIFO(status.st_mode);
  if (!file->disk && !file->nonblocking) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  opened.read_only = file->disk && is_read_only(status);
  opened.file = std::move(file);
  return opened;
}

Result<Opened> PosixLook::open_to_look(const DosName& name, const OpenRequest& request) {
  Target target = lookup_.resolve(name, true, request.if_missing);
  if (target.fault) return *target.fault;
  return look_at_disk(target, access_flags(request.access));
}

Result<Opened> PosixLook::create_to_look(const DosName& name) {
  Target target = lookup_.resolve(name, true, IfMissing::create);
  if (target.fault) return *target.fault;
  Result<Opened> existing = look_at_disk(target, O_RDWR);
  if (!existing.fault || existing.fault->code != error_file_not_found) return existing;
  // A link to nothing: the exclusive create meets the link, and the open after it the
  // missing file, as create_file does.
  struct stat entry;
  if (lstat(join_path(target.directory, lower_ascii(target.last)).c_str(), &entry) == 0)
    return existing;
  const char* directory = target.directory.c_str();
  if (faccessat(AT_FDCWD, directory, W_OK | X_OK, AT_EACCESS) != 0) return open_fault(errno, true);
  // No inode left for a new file.
  struct statvfs room;
  bool root = geteuid() == 0;
  if (statvfs(directory, &room) == 0 && room.f_files > 0 &&
      (root ? room.f_ffree : room.f_favail) == 0)
    return open_fault(ENOSPC, true);
  return Opened{};
}

std::optional<Fault> PosixLook::write_outlook(const DosName& name, WriteOutlook& outlook) {
  std::optional<std::string> path = path_of(name, IfMissing::create);
  if (!path) return std::nullopt;
  std::optional<Fault> refusal = lock_outlook(host_.guard(), *path, outlook);
  bool file = outlook.guard != WriteOutlook::Guard::nothing;
  outlook.room_end = file ? room_end_of(*path) : device_room_end(*path);
  return refusal;
}

}  // namespace dos::posix
