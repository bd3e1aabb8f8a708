#include "lock_file.h"

#include <winternl.h>

#include <algorithm>
#include <random>
#include <thread>

#include "host.h"

namespace dos::windows {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t filetime_per_second = 10'000'000;  // FILETIME counts 100 ns
// A removal or a read that the server refuses for a moment is tried again this often, the
// pause doubling from the first: some 0.25 s in all.
constexpr int removal_tries = 8;
constexpr DWORD first_removal_pause_ms = 2;
// The wait between tries at another's lock file, growing to the longest, so that waiters
// do not crowd out the holder on the server's connection.
constexpr DWORD first_backoff_ms = 1;
constexpr DWORD longest_backoff_ms = 100;
// The owner line and more: what a read of a lock file takes.
constexpr DWORD line_room = 512;

uint64_t value_of(const FILETIME& time) {
  ULARGE_INTEGER value;
  value.LowPart = time.dwLowDateTime;
  value.HighPart = time.dwHighDateTime;
  return value.QuadPart;
}

uint64_t now_stamp() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return value_of(now);
}

int64_t seconds_between(uint64_t earlier, uint64_t later) {
  return (static_cast<int64_t>(later) - static_cast<int64_t>(earlier)) /
         static_cast<int64_t>(filetime_per_second);
}

std::optional<uint64_t> process_start(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
  return value_of(created);
}

// The system's boot, as its kernel keeps it; under Wine the start of the Wine server,
// whose process ids are its own.
std::string boot_identity() {
  SYSTEM_TIMEOFDAY_INFORMATION time_of_day{};
  ULONG size = 0;
  if (NtQuerySystemInformation(SystemTimeOfDayInformation, &time_of_day, sizeof time_of_day,
                               &size) != 0)
    return {};
  return "win" + std::to_string(time_of_day.BootTime.QuadPart);
}

std::string computer_name() {
  char name[MAX_COMPUTERNAME_LENGTH * 4 + 1];
  DWORD size = sizeof name;
  if (!GetComputerNameExA(ComputerNameDnsHostname, name, &size)) return {};
  return std::string(name, size);
}

const log_lock::Owner& this_process() {
  static const log_lock::Owner me = [] {
    log_lock::Owner owner;
    owner.pid = GetCurrentProcessId();
    owner.start = process_start(GetCurrentProcess()).value_or(0);
    owner.host = log_lock::identity_or_none(computer_name());
    owner.boot = log_lock::identity_or_none(boot_identity());
    return owner;
  }();
  return me;
}

// Whether the owner still runs: a process of that id that started when it did.
bool still_running(const log_lock::Owner& owner) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                               static_cast<DWORD>(owner.pid));
  if (process == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;  // none of that id
  bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  std::optional<uint64_t> start = process_start(process);
  CloseHandle(process);
  return !ended && (!start || owner.start == 0 || *start == owner.start);
}

bool exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The first bytes of the file at `path`, the file closed again at once; nothing when it
// cannot be opened.
std::optional<std::string> read_line(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  char text[line_room];
  DWORD got = 0;
  bool read = ReadFile(file, text, sizeof text, &got, nullptr);
  CloseHandle(file);
  return read ? std::string(text, got) : std::string();
}

bool write_all(HANDLE file, const std::string& bytes) {
  DWORD put = 0;
  return WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) &&
         put == bytes.size();
}

// Removes the file at `path`, again after a pause while the server refuses for a moment;
// false when it stays.
bool remove_with_retries(const std::string& path) {
  DWORD pause = first_removal_pause_ms;
  for (int tries = 1;; ++tries) {
    if (DeleteFileA(path.c_str())) return true;
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
    bool for_a_moment = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
                        error == ERROR_LOCK_VIOLATION || error == ERROR_NETNAME_DELETED ||
                        error == ERROR_SEM_TIMEOUT;
    if (!for_a_moment || tries == removal_tries) return false;
    Sleep(pause);
    pause *= 2;
  }
}

