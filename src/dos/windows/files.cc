// Files and devices on Win32: DOS names opened with CreateFile under the share modes of
// their open byte, and what the handles of those files do for DOS's reads, writes, seeks
// and locks, Win32 errors turned into DOS answers.
#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "host.h"
#include "lock_file.h"

namespace dos::windows {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto sharing_poll = std::chrono::milliseconds(10);

}  // namespace

bool is_directory(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.empty() ? "." : path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

namespace {

// The entry of `directory` (ending in a separator, or empty for the working directory)
// that answers to a DOS component under the 8-and-3 rules: `longdirname` is reached as
// LONGDIRN.AME, as on a DOS host that mounts long names. The first in byte order wins.
std::optional<std::string> entry_answering(const std::string& directory, std::string_view part) {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((directory + "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<std::string> best;
  do {
    std::string_view entry = found.cFileName;
    if (entry == "." || entry == ".." || !answers_to(entry, upper_ascii(part))) continue;
    if (!best || entry < *best) best = std::string(entry);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return best;
}

}  // namespace

// A name whose components are looked up under the 8-and-3 rules where the system does
// not know them by that name; nothing when one of them answers to no entry. Asked only
// after the system's own lookup failed, so a name the system knows costs nothing more.
std::optional<std::string> matched_path(const std::string& text) {
  std::string_view rest = text;
  // A directory's name ends in its separator, which closes the matched name too.
  bool directory = !rest.empty() && is_separator(rest.back());
  if (directory) rest.remove_suffix(1);
  std::string path;
  if (rest.size() >= 2 && rest[1] == ':') {
    path = std::string(rest.substr(0, 2));
    rest.remove_prefix(2);
  }
  if (!rest.empty() && is_separator(rest.front())) {
    path += '\\';
    rest.remove_prefix(1);
  }
  std::vector<std::string_view> parts = split(rest, "\\/");
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    if (part.empty()) return std::nullopt;
    bool last = i + 1 == parts.size();
    std::string direct = path + std::string(part);
    if (part == "." || part == ".." ||
        GetFileAttributesA(direct.c_str()) != INVALID_FILE_ATTRIBUTES) {
      path = direct;
    } else if (auto entry = entry_answering(path, part)) {
      path += *entry;
    } else if (last) {
      path = direct;  // a new file keeps its own name
    } else {
      return std::nullopt;
    }
    if (!last) path += '\\';
  }
  if (directory) path += '\\';
  return path;
}

// The name with its directories looked up under the 8-and-3 rules, its last component as
// it stands: a file that the caller creates when it is missing is found by its whole name
// alone (Win32 matches it in any case), never as a longer name's 8-and-3 form.
std::optional<std::string> matched_directories(const DosName& name) {
  if (name.directory().empty()) return std::nullopt;
  auto directory = matched_path(std::string(name.directory()));
  if (!directory) return std::nullopt;
  return *directory + std::string(name.last());
}

// What DOS refuses before it looks, and Win32 would not: an empty component (Win32 runs
// "BBS\\NODE.DAT" together) and a wildcard in a directory on the way (to Win32 a bad name,
// which reads as "file not found"). Both are "path not found".
std::optional<Fault> path_fault(const DosName& name) {
  std::string_view rest = name.directory();
  if (rest.size() >= 2 && rest[1] == ':') rest.remove_prefix(2);
  if (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  rest.remove_suffix(1);  // the separator before the last component
  for (std::string_view part : split(rest, "\\/")) {
    if (part.empty() || part.find_first_of("*?") != std::string_view::npos)
      return Fault::error(error_path_not_found);
  }
  return std::nullopt;
}

// The name to hand Win32 for a file: as it is, but for a name that Win32 takes for a device
// and DOS does not (COM5 to COM9, LPT4 to LPT9, CONIN$, CONOUT$), which is reached through
// the "\\?\" form that leaves names alone.
std::string win32_path(const std::string& path) {
  std::string_view last = path;
  if (size_t slash = last.find_last_of("\\/"); slash != std::string_view::npos)
    last.remove_prefix(slash + 1);
  std::string base = upper_ascii(last.substr(0, last.find('.')));
  bool numbered = base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) &&
                  base[3] >= (base[2] == 'M' ? '5' : '4') && base[3] <= '9';
  bool reserved = numbered || base == "CONIN$" || base == "CONOUT$";
  bool full = path.size() >= 3 && path[1] == ':' && is_separator(path[2]);
  if (!reserved || !full) return path;
  std::string whole = "\\\\?\\";
  for (char c : path) whole += c == '/' ? '\\' : c;
  return whole;
}

DWORD desired_access(uint8_t access) {
  switch (access) {
    case open_write: return GENERIC_WRITE;
    case open_read_write: return GENERIC_READ | GENERIC_WRITE;
    default: return GENERIC_READ;
  }
}

// What other opens the open byte's sharing bits let through. Compatibility mode lets
// others read a file opened for reading. One opened for writing (the log) lets other
// nodes open it too: its lock (lock_for_writing) keeps them out for the time of a write,
// and a rename (log rotation) goes through.
DWORD share_mode(uint8_t access, uint8_t sharing) {
  switch (sharing) {
    case 0x10: return 0;                                                         // deny all
    case 0x20: return FILE_SHARE_READ;                                           // deny write
    case 0x30: return FILE_SHARE_WRITE;                                          // deny read
    case share_deny_none: return share_all;
    default: return access == open_read ? FILE_SHARE_READ : share_all;           // compatibility
  }
}

std::string device_path(Device device, uint8_t access, const std::string& lpt1) {
  Port port = port_of(device);
  switch (port.kind) {
    case Port::Kind::console: return access == open_read ? "CONIN$" : "CONOUT$";
    case Port::Kind::null: return "NUL";
    case Port::Kind::printer:
      return port.number == 1 ? lpt1 : "\\\\.\\LPT" + std::to_string(port.number);
    case Port::Kind::serial: return "\\\\.\\COM" + std::to_string(port.number);
    case Port::Kind::clock: break;
  }
  return {};
}

namespace {

// A host holds a lock on the bytes (a node record, say) for a moment: the read or write
// is tried again, within the bound of the wait for a held file, before it fails. (Wine
// does not make another process's reads and writes meet such locks; Windows does.)
bool lock_waited_for(DWORD error, Clock::time_point deadline) {
  if (error != ERROR_LOCK_VIOLATION || Clock::now() >= deadline) return false;
  Sleep(static_cast<DWORD>(sharing_poll.count()));
  return true;
}

}  // namespace

// A file the system opened: its DOS attribute read-only decides a write open, as on DOS,
// where the system itself does not refuse it (Wine's administrator may open one).
Opened opened(std::unique_ptr<File> file, HANDLE handle, bool writing) {
  Opened opened;
  BY_HANDLE_FILE_INFORMATION information;
  opened.read_only = writing && file->disk && GetFileInformationByHandle(handle, &information) &&
                     (information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  opened.file = std::move(file);
  return opened;
}

// ---- Opening.

Result<Opened> WindowsHost::open_file(const DosName& name, const OpenRequest& request) {
  if (auto fault = path_fault(name)) return *fault;
  // Opens that keep other writers out wait a while for another process that holds the
  // file (another node writing the log) to let go of it.
  auto deadline = Clock::now() + options_.lock_wait;
  std::string path = name.text();
  bool matched = false;
  HANDLE handle;
  for (;;) {
    handle = CreateFileA(win32_path(path).c_str(), desired_access(request.access),
                         share_mode(request.access, request.sharing), nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) break;
    DWORD error = GetLastError();
    if ((error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) && !matched) {
      matched = true;
      auto other =
          request.if_missing == IfMissing::create ? matched_directories(name) : matched_path(path);
      if (other && *other != path) {
        path = *other;
        continue;
      }
    }
    if (error == ERROR_SHARING_VIOLATION && request.keeps_writers_out && Clock::now() < deadline) {
      Sleep(static_cast<DWORD>(sharing_poll.count()));
      continue;
    }
    return open_fault(error);
  }
  auto file = std::make_unique<File>(*this, handle);
  file->disk = GetFileType(handle) == FILE_TYPE_DISK;
  file->opened_as = win32_path(path);
  file->access = desired_access(request.access);
  file->sharing = share_mode(request.access, request.sharing);
  return opened(std::move(file), handle, request.access != open_read);
}

Result<Opened> WindowsHost::create_file(const DosName& name) {
  if (auto fault = path_fault(name)) return *fault;
  // A new file takes its 8.3 name in lower case, as on every host. One that is there
  // (another node created it in the meantime) is opened, and its bytes left alone; a name
  // that stands for no file (a link to nothing) is not made a file through, but answers
  // as the open of what is not there.
  std::string directory(name.directory());
  std::string last = lower_ascii(name.last());
  std::string path = directory + last;
  bool matched = false;
  DWORD disposition = CREATE_NEW;
  HANDLE handle;
  for (;;) {
    handle = CreateFileA(win32_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, share_all,
                         nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) break;
    DWORD error = GetLastError();
    if (disposition == OPEN_EXISTING) {
      if (error != ERROR_SHARING_VIOLATION) return open_fault(error);
      // Another node made it and holds it, the log say: it is there, as asked. A handle
      // without access shares with any holder; the open that follows waits for it.
      handle = CreateFileA(win32_path(path).c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
      if (handle != INVALID_HANDLE_VALUE) break;
      return open_fault(error);
    }
    if (error == ERROR_FILE_EXISTS) {
      disposition = OPEN_EXISTING;
      continue;
    }
    if (error == ERROR_PATH_NOT_FOUND && !matched && !directory.empty()) {
      matched = true;
      if (auto other = matched_path(directory)) {
        path = *other + last;
        continue;
      }
    }
    if (error == ERROR_FILE_NOT_FOUND) return Fault::error(error_path_not_found);
    return open_fault(error);
  }
  auto file = std::make_unique<File>(*this, handle);
  file->disk = GetFileType(handle) == FILE_TYPE_DISK;
  return opened(std::move(file), handle, true);
}

std::optional<Fault> WindowsHost::directory_fault(const DosName& name) {
  if (auto fault = path_fault(name)) return fault;
  std::string directory(name.directory());
  bool drive_alone = directory.size() == 2 && directory[1] == ':';
  if (directory.empty() || drive_alone || is_directory(directory)) return std::nullopt;
  auto matched = matched_path(directory);
  if (!matched || !is_directory(*matched)) return Fault::error(error_path_not_found);
  return std::nullopt;
}

Result<Opened> WindowsHost::open_device(Device device, uint8_t access) {
  std::string path = device_path(device, access, options_.lpt1);
  HANDLE handle = CreateFileA(path.c_str(), desired_access(access),
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return device_fault(GetLastError());
  auto file = std::make_unique<File>(*this, handle);
  file->device = true;
  // A printer that is a file (QUIBREL_LPT1 naming one) only grows; it is read from its start.
  file->appends = is_printer(device) && access != open_read && GetFileType(handle) == FILE_TYPE_DISK;
  Opened opened;
  opened.file = std::move(file);
  return opened;
}

std::unique_ptr<HostFile> WindowsHost::standard_file(Handle handle) {
  // One the parent gave none is invalid, and what was meant for it is lost.
  static constexpr DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE inherited = GetStdHandle(which[handle]);
  if (inherited == nullptr || inherited == INVALID_HANDLE_VALUE) return nullptr;
  auto file = std::make_unique<File>(*this, inherited);
  file->owned = false;
  file->disk = GetFileType(inherited) == FILE_TYPE_DISK;
  return file;
}

// ---- The file of a handle.

namespace {

// The whole file, as the POSIX back end's record lock: Wine maps it onto a POSIX lock of
// the host file, and Samba onto the server's, so Linux nodes see it too. Tried again a
// little later each time, up to the deadline. Where the file system takes no byte-range
// locks and a lock file is held (`lock_file_guards`), the lock file alone keeps others out.
std::optional<Fault> lock_whole_file(HANDLE handle, Clock::time_point deadline,
                                     bool lock_file_guards) {
  DWORD pause_ms = 1;
  constexpr DWORD longest_pause_ms = 50;
  for (;;) {
    OVERLAPPED whole{};
    if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                   MAXDWORD, &whole))
      return std::nullopt;
    DWORD error = GetLastError();
    bool held = error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING;
    bool unsupported = error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION;
    if (!held && unsupported && lock_file_guards) return std::nullopt;
    if (!held || Clock::now() >= deadline)
      return Fault::error(error_lock_violation, extended_lock_violation);
    Sleep(pause_ms);
    pause_ms = std::min(pause_ms * 2, longest_pause_ms);
  }
}

void unlock_whole_file(HANDLE handle) {
  OVERLAPPED whole{};
  UnlockFileEx(handle, 0, MAXDWORD, MAXDWORD, &whole);
}

bool same_file(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION one, other;
  return GetFileInformationByHandle(a, &one) && GetFileInformationByHandle(b, &other) &&
         one.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
         one.nFileIndexHigh == other.nFileIndexHigh && one.nFileIndexLow == other.nFileIndexLow;
}

}  // namespace

File::~File() {
  if (closed_) return;
  if (lock_file_) lock_file_->release();  // while the byte-range lock still keeps others out
  release_raw();
  if (owned) CloseHandle(handle_);
  unguard();
}

bool File::is_character() { return device || GetFileType(handle_) == FILE_TYPE_CHAR; }

std::optional<Fault> File::close() {
  closed_ = true;
  release_raw();
  if (lock_file_) lock_file_->release();  // while the byte-range lock still keeps others out
  if (guarded_) unlock_whole_file(handle_);
  bool closed = !owned || CloseHandle(handle_);
  DWORD error = GetLastError();
  unguard();
  if (!closed) return write_fault(error, is_character());
  return std::nullopt;
}

Result<uint16_t> File::read(std::span<uint8_t> into) {
  auto deadline = Clock::now() + host_.bound();
  for (;;) {
    DWORD got = 0;
    if (ReadFile(handle_, into.data(), static_cast<DWORD>(into.size()), &got, nullptr))
      return static_cast<uint16_t>(got);
    DWORD error = GetLastError();
    // The writer of a pipe has gone: its end.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return static_cast<uint16_t>(0);
    if (lock_waited_for(error, deadline)) continue;
    return read_fault(error, is_character());
  }
}

Result<uint16_t> File::write(std::span<const uint8_t> bytes) {
  if (auto fault = check_lock_file()) return *fault;
  guard();
  if (appends) {
    LARGE_INTEGER none{};
    if (!SetFilePointerEx(handle_, none, nullptr, FILE_END)) return write_fault(GetLastError(), true);
  }
  size_t done = 0;
  auto deadline = Clock::now() + host_.bound();
  while (done < bytes.size()) {
    DWORD put = 0;
    if (WriteFile(handle_, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &put,
                  nullptr)) {
      if (put == 0) break;
      done += put;
      continue;
    }
    DWORD error = GetLastError();
    done += put;
    if (lock_waited_for(error, deadline)) continue;
    if (is_short_write(error)) break;
    return write_fault(error, is_character());
  }
  return static_cast<uint16_t>(done);
}

std::optional<Fault> File::cut() {
  if (auto fault = check_lock_file()) return fault;
  guard();
  if (!SetEndOfFile(handle_)) return write_fault(GetLastError(), false);
  return std::nullopt;
}

Result<uint64_t> File::seek(int64_t offset, Origin origin) {
  if (!disk) return uint64_t{0};  // a device or pipe has no position
  DWORD method = origin == Origin::start ? FILE_BEGIN : origin == Origin::current ? FILE_CURRENT
                                                                                   : FILE_END;
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  LARGE_INTEGER position{};
  if (!SetFilePointerEx(handle_, distance, &position, method)) return seek_fault(GetLastError());
  return static_cast<uint64_t>(position.QuadPart);
}

std::optional<Fault> File::acquire_lock_until(Clock::time_point deadline) {
  if (guarded_) return std::nullopt;
  // On a network drive the lock file first, as every node of every host takes it there;
  // never waited for while the byte-range lock is held.
  if (!lock_file_ && !opened_as.empty() && on_network_drive(opened_as))
    lock_file_ = std::make_unique<LockFile>(lock_file_of(opened_as));
  if (lock_file_) {
    if (auto fault = lock_file_->take(deadline)) return fault;
  }
  if (auto fault = lock_whole_file(handle_, deadline, lock_file_ != nullptr)) {
    if (lock_file_) lock_file_->release();
    return fault;
  }
  guarded_ = true;
  return std::nullopt;
}

bool File::names_same_file() {
  // Under a lock file the name is opened anew, once: a network client's file index may be
  // its own, and its answers cached.
  if (lock_file_) return renewed_;
  HANDLE named = CreateFileA(opened_as.c_str(), access, sharing, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;  // gone: the name is to be made anew
  bool same = same_file(named, handle_);
  CloseHandle(named);
  return same;
}

std::optional<Fault> File::adopt_file_named_now(Clock::time_point deadline) {
  // A log renamed away with none in its place is made anew, as a run that began now would
  // make it. A network client that still holds the old log under the name for a moment
  // answers "not found" however it is asked to create it: asked again until it looks anew.
  constexpr DWORD pause_ms = 50;
  HANDLE named;
  for (;;) {
    named = CreateFileA(opened_as.c_str(), access, sharing, nullptr, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (named != INVALID_HANDLE_VALUE) break;
    DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND || !lock_file_ || Clock::now() >= deadline)
      return open_fault(error);
    Sleep(pause_ms);
  }
  renewed_ = lock_file_ != nullptr;
  if (guarded_) unlock_whole_file(handle_);
  guarded_ = false;
  BY_HANDLE_FILE_INFORMATION information;
  bool writable = GetFileType(named) == FILE_TYPE_DISK &&
                  GetFileInformationByHandle(named, &information) &&
                  (information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0;
  CloseHandle(handle_);
  handle_ = named;  // from its start
  if (!writable) return Fault::error(error_access_denied);
  return std::nullopt;
}

Result<DeviceFacts> File::device_facts() {
  DeviceFacts facts;
  DWORD type = GetFileType(handle_);
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR)
    return Fault::error(error_invalid_handle);
  if (device || type == FILE_TYPE_CHAR) {
    DWORD mode;
    facts.character = true;
    facts.console = GetConsoleMode(handle_, &mode) != 0;
  }
  return facts;
}

// Raw mode on a console input: no line editing, no echo. (The same bits of an output
// handle's mode mean other things; only an input handle has input events to count.)
bool File::set_raw(bool raw) {
  if (!raw) {
    release_raw();
    return true;
  }
  DWORD mode, events;
  if (console_mode_before_ || !GetConsoleMode(handle_, &mode) ||
      !GetNumberOfConsoleInputEvents(handle_, &events))
    return true;
  if (SetConsoleMode(handle_, mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)))
    console_mode_before_ = mode;
  return true;
}

void File::release_raw() {
  if (!console_mode_before_) return;
  SetConsoleMode(handle_, *console_mode_before_);
  console_mode_before_.reset();
}

void File::flush() {
  if (disk && owned) FlushFileBuffers(handle_);
}

std::optional<Fault> File::check_lock_file() {
  if (lost_) return Fault::error(error_lock_violation, extended_lock_violation);
  if (!lock_file_ || !guarded_ || written_) return std::nullopt;
  // Another run took the lock file for stale while this one stood still: the log may have
  // changed under it, so nothing is written, now or later.
  if (lock_file_->still_ours()) return std::nullopt;
  lost_ = true;
  return Fault::error(error_lock_violation, extended_lock_violation);
}

void File::guard() {
  if (!guarded_ || written_) return;
  written_ = true;
  guarded_write_begins();
}

void File::unguard() {
  if (!written_) return;
  written_ = false;
  guarded_write_ends();
}

}  // namespace dos::windows
