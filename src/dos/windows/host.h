// The Win32 host under the DOS rules (dos/host_services.h): Windows has DOS's shapes
// natively (drive letters, "\", names in any case with 8.3 aliases, share modes, a console
// that tells Ctrl+C from Ctrl+Break), so the back end hands DOS names to the system, looks
// up only what the system does not know under the 8-and-3 rules, and turns Win32 errors
// into DOS answers.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX  // std::min and std::max, not the macros
#endif
#include <windows.h>

#include <memory>
#include <optional>
#include <string>

#include "dos/host.h"
#include "lock_file.h"

namespace dos::windows {

class WindowsHost;
class WindowsLook;

// A Win32 handle this back end holds for one DOS handle.
class File final : public HostFile {
 public:
  File(WindowsHost& host, HANDLE handle) : host_(host), handle_(handle) {}
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // How it was opened.
  bool owned = true;   // false for a standard handle this process inherited
  bool device = false; // opened under a DOS device name
  bool disk = false;   // a file on a disk
  bool appends = false;  // every write goes to the end: a printer that is a file
  // A disk file opened by name: the name, access and sharing it was opened with, for the
  // look at the name once it is locked.
  std::string opened_as;
  DWORD access = 0;
  DWORD sharing = 0;

  bool disk_file() const override { return disk; }
  bool is_character() override;
  std::optional<Fault> close() override;
  Result<uint16_t> read(std::span<uint8_t> into) override;
  Result<uint16_t> write(std::span<const uint8_t> bytes) override;
  std::optional<Fault> cut() override;
  Result<uint64_t> seek(int64_t offset, Origin origin) override;
  std::optional<Fault> acquire_lock_until(std::chrono::steady_clock::time_point deadline) override;
  bool names_same_file() override;
  std::optional<Fault> adopt_file_named_now(std::chrono::steady_clock::time_point deadline) override;
  Result<DeviceFacts> device_facts() override;
  bool set_raw(bool raw) override;
  void flush() override;

 private:
  // A locked file being written holds back the ending of the process that a closed console
  // window or a shutdown brings (console.cc), from its first write to its close.
  void guard();
  void unguard();
  void release_raw();

  WindowsHost& host_;
  HANDLE handle_;
  // Before the first write under the lock file: nothing written after a lost lock.
  std::optional<Fault> check_lock_file();

  bool closed_ = false;
  bool guarded_ = false;  // locked for its writes, until its close
  // On a network drive, the lock file beside it, taken before the byte-range lock; the file
  // then opened anew by its name (`renewed`), whatever was renamed while this run waited.
  std::unique_ptr<LockFile> lock_file_;
  bool renewed_ = false;
  bool lost_ = false;  // another run broke the lock file and took it
  bool written_ = false;  // guarded, and written to
  std::optional<DWORD> console_mode_before_;  // a console input this handle made raw
};

class WindowsHost final : public Host {
 public:
  explicit WindowsHost(HostOptions options);
  ~WindowsHost() override;

  Result<Opened> open_file(const DosName& name, const OpenRequest& request) override;
  Result<Opened> create_file(const DosName& name) override;
  std::optional<Fault> directory_fault(const DosName& name) override;
  Result<Opened> open_device(Device device, uint8_t access) override;
  std::unique_ptr<HostFile> standard_file(Handle handle) override;

  char current_drive() override { return here().drive; }
  bool drive_valid(char drive) override;
  Result<std::string> current_directory(char drive) override;
  DateTime now() override;
  std::string command_tail() override { return options_.command_tail; }
  [[noreturn]] void exit(uint8_t code) override;

  void console_out(std::string_view bytes) override;
  void display_out(std::string_view bytes) override { console_out(bytes); }
  Screen screen() override;
  void flush_keys() override;
  std::optional<uint8_t> read_console_key() override;
  uint8_t read_input_byte() override;

  void take_keys(KeyWatch& keys) override;
  void give_keys_back() override;
  void watch_keys(bool) override {}  // the console echoes no key a program reads by events
  void look_for_keys(KeyWatch& keys) override;
  void wait_for_key(KeyWatch& keys) override;
  HostLook* look() override;  // look.cc: quibrel-check's questions

  // How long a wait for another process's hold on a file lasts.
  std::chrono::milliseconds bound() const { return options_.lock_wait; }
  std::chrono::milliseconds lock_wait() const override { return bound(); }

 private:
  // Where the working directory lies: its drive, and the DOS text of the directory below
  // the drive's root in its 8.3 form, or nothing for a working directory on no drive.
  struct Here {
    char drive = 'C';
    std::optional<std::string> directory;
  };
  const Here& here();  // taken once: the process never changes its working directory

  HostOptions options_;
  std::optional<Here> here_;
  std::unique_ptr<WindowsLook> look_;
};

// DOS names as the opens of files.cc reach them, for the dry run's look as well.
inline constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
bool is_directory(const std::string& path);
// Under the 8-and-3 rules where the system does not know a component by its name.
std::optional<std::string> matched_path(const std::string& text);
std::optional<std::string> matched_directories(const DosName& name);
std::optional<Fault> path_fault(const DosName& name);  // what DOS refuses before it looks
std::string win32_path(const std::string& path);
DWORD desired_access(uint8_t access);
DWORD share_mode(uint8_t access, uint8_t sharing);
std::string device_path(Device device, uint8_t access, const std::string& lpt1);
// A file the system opened, with its read-only attribute where it was opened to write.
Opened opened(std::unique_ptr<File> file, HANDLE handle, bool writing);

// Win32 errors as DOS answers (errors.cc). Windows kept DOS's numbers: most codes below 59h
// are the DOS error itself, 13h to 1Fh the critical errors.
Fault open_fault(DWORD error);
Fault device_fault(DWORD error);  // opening a DOS device
Fault read_fault(DWORD error, bool on_device);
Fault write_fault(DWORD error, bool on_device);
bool is_short_write(DWORD error);  // the disk is full: fewer bytes written
Fault seek_fault(DWORD error);

// The console's input handle when standard input is the console, else nothing.
std::optional<HANDLE> console_input();
// The guarded writes under way, which a closed console window waits for (console.cc).
void guarded_write_begins();
void guarded_write_ends();

}  // namespace dos::windows
