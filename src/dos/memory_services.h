// An in-memory DOS for tests: a small disk of files and directories, a clock, a console,
// and hooks through which a test makes any call answer what DOS could answer.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dos/services.h"

namespace dos {

// What the in-memory DOS's function 4Ch throws: the test's run ends there.
struct ProcessExit {
  uint8_t code;
};

class MemoryServices final : public Services {
 public:
  struct File {
    std::vector<uint8_t> bytes;
    bool read_only = false;
  };

  MemoryServices();

  // The disk, by full DOS name with "\" separators ("C:\BBS\NODE.DAT"); a directory is
  // named without a closing "\" except for a root ("C:\").
  std::map<std::string, File> files;
  std::set<std::string> directories;
  void add_file(const std::string& name, std::string_view bytes, bool read_only = false);
  std::string file_text(const std::string& name) const;  // "" when missing
  bool has_file(const std::string& name) const { return files.count(name) != 0; }

  Version dos_version{6, 22};
  std::set<char> drives{'C'};
  char drive = 'C';
  std::map<char, std::string> current_directories;  // missing: the root
  bool current_directory_fails = false;
  std::deque<DateTime> clock_readings;  // each reading takes the next; the last one stays
  std::string tail;
  uint16_t input_word = device_character | device_console_input | device_console_output;
  uint16_t output_word = device_character | device_console_input | device_console_output;
  Screen screen_size{80, 25};
  std::string keys;                   // keys waiting to be read
  std::deque<KeyRequests> key_requests;  // one per statement check, then none
  std::optional<size_t> disk_space;   // bytes by which disk files can still grow
  std::string device_input;           // what reading a device or standard input delivers

  // What reached the outside: direct console output, the display, and writes to
  // standard output (handle 1), the printer.
  std::string console;
  std::string display;
  std::string redirected_output;
  std::string printer;
  int keys_read = 0;
  int flushes = 0;
  bool watching = false;
  std::vector<std::string> calls;  // "3D C:\BBS\NODE.DAT 40", "40 5 80", ...

  // Hooks: when one returns an answer, that answer is given instead of the disk's.
  std::function<std::optional<Answer<Handle>>(const std::string& name, uint8_t byte)> on_open;
  std::function<std::optional<Answer<Handle>>(const std::string& name)> on_create;
  std::function<std::optional<Answer<uint16_t>>(Handle, size_t asked)> on_read;
  std::function<std::optional<Answer<uint16_t>>(Handle, size_t asked)> on_write;
  std::function<std::optional<Answer<Unit>>(Handle)> on_close;
  std::function<std::optional<Answer<uint64_t>>(Handle, int64_t, Origin)> on_seek;
  std::function<std::optional<Answer<uint16_t>>(Handle)> on_device_info;
  std::function<std::optional<Answer<Unit>>(Handle, uint16_t)> on_set_device_info;
  uint16_t extended = 0;  // the extended error that function 59h reports
  int open_handles() const { return static_cast<int>(open_.size()); }

  Version version() override;
  Answer<Handle> open(const std::string& full_name, uint8_t open_byte) override;
  Answer<Handle> create(const std::string& full_name) override;
  Answer<Unit> close(Handle handle) override;
  Answer<uint16_t> read(Handle handle, std::span<uint8_t> into) override;
  Answer<uint16_t> write(Handle handle, std::span<const uint8_t> bytes) override;
  Answer<uint64_t> seek(Handle handle, int64_t offset, Origin origin) override;
  Answer<uint16_t> device_info(Handle handle) override;
  Answer<Unit> set_device_info(Handle handle, uint16_t word) override;
  uint16_t extended_error() override { return extended; }
  void disk_reset() override { calls.push_back("0D"); }
  char current_drive() override { return drive; }
  bool drive_valid(char letter) override { return drives.count(letter) != 0; }
  Answer<std::string> current_directory(char letter) override;
  DateTime now() override;
  void console_out(std::string_view bytes) override { console += bytes; }
  void display_out(std::string_view bytes) override { display += bytes; }
  Screen screen() override { return screen_size; }
  void flush_keys() override;
  uint8_t read_key() override;
  std::string command_tail() override { return tail; }
  [[noreturn]] void exit(uint8_t code) override { throw ProcessExit{code}; }
  void watch_keys(bool on) override { watching = on; }
  KeyRequests take_key_requests() override;
  void hold_until_key() override;

 private:
  struct Open {
    std::string name;  // file name, or the device name
    uint8_t byte = 0;
    uint64_t position = 0;
    uint16_t device = 0;  // device word of a device, 0 for a file
  };
  std::map<Handle, Open> open_;
  Handle next_handle_ = 5;
  Handle add_open(Open open);
  Open* find(Handle handle);
};

// "C:/BBS\\X" becomes "C:\BBS\X".
std::string memory_name(std::string_view full_name);

}  // namespace dos
