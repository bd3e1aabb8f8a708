// The DOS services that the runtime stands on: one narrow interface, answered by a host
// back end in the program and by the in-memory back end in tests. Everything above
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
  error_lock_violation = 0x21,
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
  open_access_mask = 0x07,
  open_sharing_mask = 0x70,
};

// What the caller of an open does when the file is missing: the high nibble of the action
// of function 6Ch (extended open/create). `fail`: it stops there, as for a file it only
// reads. `create`: it creates the file (3Ch) and opens it again, as for node.dat and the
// log. A host with long names takes the last component of such a name only for the entry
// whose whole name it is, in any case, never for a longer name whose 8-and-3 form it is:
// "quibrel.log-20240101" is not the QUIBREL.LOG the caller would create. The directories
// on the way are found as for any open.
enum class IfMissing : uint8_t { fail = 0, create = 1 };

// Size of the text screen.
struct Screen {
  int width = 80;
  int height = 25;
};

// What the keyboard watch has recorded since it was last asked. A break that came while a
// pause was pending ended it and is neither; the printer copy switches when Ctrl+PrtSc was
// pressed an odd number of times.
struct KeyRequests {
  bool break_request = false;
  bool pause_request = false;
  bool printer_toggle = false;
};

// What the sysop hears of besides the screen: a failure's report, or a warning.
enum class Notice : uint8_t { failure, warning };

// Each call answers as DOS does. A failing call names its DOS error code, and the extended
// error (59h) tells more; where a critical error (interrupt 24h) stands behind a failure,
// the error code is not looked at. The codes each call may answer are listed with it.
class Services {
 public:
  virtual ~Services() = default;

  // 30h. Never fails.
  virtual Version version() = 0;

  // 3Dh: opens a file or a DOS device by its full name ("C:\BBS\NODE.DAT", upper case, "\" or
  // "/" between components) with the access and sharing of the open byte.
  // Fails with 2 (file not found), 3 (path not found: a directory on the way, a name too
  // long), 4 (too many open files), 5 (access denied; extended 20h when another process
  // holds the file, after the wait for it), 0Ch (an open byte DOS does not know), 0Fh (a
  // drive that is not there). Critical: write-protected (00h) for a write open on a
  // read-only disk, not ready (02h) or out of paper (09h) for a device, and for a FIFO
  // opened for writing that has no reader, read fault (0Bh) on a directory on the way,
  // general failure (0Ch). `if_missing` says what the caller does when the answer is 2.
  virtual Answer<Handle> open(const std::string& full_name, uint8_t open_byte,
                              IfMissing if_missing) = 0;
  // 3Dh of a file the caller does not create.
  Answer<Handle> open(const std::string& full_name, uint8_t open_byte) {
    return open(full_name, open_byte, IfMissing::fail);
  }
  // 3Ch with attribute 0: creates the file, or opens it when it is there; read and write.
  // The last component names the file as for IfMissing::create.
  // Fails with 2, 3, 4, 5 (extended 52h when the directory is full), 0Fh; critical as open.
  virtual Answer<Handle> create(const std::string& full_name) = 0;
  // 3Eh. Fails with 5 or 6 (invalid handle); critical: write fault (0Ah).
  virtual Answer<Unit> close(Handle handle) = 0;
  // 3Fh: the number of bytes read, 0 at the end. Fails with 5 (a handle open for writing
  // only) or 6; critical: read fault (0Bh), or not ready (02h, on a device) when what is
  // not a disk file (a device, a terminal, a FIFO) gives no byte within the bound of the
  // wait for a held file (a POSIX host).
  virtual Answer<uint16_t> read(Handle handle, std::span<uint8_t> into) = 0;
  // 40h: the number of bytes written, fewer than asked when the disk is full. Zero bytes cut
  // the file at the handle's position (the file ends there). Fails with 5 (a handle open for
  // reading only) or 6; with 21h (extended 21h) when the file's lock has been taken from this
  // process, and then nothing is written, now or later; critical: write fault (0Ah).
  virtual Answer<uint16_t> write(Handle handle, std::span<const uint8_t> bytes) = 0;
  // 5Ch on the whole file: keeps every other writer of the file out until the handle is
  // closed, waiting up to the bound for one that holds it. Once it is taken, the handle
  // stands for the file that its name names now: a file renamed or replaced meanwhile is
  // left for the one that took its name, or for a new empty one where none did (the
  // position is then the start). Nothing to lock on a device or pipe: it answers at once.
  // Fails with 6; 21h (extended 21h) when another holds the file past the bound or the lock
  // cannot be made sure; 5 when the name no longer stands for a file that may be written.
  // Then nothing is locked.
  virtual Answer<Unit> lock_for_writing(Handle handle) = 0;
  // 42h: the new position from the start; 64-bit, as host files are. A device or pipe
  // answers 0. Fails with 1 (an origin DOS does not know), 6, 19h (before the start).
  virtual Answer<uint64_t> seek(Handle handle, int64_t offset, Origin origin) = 0;
  // 4400h: the device word, or a disk file's drive number (A = 0). Fails with 6.
  virtual Answer<uint16_t> device_info(Handle handle) = 0;
  // 4401h: sets a device's low device bits (raw mode). Fails with 1 (not a device), 6,
  // 0Dh (bits set in the high byte); critical: general failure (0Ch).
  virtual Answer<Unit> set_device_info(Handle handle, uint16_t word) = 0;
  // 59h: the extended error of the last call that failed.
  virtual uint16_t extended_error() = 0;
  // 0Dh: writes what the disks hold back. Never fails.
  virtual void disk_reset() = 0;