// A name beside `path` that no other run, of this machine or another, makes.
std::string unique_name_beside(const std::string& path) {
  static std::minstd_rand random(
      GetCurrentProcessId() ^
      static_cast<unsigned>(Clock::now().time_since_epoch().count()));
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%lu.%08x", GetCurrentProcessId(),
                static_cast<unsigned>(random()));
  return path + suffix;
}

std::string breaking_guard_of(const std::string& path) {
  return path + std::string(log_lock::breaking_guard_suffix);
}

// The age of the breaking guard beside the lock file at `path`, where one stands.
std::optional<int64_t> breaking_guard_age(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA guard;
  if (!GetFileAttributesExA(breaking_guard_of(path).c_str(), GetFileExInfoStandard, &guard))
    return std::nullopt;
  return seconds_between(value_of(guard.ftLastWriteTime), now_stamp());
}

// A lock file as one look saw it, with its stamp on the server.
struct Seen {
  log_lock::Sighting sighting;
  uint64_t stamp = 0;
  bool regular = false;
};

std::optional<Seen> look_at(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  Seen seen;
  seen.stamp = value_of(data.ftLastWriteTime);
  // A directory of that name holds the lock too, judged by its age.
  seen.regular = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  if (seen.regular) {
    seen.sighting.said = read_line(path).value_or("");
    seen.sighting.verdict = log_lock::judge_owner(seen.sighting.said, this_process(), still_running);
  }
  seen.sighting.age = seconds_between(seen.stamp, now_stamp());
  return seen;
}

// Whether the lock file at `path` is still the one that `seen` showed: its line tells a
// later one apart, which may have the same stamp to the second.
bool still_the_one(const std::string& path, const Seen& seen) {
  std::optional<Seen> again = look_at(path);
  if (!again || again->regular != seen.regular) return false;
  if (!seen.regular || seen.sighting.said.empty()) return again->stamp == seen.stamp;
  return again->sighting.said == seen.sighting.said;
}

// Removes the lock file that `seen` showed breakable, as long as it is still that one and,
// where its age decides, old enough by the file server's clock, or since this run first
// saw it (`seen_for` seconds) where the server's stamp lies ahead.
bool break_lock_file(const std::string& path, const Seen& seen, int64_t seen_for) {
  std::string guard = breaking_guard_of(path);
  HANDLE file = CreateFileA(guard.c_str(), GENERIC_WRITE, share_all, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // Another waiter breaks it, or died doing so.
    std::optional<int64_t> age = breaking_guard_age(path);
    if (age && *age > log_lock::stale_lock_file_seconds) DeleteFileA(guard.c_str());
    return false;
  }
  const log_lock::Verdict& verdict = seen.sighting.verdict;
  bool old_enough = verdict.kind == log_lock::Verdict::Kind::dead;
  FILETIME made;
  if (!old_enough && GetFileTime(file, nullptr, nullptr, &made)) {
    int64_t age = seconds_between(seen.stamp, value_of(made));
    old_enough = (age >= 0 ? age : seen_for) >= verdict.least_age;
  }
  CloseHandle(file);
  bool broken = old_enough && still_the_one(path, seen) && remove_with_retries(path);
  // Tried again too: a guard left behind would keep every run from breaking for a minute.
  remove_with_retries(guard);
  return broken;
}

}  // namespace

bool on_network_drive(const std::string& path) {
  char buffer[MAX_PATH];
  DWORD size = GetFullPathNameA(path.empty() ? "." : path.c_str(), sizeof buffer, buffer, nullptr);
  std::string whole = size > 0 && size < sizeof buffer ? std::string(buffer, size) : path;
  if (whole.starts_with("\\\\?\\")) whole.erase(0, 4);
  if (whole.starts_with("\\\\")) return true;
  if (whole.size() < 2 || whole[1] != ':') return false;
  return GetDriveTypeA(whole.substr(0, 2).append("\\").c_str()) == DRIVE_REMOTE;
}

