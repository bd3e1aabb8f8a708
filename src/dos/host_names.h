// Host side of DOS names: the drive map, the 8-and-3 form of host names, DOS device names
// and the lookup of one DOS component in a host directory.
#pragma once

#include <array>
#include <cstdint>
#include <map>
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

// One DOS component looked up in a host directory. error is 0 when found, ENOENT when the
// directory holds no matching entry, or the errno that stopped the lookup (ENOTDIR when
// the directory itself is missing or not a directory).
struct Entry {
  std::string name;
  int error = 0;
};
Entry find_entry(const std::string& directory, const std::string& component);

// The entries of the directories a run has looked into, each read once: a run looks
// into the same few directories several times. A directory that this process changes is
// forgotten, so it is read again.
class DirectoryListings {
 public:
  Entry find(const std::string& directory, const std::string& component);
  void forget(const std::string& directory) { listings_.erase(directory); }

 private:
  struct Listing {
    int error = 0;
    std::vector<std::string> names;
  };
  std::map<std::string, Listing> listings_;
};

std::string join_path(const std::string& directory, std::string_view name);

}  // namespace dos::host
