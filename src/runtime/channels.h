// Numbered file channels: opening with DOS access and sharing, byte reading, the buffered
// write side, closing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dos/services.h"
#include "runtime/errors.h"

namespace runtime {

struct Runtime;

enum class OpenMode : uint8_t { input, random, append, output };

// Record lengths: none given to open_channel, and what the channel then gets.
inline constexpr int16_t record_length_not_given = -1;
inline constexpr int16_t default_random_record_length = 128;
inline constexpr int16_t default_file_buffer_length = 512;
// The line width of the screen, the console and the printers.
inline constexpr uint8_t device_line_width = 80;
enum class AccessMode : uint8_t { not_given, read };
enum class SharingMode : uint8_t { not_given, shared };

// The system's own devices, named "KYBD:", "SCRN:" and so on.
enum class SystemDevice : uint8_t { none, keyboard, screen, console, lpt1, lpt2, lpt3, com1, com2 };

struct Channel {
  uint8_t file_number = 0;
  OpenMode open_mode = OpenMode::input;
  dos::Handle file_handle = 0;
  bool is_device = false;
  uint16_t device_word = 0;
  SystemDevice system_device = SystemDevice::none;
  bool at_end = false;
  int16_t record_length = 0;
  std::vector<uint8_t> buffer;
  uint16_t buffer_count = 0;
  uint16_t buffer_position = 0;
  int32_t record_counter = 0;
  std::string full_name;
  uint8_t line_width = 255;
  uint8_t print_column = 0;

  // An append channel on a disk file, as it was when its first write took the file's lock:
  // where that write goes, and the old bytes from there to the end (a Ctrl-Z and what
  // followed it), so that a failed write can put the file back. Unset until then.
  struct Before {
    uint64_t first_byte = 0;
    std::vector<uint8_t> overwritten;
  };
  std::optional<Before> before_output;

  bool writes() const { return open_mode == OpenMode::append || open_mode == OpenMode::output; }
  bool is_console_output() const { return is_device && (device_word & dos::device_console_output); }
  // The keyboard, the screen and the console are reached without a DOS handle.
  bool has_handle() const {
    return system_device != SystemDevice::keyboard && system_device != SystemDevice::screen &&
           system_device != SystemDevice::console;
  }
};

// The open channels, in the order they were opened.
class ChannelTable {
 public:
  Channel* find(int number);  // by the low 8 bits
  Channel& add(std::unique_ptr<Channel> channel);
  void remove(const Channel& channel);
  const std::vector<std::unique_ptr<Channel>>& all() const { return channels_; }
  bool empty() const { return channels_.empty(); }

 private:
  std::vector<std::unique_ptr<Channel>> channels_;
};

int16_t next_free_file_number(Runtime& rt);

void open_channel(Runtime& rt, const std::string& name, int16_t file_number, int16_t record_length,
                  OpenMode mode, AccessMode access, SharingMode sharing, const Where& where);

void close_channel(Runtime& rt, int16_t file_number, const Where& where);
void close_all_channels(Runtime& rt, const Where& where);

// Byte reading: the next byte, or nothing at the end of the file.
std::optional<uint8_t> read_byte(Runtime& rt, Channel& channel, const Where& where);
// Puts the byte just read back, so that it is read again.
void unread_byte(Channel& channel);

// The write side, used by print output.
void write_channel_bytes(Runtime& rt, Channel& channel, std::span<const uint8_t> bytes,
                         const Where& where);
// The write rule: writes what the buffer holds.
void write_buffer(Runtime& rt, Channel& channel, const Where& where);

}  // namespace runtime
