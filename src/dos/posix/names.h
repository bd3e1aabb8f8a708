// DOS names on a POSIX host: the drive map, the DOS text of host directories and the
// lookup of one DOS component in a host directory.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dos/dos_names.h"

namespace dos::posix {

// The DOS text of one component of the working directory: its 8-and-3 form, else the name
// upper-cased (only an exact match reaches such a directory), or nothing when it holds a
// character no DOS text may hold.
std::optional<std::string> directory_component(std::string_view host_name);

// The DOS text of a host path below a drive directory ("a/b" -> "A\B", "" -> "").
std::optional<std::string> directory_text(std::string_view below);

// A setting as the sysop typed it, in quotes; a control byte shows as "?".
std::string quoted(std::string_view text);

// Drive letters mapped to host directories (absolute, canonical where they exist).
class DriveMap {
 public:
  // Whether parse also looks at each directory, with one status call per entry.
  enum class Check : uint8_t { syntax, directories };

  // "C=/srv/bbs;D=/mnt/files". Empty entries (";;", a closing ";") are allowed; a text with
  // no entry, an entry that is not LETTER=DIRECTORY, a letter mapped twice, or, checked, a
  // directory that is missing or is not one, is a fault, and the map then holds only the
  // entries before it.
  static DriveMap parse(std::string_view text, Check check = Check::syntax);

  // What is wrong with the text the map was parsed from, in one line that quotes the entry;
  // nothing when the text is sound.
  const std::optional<std::string>& fault() const { return fault_; }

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
  std::optional<std::string> fault_;
};

// The entry of a directory that answers to a DOS component, found by reading the directory
// once as a stream: the first in byte order of those that answer, leaving out the upper-
// and lower-case spellings, which the caller has tried by name (an entry of that name
// that could not be reached is a dangling link, and must not hide another). error is 0 when found,
// ENOENT when none answers or the directory may not be listed (a direct open may still
// reach a name in it), or the errno that stopped the read (ENOTDIR when the directory itself
// is missing or not a directory). An entry answers by its name in any case, or by its
// 8-and-3 form unless only the whole name counts (a file the program would create).
struct Entry {
  std::string name;
  int error = 0;
};
enum class Match : uint8_t { name_or_short_form, whole_name };
Entry scan_directory(const std::string& directory, std::string_view component,
                     Match match = Match::name_or_short_form);

std::string join_path(const std::string& directory, std::string_view name);
// The directory that holds what a host path names ("." for a bare name).
std::string directory_of(const std::string& path);

}  // namespace dos::posix
