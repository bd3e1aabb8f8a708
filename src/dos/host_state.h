// What the host back end keeps between calls; shared by its translation units only.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <termios.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dos/host_names.h"
#include "dos/host_services.h"

namespace dos {

// A failing answer: a DOS error code with its extended error, or a critical error.
struct Fault {
  uint16_t code = 0;
  uint16_t extended = 0;
  std::optional<Critical> critical;

  static Fault error(uint16_t code, uint16_t extended = 0) {
    return {code, extended == 0 ? code : extended, std::nullopt};
  }
  // Extended errors 13h to 1Fh follow the critical codes 0 to 0Ch, as in DOS.
  static Fault severe(uint8_t code, bool on_device) {
    uint16_t extended = static_cast<uint16_t>(0x13 + code);
    return {0x53, extended, Critical{code, on_device, extended}};  // 53h: failed on int 24h
  }
};

struct Channel {
  int fd = -1;
  bool owned = true;                   // false for a standard handle this process inherited
  std::optional<host::Device> device;  // opened under a DOS device name
  char drive = 0;                      // disk files: the drive they were opened on
  bool raw = false;                    // bit 5 set through IOCTL 4401h
  std::optional<dev_t> terminal;       // the terminal this handle switched to raw mode
  bool disk_file = false;              // a regular file this back end opened
};

struct HostServices::State {
  explicit State(HostOptions options) : options(std::move(options)) {}

  HostOptions options;
  std::map<Handle, Channel> channels;
  std::array<bool, 3> standard_closed{};
  uint16_t extended = 0;

  // A terminal's mode before the first handle switched it to raw, and how many hold it so.
  struct TerminalHold {
    termios original{};
    int holders = 0;
  };
  std::map<dev_t, TerminalHold> terminals;

  bool watching = false;
  struct sigaction saved_interrupt{};
  struct sigaction saved_suspend{};
  struct sigaction saved_quit{};
  std::optional<termios> echoed_keys;  // the terminal's mode before the watch took its keys

  const host::DriveMap& drives();

  // Where the working directory lies: the current drive and, when the map holds it, the
  // DOS text of the directory (or the error that function 47h answers).
  struct Here {
    char drive = 'C';
    bool inside = false;
    std::optional<std::string> directory;
    std::vector<std::string> host_components;  // the host names of the path below the drive
    uint16_t error = error_invalid_drive;
  };
  Here here();  // taken once: the process never changes its working directory

  host::DirectoryListings listings;

  Channel* channel(Handle handle);  // nullptr for an invalid handle
  Answer<Handle> add(Channel channel);
  bool is_null_device(dev_t device);

  bool make_raw(Channel& channel);
  void release_raw(Channel& channel);

  template <class T>
  Answer<T> fail(const Fault& fault) {
    extended = fault.extended;
    Answer<T> answer;
    answer.error = fault.code;
    answer.critical = fault.critical;
    return answer;
  }

 private:
  std::optional<host::DriveMap> drive_map_;
  std::optional<Here> here_;
  std::optional<dev_t> null_device_;
};

}  // namespace dos
