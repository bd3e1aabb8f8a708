// An in-memory DOS for tests: a small disk of files and directories, a clock, a console and
// a keyboard. A test sets it up, runs the program over it and reads what reached the outside.
// Faults and a record of the calls come from FaultyServices wrapped around it.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dos/dos_names.h"
#include "dos/services.h"

namespace dos {

// What the in-memory DOS's function 4Ch throws: the test's run ends there.
struct ProcessExit {
  uint8_t code;
};

class MemoryServices final : public Services {
 public:
  // The disk, by full DOS name with "\" separators ("C:\BBS\NODE.DAT"); a directory is
  // named without a closing "\" except for a root ("C:\"). A file brings its directories.
  void add_file(const std::string& name, std::string_view bytes, bool read_only = false);
  void add_directory(const std::string& name) { directories_.insert(dos_spelling(name)); }
  void remove_file(const std::string& name) { files_.erase(dos_spelling(name)); }
  // Another program renames a file: the handles open on it stay with it.
  void rename_file(const std::string& from, const std::string& to);
  bool has_file(const std::string& name) const { return files_.count(dos_spelling(name)) != 0; }
  std::string file_text(const std::string& name) const;  // "" when missing
  std::vector<std::string> file_names() const;

  // The machine. Unless set: DOS 5.0 (as every host answers), drive C: alone and current,
  // every current directory the root, a clock at 1980-01-01 00:00, a console on both
  // standard handles, 80 x 25, no keys, no key requests, no limit to the disk, no device
  // input.
  void set_version(Version version) { version_ = version; }
  void add_drive(char letter) { drives_.insert(letter); }
  void set_current_drive(char letter) { drive_ = letter; }
  void set_current_directory(char drive, const std::string& path) { directories_of_[drive] = path; }
  // Each reading of the clock takes the next; the last one stays.
  void set_clock_readings(std::deque<DateTime> readings) { clock_readings_ = std::move(readings); }
  void set_command_tail(const std::string& tail) { tail_ = tail; }
  void set_input_word(uint16_t word) { input_word_ = word; }    // standard input's device word
  void set_output_word(uint16_t word) { output_word_ = word; }  // standard output's
  void set_screen(Screen size) { screen_ = size; }
  void set_keys(const std::string& keys) { keys_ = keys; }  // keys waiting to be read
  // One per statement check, then none.
  void set_key_requests(std::deque<KeyRequests> requests) { key_requests_ = std::move(requests); }
  // Bytes by which disk files can still grow; nullopt: as many as they like.
  void set_disk_space(std::optional<size_t> bytes) { disk_space_ = bytes; }
  // What reading a device or standard input delivers.
  void set_device_input(const std::string& bytes) { device_input_ = bytes; }

  // What reached the outside: direct console output, the display, writes to standard output
  // (handle 1), the printer; the keys read, the watch, the handles still open.
  const std::string& console() const { return console_; }
  const std::string& display() const { return display_; }
  const std::string& redirected_output() const { return redirected_output_; }
  const std::string& printer() const { return printer_; }
  int keys_read() const { return keys_read_; }
  bool keys_taken() const { return keys_taken_; }
  bool watching() const { return watching_; }
  int open_handles() const { return static_cast<int>(open_.size()); }
  size_t key_requests_left() const { return key_requests_.size(); }

  Version version() override { return version_; }
  // The disk holds DOS names only, no long ones: an open that creates a missing file finds
  // what any other open finds.
  using Services::open;
  Answer<Handle> open(const std::string& full_name, uint8_t open_byte, IfMissing) override;
  Answer<Handle> create(const std::string& full_name) override;
  Answer<Unit> close(Handle handle) override;
  Answer<uint16_t> read(Handle handle, std::span<uint8_t> into) override;
  Answer<uint16_t> write(Handle handle, std::span<const uint8_t> bytes) override;
  // One process: only another handle of the same file can hold it.
  Answer<Unit> lock_for_writing(Handle handle) override;
  Answer<uint64_t> seek(Handle handle, int64_t offset, Origin origin) override;
  Answer<uint16_t> device_info(Handle handle) override;
  Answer<Unit> set_device_info(Handle handle, uint16_t word) override;
  uint16_t extended_error() override { return extended_; }
  void disk_reset() override {}
  char current_drive() override { return drive_; }
  bool drive_valid(char letter) override { return drives_.count(letter) != 0; }
  Answer<std::string> current_directory(char letter) override;
  DateTime now() override;
  void console_out(std::string_view bytes) override { console_ += bytes; }
  void display_out(std::string_view bytes) override { display_ += bytes; }
  Screen screen() override { return screen_; }
  void flush_keys() override {}
  uint8_t read_key() override;
  std::string command_tail() override { return tail_; }
  [[noreturn]] void exit(uint8_t code) override { throw ProcessExit{code}; }
  void take_keys(bool on) override {
    keys_taken_ = on;
    watching_ = watching_ && on;
  }
  void watch_keys(bool on) override {
    keys_taken_ = keys_taken_ || on;
    watching_ = on;
  }
  KeyRequests take_key_requests() override;
  void hold_until_key() override;

 private:
  static constexpr Handle first_free_handle = 5;  // after the five standard handles

  struct File {
    std::vector<uint8_t> bytes;
    bool read_only = false;
  };
  struct Open {
    std::string name;  // file name, or the device name
    uint8_t byte = 0;
    uint64_t position = 0;
    uint16_t device = 0;  // device word of a device, 0 for a file
    bool printer = false;
    bool raw = false;     // a device's raw mode, set through IOCTL 4401h
    bool locked = false;  // holds the file for its writes
    std::shared_ptr<File> file = nullptr;  // a disk file's: open still when renamed or removed
  };
  Handle add_open(Open open, std::shared_ptr<File> file = nullptr);
  Open* find(Handle handle);
  // A failing answer, its code (or `extended`) the extended error from now on.
  template <class T>
  Answer<T> fail(uint16_t code, uint16_t extended = 0);
  std::optional<Answer<Handle>> before_the_file(const std::string& name, uint8_t open_byte);

  std::map<std::string, std::shared_ptr<File>> files_;
  std::set<std::string> directories_{"C:\\"};
  std::map<Handle, Open> open_;
  uint16_t extended_ = 0;

  Version version_{5, 0};
  std::set<char> drives_{'C'};
  char drive_ = 'C';
  std::map<char, std::string> directories_of_;  // current directories; missing: the root
  std::deque<DateTime> clock_readings_;
  std::string tail_;
  uint16_t input_word_ = device_character | device_console_input | device_console_output;
  uint16_t output_word_ = device_character | device_console_input | device_console_output;
  Screen screen_{80, 25};
  std::string keys_;
  std::deque<KeyRequests> key_requests_;
  std::optional<size_t> disk_space_;
  std::string device_input_;

  std::string console_;
  std::string display_;
  std::string redirected_output_;
  std::string printer_;
  int keys_read_ = 0;
  bool keys_taken_ = false;
  bool watching_ = false;
};

}  // namespace dos
