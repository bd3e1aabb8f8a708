#include "look.h"

#include <memory>
#include <utility>

#include "lock_file.h"

namespace dos::windows {

namespace {

// A path with the working directory and the drive written out, as the system reaches it.
std::string full_path(const std::string& path) {
  char buffer[MAX_PATH];
  DWORD size = GetFullPathNameA(path.empty() ? "." : path.c_str(), sizeof buffer, buffer, nullptr);
  return size > 0 && size < sizeof buffer ? std::string(buffer, size) : path;
}

// The path of a file that is there, each component as its directory spells it.
std::string spelled_path(const std::string& path) {
  std::string whole = full_path(path);
  char buffer[MAX_PATH];
  DWORD size = GetLongPathNameA(whole.c_str(), buffer, sizeof buffer);
  return size > 0 && size < sizeof buffer ? std::string(buffer, size) : whole;
}

bool exists(const std::string& path) {
  return GetFileAttributesA(win32_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The path that an open of `name` reaches, as WindowsHost::open_file looks for it: the name
// as it stands where the system knows it, else under the 8-and-3 rules.
std::string reached_path(const DosName& name, IfMissing if_missing) {
  std::string path = name.text();
  if (exists(path)) return path;
  auto other = if_missing == IfMissing::create ? matched_directories(name) : matched_path(path);
  return other.value_or(path);
}

// The directory in which a create of `name` would make its file, as WindowsHost::create_file
// finds it; nothing when it is not there.
std::optional<std::string> directory_for_create(const DosName& name) {
  std::string directory(name.directory());
  bool drive_alone = directory.size() == 2 && directory[1] == ':';
  if (directory.empty() || drive_alone || is_directory(directory)) return directory;
  auto matched = matched_path(directory);
  if (!matched || !is_directory(*matched)) return std::nullopt;
  return matched;
}

// Whether the directory lets this process add a file, as its access list says: the open
// asks for that right alone, which makes nothing.
std::optional<Fault> add_file_refusal(const std::string& directory) {
  HANDLE handle = CreateFileA(directory.empty() ? "." : directory.c_str(), FILE_ADD_FILE,
                              share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                              nullptr);
  if (handle == INVALID_HANDLE_VALUE) return open_fault(GetLastError());
  CloseHandle(handle);
  return std::nullopt;
}

// Where a write to the file at `path` (or to the one a create would make there) would stop
// short: the space it holds and the room the disk has left for this user.
std::optional<uint64_t> room_end_of(const std::string& path, const std::string& directory) {
  ULARGE_INTEGER free_to_caller;
  if (!GetDiskFreeSpaceExA(directory.empty() ? "." : directory.c_str(), &free_to_caller, nullptr,
                           nullptr))
    return std::nullopt;
  uint64_t held = 0;
  HANDLE handle = CreateFileA(win32_path(path).c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    FILE_STANDARD_INFO standard;
    if (GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard))
      held = static_cast<uint64_t>(standard.AllocationSize.QuadPart);
    CloseHandle(handle);
  }
  return held + free_to_caller.QuadPart;
}

// How the log's write would be locked and whether it could be now: on a network drive
// the lock file first, judged as File::acquire_lock_until judges it; then the byte-range
// lock over the whole file, tried without waiting and let go at once. A file not there yet
// holds no lock.
std::optional<Fault> lock_outlook(const std::string& path, std::chrono::milliseconds wait,
                                  WriteOutlook& outlook) {
  outlook.guard = WriteOutlook::Guard::record_lock;
  outlook.lock_call = "LockFileEx";
  if (outlook.shared_file_system) {
    outlook.guard = WriteOutlook::Guard::lock_file_and_record_lock;
    outlook.lock_file = lock_file_of(path);
    outlook.holder = log_lock::lock_file_holder(outlook.lock_file,
                                                look_at_lock_file(outlook.lock_file), wait, outlook);
    if (!outlook.holder.empty()) return Fault::error(error_lock_violation, extended_lock_violation);
    std::string_view beside = outlook.lock_file;
    beside.remove_suffix(beside.size() - beside.find_last_of("\\/:") - 1);
    if (auto refusal = add_file_refusal(std::string(beside))) return refusal;
  }
  HANDLE handle = CreateFileA(win32_path(path).c_str(), GENERIC_READ, share_all, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  OVERLAPPED whole{};
  bool taken = LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                          MAXDWORD, &whole);
  DWORD error = GetLastError();
  if (taken) UnlockFileEx(handle, 0, MAXDWORD, MAXDWORD, &whole);
  CloseHandle(handle);
  if (taken) return std::nullopt;
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
    outlook.holder = "another process, by a byte-range lock (Windows does not say which)";
  } else if (outlook.shared_file_system &&
             (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION)) {
    return std::nullopt;  // the lock file alone guards it
  } else {
    outlook.remark = "the lock call fails here (Windows error " + std::to_string(error) + ")";
  }
  return Fault::error(error_lock_violation, extended_lock_violation);
}

}  // namespace

std::optional<std::string> WindowsLook::path_of(const DosName& name, IfMissing if_missing) {
  if (path_fault(name)) return std::nullopt;
  std::string path = reached_path(name, if_missing);
  if (exists(path)) return spelled_path(path);
  std::optional<std::string> directory = directory_for_create(name);
  if (!directory || name.last().empty()) return std::nullopt;
  std::string within = spelled_path(*directory);
  if (within.empty() || !is_separator(within.back())) within += '\\';
  return within + lower_ascii(name.last());
}

std::optional<std::string> WindowsLook::device_path(Device device) {
  std::string path = windows::device_path(device, open_read_write, options_.lpt1);
  return path.empty() ? std::nullopt : std::optional(path);
}

Result<Opened> WindowsLook::look_at_disk(const std::string& path, uint8_t access,
                                         uint8_t sharing) {
  std::string reached = win32_path(path);
  if (access != open_read) {
    // The open itself, with its access and share modes: the only answer to what others
    // that hold the file let through. It writes nothing, and is closed at once.
    HANDLE tried = CreateFileA(reached.c_str(), desired_access(access), share_mode(access, sharing),
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (tried == INVALID_HANDLE_VALUE) return open_fault(GetLastError());
    CloseHandle(tried);
  }
  DWORD share = access == open_read ? share_mode(access, sharing) : share_all;
  HANDLE handle = CreateFileA(reached.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return open_fault(GetLastError());
  auto file = std::make_unique<File>(host_, handle);
  file->disk = GetFileType(handle) == FILE_TYPE_DISK;
  return opened(std::move(file), handle, access != open_read);
}

Result<Opened> WindowsLook::open_to_look(const DosName& name, const OpenRequest& request) {
  if (auto fault = path_fault(name)) return *fault;
  return look_at_disk(reached_path(name, request.if_missing), request.access, request.sharing);
}

Result<Opened> WindowsLook::create_to_look(const DosName& name) {
  if (auto fault = path_fault(name)) return *fault;
  std::optional<std::string> directory = directory_for_create(name);
  if (!directory) return Fault::error(error_path_not_found);
  std::string path = *directory + lower_ascii(name.last());
  if (exists(path)) return look_at_disk(path, open_read_write, share_deny_none);
  if (auto refusal = add_file_refusal(*directory)) return *refusal;
  return Opened{};
}

std::optional<Fault> WindowsLook::write_outlook(const DosName& name, WriteOutlook& outlook) {
  std::optional<std::string> path = path_of(name, IfMissing::create);
  if (!path) return std::nullopt;
  outlook.shared_file_system = on_network_drive(*path);
  std::optional<Fault> refusal = lock_outlook(*path, host_.lock_wait(), outlook);
  std::optional<std::string> directory = directory_for_create(name);
  if (directory) outlook.room_end = room_end_of(*path, *directory);
  return refusal;
}

HostLook* WindowsHost::look() {
  if (!look_) look_ = std::make_unique<WindowsLook>(*this, options_);
  return look_.get();
}

}  // namespace dos::windows
