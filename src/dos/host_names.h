// Host side of DOS names: the drive map, the 8-and-3 form of host names, DOS device names
// and the lookup of one DOS component in a host directory.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dos::host {

char upper_ascii(char c);                        // a-z only
std::string upper_ascii(std::string_view text);  // a-z only
std::string lower_ascii(std::string_view text);  // A-Z only
bool equal_ignoring_case(std::string_view a, std::string_view b);  // ASCII letters only

// The name DOS sees for a host name under the 8-and-3 rules, or nothing when the rules
// refuse it (a second ".", a leading ".", a character DOS names cannot hold).
std::optional<std::string> short_form(std::string_view host_name);

// The DOS text of one component of the working directory: its 8-and-3 form, else the name
// upper-cased (only an exact match reaches such a directory), or nothing when it holds a
// character no DOS text may hold.
std::optional<std::string> directory_component(std::string_view host_name);

// The DOS text of a host path below a drive directory ("a/b" -> "A\B", "" -> "").
std::optional<std::string> directory_text(std::string_view below);

enum class Device : uint8_t { con, nul, prn, aux, clock, com1, com2, com3, com4, lpt1, lpt2, lpt3 };

// The device a last component names: its part before the first "." (upper case).
std::optional<Device> device_named(std::string_view component);

// Drive letters mapped to host directories (absolute, canonical where they exist).
class DriveMap {
 public:
  // "C=/srv/bbs;D=/mnt/files"; entries that are not LETTER=DIRECTORY are skipped.
  static DriveMap parse(std::string_view text);

  const std::string* directory(char drive) const;  // nullptr when not mapped
  char first() const;                              // lowest mapped letter, 'C' if none

  // The mapped drive whose directory holds `cwd` (longest match) and the host path below it.
  struct Place {
    char drive = 0;
    std::string below;  // "" for the drive's directory itself
  };
  std::optional<Place> locate(std::string_view cwd) const;

 private:
  std::array<std::optional<std::string>, 26> directories_;
};

// Whether a host directory entry answers to a DOS component (upper case, as the expansion
// writes it): the entry's name upper-cased is the component, or its 8-and-3 form is. Compares
// as it goes and builds nothing, so an entry that cannot match costs a byte or two.
bool answers_to(std::string_view host_name, std::string_view component);

// The entry of a directory that answers to a DOS component, found by reading the directory
// once as a stream: the first in byte order of those that answer, leaving out the upper-
// and lower-case spellings, which the caller has tried by name (an entry of that name
// that could not be reached is a dangling link, and must not hide another). error is 0 when found,
// ENOENT when none answers or the directory may not be listed (a direct open may still
// reach a name in it), or the errno that stopped the read (ENOTDIR when the directory itself
// is missing or not a directory).
struct Entry {
  std::string name;
  int error = 0;
};
Entry scan_directory(const std::string& directory, std::string_view component);

std::string join_path(const std::string& directory, std::string_view name);

}  // namespace dos::host
