// The DOS services that the runtime stands on: one narrow interface, answered by the host
// back end (POSIX) in the program and by the in-memory back end in tests. Everything above
// this header speaks DOS: function numbers, DOS error codes, device words, critical errors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace dos {

using Handle = uint16_t;

inline constexpr Handle standard_input = 0;
inline constexpr Handle standard_output = 1;

// DOS error codes the back ends answer with.
enum : uint16_t {
  error_invalid_function = 1,
  error_file_not_found = 2,
  error_path_not_found = 3,
  error_too_many_open_files = 4,
  error_access_denied = 5,
  error_invalid_handle = 6,
  error_invalid_access = 0x0C,
  error_invalid_data = 0x0D,
  error_invalid_drive = 0x0F,
  error_seek = 0x19,
};

// Extended error values (function 59h) the runtime looks at.
enum : uint16_t {
  extended_sharing_violation = 0x20,
  extended_lock_violation = 0x21,
  extended_directory_full = 0x52,
};

// Critical-error codes (interrupt 24h, low byte of DI).
enum : uint8_t {
  critical_write_protected = 0x00,
  critical_unknown_unit = 0x01,
  critical_not_ready = 0x02,
  critical_unknown_media = 0x07,
  critical_out_of_paper = 0x09,
  critical_write_fault = 0x0A,
  critical_read_fault = 0x0B,
  critical_general_failure = 0x0C,
};

// A critical error that stood behind a failing call: its code, whether it struck a
// character device (bit 7 of the device header's attribute) and the extended error then.
struct Critical {
  uint8_t code = critical_general_failure;
  bool on_device = false;
  uint16_t extended = 0;
};

struct Unit {};

// What DOS says back: a value, or a DOS error code; a critical error can stand behind a
// failure, and then the error code is not looked at.
template <class T>
struct Answer {
  Answer() = default;
  Answer(T v) : value(std::move(v)) {}
  Answer(T v, uint16_t code, std::optional<Critical> behind = std::nullopt)
      : value(std::move(v)), error(code), critical(behind) {}

  T value{};
  uint16_t error = 0;
  std::optional<Critical> critical;

  bool ok() const { return error == 0 && !critical; }
};

struct Version {
  uint8_t major = 0;
  uint8_t minor = 0;
};

// Functions 2Ah and 2Ch together.
struct DateTime {
  int year = 1980;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int hundredths = 0;
};

enum class Origin : uint8_t { start = 0, current = 1, end = 2 };

// Device word bits of IOCTL 4400h.
enum : uint16_t {
  device_console_input = 0x01,
  device_console_output = 0x02,
  device_null = 0x04,
  device_raw = 0x20,
  device_character = 0x80,
};

// Open byte of function 3Dh: access in bits 0-2, sharing in bits 4-6.
enum : uint8_t {
  open_read = 0x00,
  open_write = 0x01,
  open_read_write = 0x02,
  share_compatibility = 0x00,
  share_deny_none = 0x40,
};

// Size of the text screen.
struct Screen {
  int width = 80;
  int height = 25;
};

// What the keyboard watch has recorded since it was last asked.
struct KeyRequests {
  bool break_request = false;
  bool pause_request = false;
  bool printer_toggle = false;
};

class Services {
 public:
  virtual ~Services() = default;

  virtual Version version() = 0;                                                     // 30h
  // Full DOS names: "C:\BBS\NODE.DAT", upper case, "\" or "/" between components.
  virtual Answer<Handle> open(const std::string& full_name, uint8_t open_byte) = 0;  // 3Dh
  virtual Answer<Handle> create(const std::string& full_name) = 0;  // 3Ch, attribute 0
  virtual Answer<Unit> close(Handle handle) = 0;                      // 3Eh
  virtual Answer<uint16_t> read(Handle handle, std::span<uint8_t> into) = 0;         // 3Fh
  // 40h. Zero bytes cut the file at the handle's position (the file ends there).
  virtual Answer<uint16_t> write(Handle handle, std::span<const uint8_t> bytes) = 0;
  // 42h: the new position from the start. Positions are 64-bit, as host files are.
  virtual Answer<uint64_t> seek(Handle handle, int64_t offset, Origin origin) = 0;
  virtual Answer<uint16_t> device_info(Handle handle) = 0;                           // 4400h
  virtual Answer<Unit> set_device_info(Handle handle, uint16_t word) = 0;            // 4401h
  virtual uint16_t extended_error() = 0;                                             // 59h
  virtual void disk_reset() = 0;                                                     // 0Dh

  // Drives are named by their letters, 'A' to 'Z'.
  virtual char current_drive() = 0;                    // 19h
  virtual bool drive_valid(char drive) = 0;            // 36h
  // 47h: the path below the root, without drive or leading "\" ("" for the root).
  virtual Answer<std::string> current_directory(char drive) = 0;

  virtual DateTime now() = 0;  // 2Ah and 2Ch

  // 06h: bytes to standard output as they are, following a redirection; never fails.
  virtual void console_out(std::string_view bytes) = 0;
  // The display: the terminal that standard output is when it is not redirected.
  virtual void display_out(std::string_view bytes) = 0;
  virtual Screen screen() = 0;
  virtual void flush_keys() = 0;  // 0Ch/00h
  virtual uint8_t read_key() = 0;  // 07h, no echo

  // The command tail as the platform hands it over.
  virtual std::string command_tail() = 0;

  // 4Ch: ends the process with the exit code.
  [[noreturn]] virtual void exit(uint8_t code) = 0;

  // Keyboard watch: installed between start-up and the ending.
  virtual void watch_keys(bool on) = 0;
  virtual KeyRequests take_key_requests() = 0;
  // Holds until a key ends a pause (or a break request arrives during it).
  virtual void hold_until_key() = 0;
};

}  // namespace dos