  // Drives are named by their letters, 'A' to 'Z'.
  virtual char current_drive() = 0;          // 19h. Never fails.
  virtual bool drive_valid(char drive) = 0;  // 36h: whether the drive is there.
  // 47h: the path below the root, without drive or leading "\" ("" for the root). Fails
  // with 0Fh (no such drive) or 3 (no current directory: one DOS cannot name).
  virtual Answer<std::string> current_directory(char drive) = 0;

  virtual DateTime now() = 0;  // 2Ah and 2Ch. Never fails.

  // 06h: bytes to standard output as they are, following a redirection; never fails.
  virtual void console_out(std::string_view bytes) = 0;
  // The display: the terminal that standard output is when it is not redirected; never fails.
  virtual void display_out(std::string_view bytes) = 0;
  virtual Screen screen() = 0;
  virtual void flush_keys() = 0;   // 0Ch/00h: drops the keys typed ahead.
  // 0Ch/07h: one key, without echo, consumed whole however many bytes the terminal sent
  // for it; 0 when none can come.
  virtual uint8_t read_key() = 0;

  // The command tail as the platform hands it over.
  virtual std::string command_tail() = 0;

  // 4Ch: ends the process with the exit code.
  [[noreturn]] virtual void exit(uint8_t code) = 0;

  // The keys of the keyboard watch. Start-up takes them over: from then on they do nothing
  // until the watch is on. The ending gives them back (off), the watch with them.
  virtual void take_keys(bool on) = 0;
  // Keyboard watch: installed by the first statement check; it takes the keys if need be.
  virtual void watch_keys(bool on) = 0;
  // What the keys asked for since the last time, taken in one exchange, and nothing again
  // until they ask anew. A pause request is held with hold_until_key before the next call.
  virtual KeyRequests take_key_requests() = 0;
  // Holds until a key ends a pause (or a break request arrives during it); the key is
  // consumed whole, however many bytes the terminal sent for it.
  virtual void hold_until_key() = 0;

  // Tells the sysop beside the screen (the system log), never waiting; not DOS's own, so
  // nothing where the host has no such log.
  virtual void notify_sysop(Notice, std::string_view) {}
};

}  // namespace dos
