// DOS name rules that hold on every host: the a-to-z case rule, the separators of a path,
// the parts of a full name, the 8-and-3 form of a long name, and the DOS device names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dos {

// Only a to z change case: DOS leaves every other byte as it is.
constexpr char upper_ascii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string upper_ascii(std::string_view text);
std::string lower_ascii(std::string_view text);
bool equal_ignoring_case(std::string_view a, std::string_view b);

// The parts of a text between any of the separators, empty parts kept: "a\\b/" gives
// "a", "b", "".
std::vector<std::string_view> split(std::string_view text, std::string_view separators);

constexpr bool is_separator(char c) { return c == '\\' || c == '/'; }

// A full name as DOS writes it, with "\\" between its components: "C:/BBS\\X" gives
// "C:\\BBS\\X".
std::string dos_spelling(std::string_view full_name);

// A full DOS name as DOS reads it: up to its first NUL, a drive when it begins with one
// ("C:"), then a path whose components stand between "\\" or "/"; its last component names
// the file or the device. A component with an empty extension is the name alone ("BBS."
// is BBS), as DOS takes it.
class DosName {
 public:
  explicit DosName(std::string_view full_name);

  const std::string& text() const { return text_; }  // up to the first NUL
  char drive() const { return drive_; }              // upper case; 0 when it names none
  std::string_view path() const { return std::string_view(text_).substr(path_at_); }
  // Up to the last component: the drive and the directories, the separator before the
  // last component kept ("C:\\BBS\\" of "C:\\BBS\\NODE.DAT", "C:" of "C:NODE.DAT").
  std::string_view directory() const { return std::string_view(text_).substr(0, last_at_); }
  std::string_view last() const { return std::string_view(text_).substr(last_at_); }

 private:
  std::string text_;
  char drive_ = 0;
  size_t path_at_ = 0;
  size_t last_at_ = 0;
};

// The name DOS sees for a host name under the 8-and-3 rules, or nothing when the rules
// refuse it (a second ".", a leading ".", a character DOS names cannot hold).
std::optional<std::string> short_form(std::string_view host_name);

// Whether a host directory entry answers to a DOS component (upper case, as the expansion
// writes it): the entry's name upper-cased is the component, or its 8-and-3 form is. Compares
// as it goes and builds nothing, so an entry that cannot match costs a byte or two.
bool answers_to(std::string_view host_name, std::string_view component);

enum class Device : uint8_t { con, nul, prn, aux, clock, com1, com2, com3, com4, lpt1, lpt2, lpt3 };

// The device a last component names: its part before the first "." in any case. A device
// name stands in every directory, with any extension.
std::optional<Device> device_named(std::string_view component);

// What stands behind a device name: PRN is printer port 1, as LPT1 is, and AUX serial
// port 1, as COM1 is; ports count from 1.
struct Port {
  enum class Kind : uint8_t { console, null, printer, serial, clock };
  Kind kind;
  int number = 0;  // of a printer or serial port
};
Port port_of(Device device);

inline bool is_printer(Device device) { return port_of(device).kind == Port::Kind::printer; }

}  // namespace dos
