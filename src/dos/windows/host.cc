// Construction, the drives and working directory, the clock and the command tail, on Win32.
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "host.h"
#include "look.h"  // the host owns its look

namespace dos {

namespace {

// The command line after the program name, as Windows hands it over. Quotes in the tail are
// the tail's own, as COMMAND.COM passes them. In the OEM code page, as DOS text is.
std::string tail_of_command_line() {
  std::wstring_view line = GetCommandLineW();
  // The program's name ends at the first blank or tab outside quotes; a quote anywhere in
  // it opens or closes them ("C:\my dir"\q.exe), as the C run-time reads it.
  size_t end = 0;
  for (bool quoted = false; end < line.size(); ++end) {
    if (line[end] == L'"') quoted = !quoted;
    if (!quoted && (line[end] == L' ' || line[end] == L'\t')) break;
  }
  std::wstring_view tail = line.substr(end);
  if (tail.empty()) return {};
  int size = WideCharToMultiByte(CP_OEMCP, 0, tail.data(), static_cast<int>(tail.size()),
                                 nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(size > 0 ? size : 0), '\0');
  if (size > 0)
    WideCharToMultiByte(CP_OEMCP, 0, tail.data(), static_cast<int>(tail.size()), text.data(),
                        size, nullptr, nullptr);
  if (text.size() > command_area) text.resize(command_area);
  return text;
}

// The 8.3 form of a Windows path, upper case as DOS writes it; the path itself where the
// volume keeps no short names.
std::string short_path(const std::string& path) {
  char buffer[MAX_PATH];
  DWORD size = GetShortPathNameA(path.c_str(), buffer, sizeof buffer);
  std::string shortened = size > 0 && size < sizeof buffer ? std::string(buffer, size) : path;
  return upper_ascii(shortened);
}

// The directory of "X:\..." below its root, or nothing for another form (a UNC path).
std::optional<std::string> below_root(const std::string& path) {
  if (path.size() < 3 || path[1] != ':' || !is_separator(path[2])) return std::nullopt;
  std::string below = path.substr(3);
  while (!below.empty() && is_separator(below.back())) below.pop_back();
  return below;
}

}  // namespace

// QUIBREL_DRIVES means nothing here, where drive letters are the system's own; the printer
// may be sent elsewhere (a shared printer, "\\host\printer"), and the log's guard is the
// share mode the system enforces, so QUIBREL_LOCKING is not asked either.
HostOptions host_options_from(int, char**) {
  HostOptions options;
  options.command_tail = tail_of_command_line();
  options.lpt1 = "\\\\.\\LPT1";
  if (const char* lpt1 = std::getenv("QUIBREL_LPT1"); lpt1 != nullptr && *lpt1 != '\0') {
    options.lpt1 = lpt1;
  }
  return options;
}

// Of the settings only QUIBREL_LPT1 is read here, and any value of it is taken.
std::optional<std::string> refused_setting_of(const HostOptions&) { return std::nullopt; }

std::unique_ptr<Host> make_host(HostOptions options) {
  return std::make_unique<windows::WindowsHost>(std::move(options));
}

namespace windows {

WindowsHost::WindowsHost(HostOptions options) : options_(std::move(options)) {
  // Names are DOS text, in the OEM code page, as the command tail they come from is.
  SetFileApisToOEM();
  // No dialog box for a drive without a disk: the failure comes back as an error.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

WindowsHost::~WindowsHost() = default;

const WindowsHost::Here& WindowsHost::here() {
  if (here_) return *here_;
  here_ = Here{};
  char buffer[MAX_PATH];
  DWORD size = GetCurrentDirectoryA(sizeof buffer, buffer);
  if (size == 0 || size >= sizeof buffer) return *here_;
  std::string cwd(buffer, size);
  if (auto below = below_root(cwd)) {
    here_->drive = upper_ascii(cwd[0]);
    here_->directory = below_root(short_path(cwd));
  }
  return *here_;
}

bool WindowsHost::drive_valid(char drive) {
  drive = upper_ascii(drive);
  if (drive < 'A' || drive > 'Z') return false;
  return (GetLogicalDrives() >> (drive - 'A')) & 1;
}

Result<std::string> WindowsHost::current_directory(char drive) {
  drive = upper_ascii(drive);
  const Here& here = this->here();
  if (drive == here.drive) {
    // A working directory on no drive (a UNC path) has no current directory.
    if (!here.directory) return Fault::error(error_path_not_found);
    return *here.directory;
  }
  // Another drive's current directory, as the system keeps one for each drive.
  char name[] = {drive, ':', '\0'};
  char buffer[MAX_PATH];
  DWORD size = GetFullPathNameA(name, sizeof buffer, buffer, nullptr);
  if (size == 0 || size >= sizeof buffer) return std::string();
  return below_root(short_path(std::string(buffer, size))).value_or("");
}

DateTime WindowsHost::now() {
  SYSTEMTIME local;
  GetLocalTime(&local);
  return {local.wYear,   local.wMonth,  local.wDay,
          local.wHour,   local.wMinute, local.wSecond > 59 ? 59 : local.wSecond,
          local.wMilliseconds / 10};
}

// Every handle and console mode has been given back by the ending; nothing is buffered.
void WindowsHost::exit(uint8_t code) { ExitProcess(code); }

}  // namespace windows
}  // namespace dos