std::string lock_file_of(const std::string& path) {
  size_t slash = path.find_last_of("\\/:");
  size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, name_at) + lower_ascii(std::string_view(path).substr(name_at)) + ".lck";
}

std::optional<log_lock::Sighting> look_at_lock_file(const std::string& path) {
  std::optional<Seen> seen = look_at(path);
  if (!seen) return std::nullopt;
  seen->sighting.guard_age = breaking_guard_age(path);
  return seen->sighting;
}

LockFile::Made LockFile::create_in_place(DWORD& error) {
  HANDLE file = CreateFileA(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? Made::held : Made::failed;
  }
  bool whole = write_all(file, owner_);
  error = whole ? ERROR_SUCCESS : GetLastError();
  CloseHandle(file);
  if (!whole) {
    remove_with_retries(path_);
    return Made::failed;
  }
  // A client that creates by truncating lets two runs make it at once: the one whose line
  // does not read back waits as for another's.
  std::optional<std::string> said = read_line(path_);
  return said && *said != owner_ ? Made::held : Made::taken;
}

LockFile::Made LockFile::make(DWORD& error) {
  std::string unique = unique_name_beside(path_);
  HANDLE file = CreateFileA(unique.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return Made::failed;  // the directory takes no new file: no lock file can be made
  }
  bool whole = write_all(file, owner_);
  error = whole ? ERROR_SUCCESS : GetLastError();
  CloseHandle(file);  // closed before its link and removal: a server may keep an open file
  Made made = Made::failed;
  if (whole) {
    if (CreateHardLinkA(path_.c_str(), unique.c_str(), nullptr)) {
      made = Made::taken;
    } else {
      error = GetLastError();
      // A server without hard links (sshfs under Wine too) may answer so for a name that
      // stands: it is held where the name stands.
      bool stands = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS || exists(path_);
      made = stands ? Made::held : Made::failed;
    }
  }
  remove_with_retries(unique);
  if (made != Made::failed || !whole) return made;
  return create_in_place(error);  // no hard links there
}

std::optional<Fault> LockFile::take(Clock::time_point deadline) {
  if (held_) return std::nullopt;  // a lock file is taken only while none is held
  owner_ = log_lock::owner_line(this_process());
  log_lock::FirstSight first_sight;
  std::minstd_rand random(GetCurrentProcessId());
  DWORD backoff = first_backoff_ms;
  bool tried_again = false;
  for (;;) {
    DWORD error = ERROR_SUCCESS;
    Made made = make(error);
    if (made == Made::taken) {
      held_ = true;
      return std::nullopt;
    }
    // A lock file that cannot be made is no reason to write unguarded.
    if (made == Made::failed) return open_fault(error);
    std::optional<Seen> seen = look_at(path_);
    // Gone meanwhile: tried again at once, the first time after each wait.
    bool again = !seen && !tried_again;
    tried_again = again;
    if (again) continue;
    if (seen) {
      int64_t seen_for = first_sight.seconds_since(seen->sighting.said);
      seen->sighting.age = std::max(seen->sighting.age, seen_for);
      if (seen->sighting.verdict.breakable(seen->sighting.age) &&
          break_lock_file(path_, *seen, seen_for))
        continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Fault::error(error_lock_violation, extended_lock_violation);
    // Somewhere between half the step and the whole of it, so that waiters that began
    // together do not try together.
    std::uniform_int_distribution<DWORD> pick(std::max<DWORD>(backoff / 2, 1), backoff);
    Sleep(std::min<DWORD>(pick(random), static_cast<DWORD>(left.count())));
    backoff = std::min(backoff * 2, longest_backoff_ms);
  }
}

bool LockFile::still_ours() const { return held_ && read_line(path_) == owner_; }

void LockFile::release() {
  if (!held_) return;
  held_ = false;
  // One that stays after the tries names this process, which a run of this machine then
  // finds gone and breaks at once.
  if (read_line(path_) == owner_) remove_with_retries(path_);
}

}  // namespace dos::windows
