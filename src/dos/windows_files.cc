// Files and devices on Win32: DOS names opened with CreateFile under the share modes of
// their open byte, DOS handles of our own, and Win32 errors turned into DOS answers.
#include <algorithm>
#include <chrono>
#include <string_view>
#include <vector>

#include "dos/windows_state.h"

namespace dos {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto sharing_poll = std::chrono::milliseconds(10);

// DOS gives the first free handle from 5 on: 0 to 4 are the standard ones.
constexpr Handle first_file_handle = 5;

// A DOS name split where its last component begins; the drive it names, if any.
struct Name {
  std::string text;       // up to the first NUL, as DOS reads it
  std::string directory;  // the part before the last component, its separator kept
  std::string last;
};

Name split_name(const std::string& full_name) {
  Name name;
  name.text = full_name.substr(0, full_name.find('\0'));
  size_t start = name.text.find_last_of("\\/");
  if (start == std::string::npos) start = name.text.size() >= 2 && name.text[1] == ':' ? 2 : 0;
  else ++start;
  name.directory = name.text.substr(0, start);
  name.last = name.text.substr(start);
  return name;
}

char drive_of(const std::string& text, char current) {
  return text.size() >= 2 && text[1] == ':' ? upper_ascii(text[0]) : current;
}

bool is_directory(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.empty() ? "." : path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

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
std::optional<std::string> matched_directories(const Name& name) {
  if (name.directory.empty()) return std::nullopt;
  auto directory = matched_path(name.directory);
  if (!directory) return std::nullopt;
  return *directory + name.last;
}

// What DOS refuses before it looks, and Win32 would not: an empty component (Win32 runs
// "BBS\\NODE.DAT" together) and a wildcard in a directory on the way (to Win32 a bad name,
// which reads as "file not found"). Both are "path not found".
std::optional<Fault> path_fault(const Name& name) {
  std::string_view rest = name.directory;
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
    case share_deny_none: return FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    default:                                                                     // compatibility
      return access == open_read ? FILE_SHARE_READ
                                 : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  }
}

std::string device_path(Device device, uint8_t access, const std::string& lpt1) {
  switch (device) {
    case Device::con: return access == open_read ? "CONIN$" : "CONOUT$";
    case Device::nul: return "NUL";
    case Device::prn:
    case Device::lpt1: return lpt1;
    case Device::lpt2: return "\\\\.\\LPT2";
    case Device::lpt3: return "\\\\.\\LPT3";
    case Device::aux:
    case Device::com1: return "\\\\.\\COM1";
    case Device::com2: return "\\\\.\\COM2";
    case Device::com3: return "\\\\.\\COM3";
    case Device::com4: return "\\\\.\\COM4";
    case Device::clock: break;
  }
  return {};
}

Answer<Handle> open_device(HostServices::State& state, Device device, uint8_t access) {
  if (device == Device::clock) return state.fail<Handle>(Fault::error(error_access_denied));
  std::string path = device_path(device, access, state.options.lpt1);
  HANDLE handle = CreateFileA(path.c_str(), desired_access(access),
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return state.fail<Handle>(device_fault(GetLastError()));
  OpenFile file;
  file.handle = handle;
  file.device = device;
  // A printer that is a file (QUIBREL_LPT1 naming one) only grows.
  if (is_printer(device) && GetFileType(handle) == FILE_TYPE_DISK) {
    LARGE_INTEGER none{};
    SetFilePointerEx(handle, none, nullptr, FILE_END);
  }
  return state.add(file);
}

// A DOS device name stands in every directory, but the directory must be there.
std::optional<Answer<Handle>> open_if_device(HostServices::State& state, const Name& name,
                                             uint8_t access) {
  std::optional<Device> device = device_named(name.last);
  if (!device) return std::nullopt;
  if (!name.directory.empty() && !is_directory(name.directory) &&
      !(name.directory.size() == 2 && name.directory[1] == ':')) {
    auto matched = matched_path(name.directory);
    if (!matched || !is_directory(*matched))
      return state.fail<Handle>(Fault::error(error_path_not_found));
  }
  return open_device(state, *device, access);
}

// A host holds a lock on the bytes (a node record, say) for a moment: the read or write
// is tried again, within the bound of the wait for a held file, before it fails. (Wine
// does not make another process's reads and writes meet such locks; Windows does.)
bool lock_waited_for(DWORD error, Clock::time_point deadline) {
  if (error != ERROR_LOCK_VIOLATION || Clock::now() >= deadline) return false;
  Sleep(static_cast<DWORD>(sharing_poll.count()));
  return true;
}

bool is_character(const OpenFile& file) {
  return file.device || GetFileType(file.handle) == FILE_TYPE_CHAR;
}

}  // namespace

OpenFile* HostServices::State::file(Handle handle) {
  auto found = files.find(handle);
  if (found != files.end()) return &found->second;
  // Standard handles are open from the start, as the process inherited them; one the
  // parent gave none is invalid, and what was meant for it is lost.
  if (handle > 2 || standard_closed[handle]) return nullptr;
  static constexpr DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE inherited = GetStdHandle(which[handle]);
  if (inherited == nullptr || inherited == INVALID_HANDLE_VALUE) return nullptr;
  OpenFile& standard = files[handle];
  standard.handle = inherited;
  standard.owned = false;
  standard.disk_file = GetFileType(inherited) == FILE_TYPE_DISK;
  return &standard;
}

Answer<Handle> HostServices::State::add(OpenFile file) {
  Handle handle = first_file_handle;
  for (const auto& [taken, open] : files) {
    if (taken < handle) continue;
    if (taken != handle) break;
    ++handle;
  }
  if (handle == 0xFFFF) {
    CloseHandle(file.handle);
    return fail<Handle>(Fault::error(error_too_many_open_files));
  }
  files[handle] = file;
  return {handle};
}

Answer<Handle> HostServices::open(const std::string& full_name, uint8_t open_byte,
                                  IfMissing if_missing) {
  State& state = *state_;
  if (state.last_refusal.refuses(full_name, open_byte)) return state.fail<Handle>(sharing_refusal());
  if (!is_known_open(open_byte)) return state.fail<Handle>(Fault::error(error_invalid_access));
  uint8_t access = access_of(open_byte);
  Name name = split_name(full_name);
  if (auto fault = path_fault(name)) return state.fail<Handle>(*fault);
  if (auto device = open_if_device(state, name, access)) return *device;

  // Opens that keep other writers out wait a while for another process that holds the
  // file (another node writing the log) to let go of it.
  uint8_t sharing = sharing_of(open_byte);
  bool waits = keeps_writers_out(open_byte);
  auto deadline = Clock::now() + state.options.lock_wait;
  std::string path = name.text;
  bool matched = false;
  HANDLE handle;
  for (;;) {
    handle = CreateFileA(win32_path(path).c_str(), desired_access(access), share_mode(access, sharing),
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) break;
    DWORD error = GetLastError();
    if ((error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) && !matched) {
      matched = true;
      auto other = if_missing == IfMissing::create ? matched_directories(name) : matched_path(path);
      if (other && *other != path) {
        path = *other;
        continue;
      }
    }
    if (error == ERROR_SHARING_VIOLATION && waits && Clock::now() < deadline) {
      Sleep(static_cast<DWORD>(sharing_poll.count()));
      continue;
    }
    Fault fault = open_fault(error);
    if (error == ERROR_SHARING_VIOLATION && waits) state.last_refusal.note(full_name);
    return state.fail<Handle>(fault);
  }
  OpenFile file;
  file.handle = handle;
  file.drive = drive_of(name.text, current_drive());
  file.disk_file = GetFileType(handle) == FILE_TYPE_DISK;
  file.keeps_writers_out = file.disk_file && waits;
  return state.add(file);
}

Answer<Handle> HostServices::create(const std::string& full_name) {
  State& state = *state_;
  Name name = split_name(full_name);
  if (auto fault = path_fault(name)) return state.fail<Handle>(*fault);
  if (auto device = open_if_device(state, name, open_read_write)) return *device;
  if (name.last.empty() || name.last.find_first_of("*?") != std::string::npos) {
    return state.fail<Handle>(Fault::error(error_path_not_found));
  }
  // A new file takes its 8.3 name in lower case, as on every host. An existing one (another
  // node created it in the meantime) is opened, and its bytes left alone.
  std::string directory = name.directory;
  std::string path = directory + lower_ascii(name.last);
  bool matched = false;
  HANDLE handle;
  for (;;) {
    handle = CreateFileA(win32_path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) break;
    DWORD error = GetLastError();
    if (error == ERROR_PATH_NOT_FOUND && !matched && !directory.empty()) {
      matched = true;
      if (auto other = matched_path(directory)) {
        path = *other + lower_ascii(name.last);
        continue;
      }
    }
    if (error == ERROR_SHARING_VIOLATION) {
      // Another node made it and holds it, the log say: it is there, as asked. A handle
      // without access shares with any holder; the open that follows waits for it.
      handle = CreateFileA(win32_path(path).c_str(), 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (handle != INVALID_HANDLE_VALUE) break;
    }
    Fault fault = open_fault(error);
    if (error == ERROR_FILE_NOT_FOUND) fault = Fault::error(error_path_not_found);
    return state.fail<Handle>(fault);
  }
  OpenFile file;
  file.handle = handle;
  file.drive = drive_of(name.text, current_drive());
  file.disk_file = GetFileType(handle) == FILE_TYPE_DISK;
  return state.add(file);
}

Answer<Unit> HostServices::close(Handle handle) {
  State& state = *state_;
  OpenFile* file = state.file(handle);
  if (file == nullptr) return state.fail<Unit>(Fault::error(error_invalid_handle));
  OpenFile closing = *file;
  state.files.erase(handle);
  if (handle <= 2) state.standard_closed[handle] = true;
  state.release_raw(closing);
  if (closing.guarded) {
    OVERLAPPED whole{};
    UnlockFileEx(closing.handle, 0, MAXDWORD, MAXDWORD, &whole);
  }
  bool closed = !closing.owned || CloseHandle(closing.handle);
  DWORD error = GetLastError();
  state.unguard(closing);
  if (!closed) return state.fail<Unit>(write_fault(error, is_character(closing)));
  return {};
}

Answer<uint16_t> HostServices::read(Handle handle, std::span<uint8_t> into) {
  State& state = *state_;
  OpenFile* file = state.file(handle);
  if (file == nullptr) return state.fail<uint16_t>(Fault::error(error_invalid_handle));
  DWORD wanted = static_cast<DWORD>(std::min<size_t>(into.size(), 0xFFFF));
  auto deadline = Clock::now() + state.options.lock_wait;
  for (;;) {
    DWORD got = 0;
    if (ReadFile(file->handle, into.data(), wanted, &got, nullptr))
      return {static_cast<uint16_t>(got)};
    DWORD error = GetLastError();
    // The writer of a pipe has gone: its end.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return {0};
    if (lock_waited_for(error, deadline)) continue;
    return state.fail<uint16_t>(read_fault(error, is_character(*file)));
  }
}

Answer<uint16_t> HostServices::write(Handle handle, std::span<const uint8_t> bytes) {
  State& state = *state_;
  OpenFile* file = state.file(handle);
  if (file == nullptr) return state.fail<uint16_t>(Fault::error(error_invalid_handle));
  state.guard(*file);
  if (bytes.empty()) {  // the file ends at the position
    if (!file->disk_file) return {0};
    if (!SetEndOfFile(file->handle))
      return state.fail<uint16_t>(write_fault(GetLastError(), false));
    return {0};
  }
  size_t wanted = std::min<size_t>(bytes.size(), 0xFFFF);
  size_t done = 0;
  auto deadline = Clock::now() + state.options.lock_wait;
  while (done < wanted) {
    DWORD put = 0;
    if (WriteFile(file->handle, bytes.data() + done, static_cast<DWORD>(wanted - done), &put,
                  nullptr)) {
      if (put == 0) break;
      done += put;
      continue;
    }
    DWORD error = GetLastError();
    done += put;
    if (lock_waited_for(error, deadline)) continue;
    if (is_short_write(error)) break;
    return state.fail<uint16_t>(write_fault(error, is_character(*file)));
  }
  return {static_cast<uint16_t>(done)};
}

Answer<Unit> HostServices::lock_for_writing(Handle handle) {
  State& state = *state_;
  OpenFile* file = state.file(handle);
  if (file == nullptr) return state.fail<Unit>(Fault::error(error_invalid_handle));
  if (!file->keeps_writers_out || file->guarded) return {};
  // The whole file, as the POSIX back end's record lock: Wine maps it onto a POSIX lock
  // of the host file, and Samba onto the server's, so Linux nodes see it too. Tried again
  // a little later each time, up to the bound.
  auto deadline = Clock::now() + state.options.lock_wait;
  DWORD pause_ms = 1;
  constexpr DWORD longest_pause_ms = 50;
  for (;;) {
    OVERLAPPED whole{};
    if (LockFileEx(file->handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                   MAXDWORD, &whole))
      break;
    DWORD error = GetLastError();
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING)
      return state.fail<Unit>(Fault::error(error_lock_violation, extended_lock_violation));
    if (Clock::now() >= deadline)
      return state.fail<Unit>(Fault::error(error_lock_violation, extended_lock_violation));
    Sleep(pause_ms);
    pause_ms = std::min(pause_ms * 2, longest_pause_ms);
  }
  file->guarded = true;
  return {};
}

Answer<uint64_t> HostServices::seek(Handle handle, int64_t offset, Origin origin) {
  State& state = *state_;
  OpenFile* file = state.file(handle);
  if (file == nullptr) return state.fail<uint64_t>(Fault::error(error_invalid_handle));
  DWORD method;
  switch (origin) {
    case Origin::start: method = FILE_BEGIN; break;
    case Origin::current: method = FILE_CURRENT; break;
    case Origin::end: method = FILE_END; break;
    default: return state.fail<uint64_t>(Fault::error(error_invalid_function));
  }
  if (!file->disk_file) return {0};  // a device or pipe has no position
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  LARGE_INTEGER position{};
  if (!SetFilePointerEx(file->handle, distance, &position, method)) {
    return state.fail<uint64_t>(seek_fault(GetLastError()));
  }
  return {static_cast<uint64_t>(position.QuadPart)};
}

Answer<uint16_t> HostServices::device_info(Handle handle) {
  State& state = *state_;
  OpenFile* file = state.file(handle);
  if (file == nullptr) return state.fail<uint16_t>(Fault::error(error_invalid_handle));
  DWORD type = GetFileType(file->handle);
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
    return state.fail<uint16_t>(Fault::error(error_invalid_handle));
  }
  if (file->device || type == FILE_TYPE_CHAR) {
    uint16_t word = device_character;
    DWORD mode;
    if (file->device == Device::con || GetConsoleMode(file->handle, &mode)) {
      word |= device_console_input | device_console_output;
    }
    if (file->device == Device::nul) word |= device_null;
    if (file->raw) word |= device_raw;
    return {word};
  }
  // A disk file (or a pipe, which DOS has not): the drive number, A = 0.
  char drive = file->drive != 0 ? file->drive : current_drive();
  return {static_cast<uint16_t>((drive - 'A') & 0x3F)};
}

Answer<Unit> HostServices::set_device_info(Handle handle, uint16_t word) {
  State& state = *state_;
  OpenFile* file = state.file(handle);
  if (file == nullptr) return state.fail<Unit>(Fault::error(error_invalid_handle));
  if ((word & 0xFF00) != 0) return state.fail<Unit>(Fault::error(error_invalid_data));
  if (!is_character(*file)) return state.fail<Unit>(Fault::error(error_invalid_function));
  bool raw = (word & device_raw) != 0;
  if (raw) state.make_raw(*file);
  else state.release_raw(*file);
  file->raw = raw;
  return {};
}

void HostServices::disk_reset() {
  for (auto& [handle, file] : state_->files) {
    if (file.disk_file && file.owned) FlushFileBuffers(file.handle);
  }
}

}  // namespace dos
