// DOS names on the host: the drive map, where the working directory lies, and full DOS
// names resolved to the host paths of their entries.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dos/dos_names.h"
#include "dos/fault.h"
#include "dos/host.h"
#include "names.h"

namespace dos::posix {

// What a full DOS name comes to on the host: the host directory that holds its last
// component, and that component; or a directory reached whole (the working directory, one
// of its ancestors, a drive's root).
struct Target {
  char drive = 0;
  std::string directory;
  std::string last;             // upper case; empty for a directory reached whole
  std::optional<Fault> fault;   // the name cannot be resolved
  // A directory on the way was taken in its lower-case spelling without a look of its own:
  // the open of what lies in it tells whether it is there.
  bool tentative = false;
  // The last component names only an entry whose whole name it is, in any case: a file
  // that the caller creates when it is missing.
  bool whole_name = false;
};

class Lookup {
 public:
  explicit Lookup(const HostOptions& options) : drives_text_(options.drives) {}

  // The drive map: the sysop's, its directories looked at, or C=/ when unset.
  const DriveMap& drives();

  // Where the working directory lies: the current drive and, when the map holds it, the
  // DOS text of the directory (or the error that function 47h answers).
  struct Here {
    char drive = 'C';
    bool inside = false;
    std::optional<std::string> directory;
    std::vector<std::string> host_components;  // the host names of the path below the drive
    std::vector<std::string> dos_components;   // and their DOS texts
    uint16_t error = error_invalid_drive;
  };
  const Here& here();  // taken once: the process never changes its working directory

  // Resolves a full name. A directory on the way whose upper-case spelling is missing is
  // taken in its lower-case one at once, unless `careful`: the open that follows tells
  // whether it is there, and only when that open fails is the name resolved again,
  // carefully. The file that the caller creates when it is missing (IfMissing::create) is
  // found by its whole name alone.
  Target resolve(const DosName& name, bool careful, IfMissing if_missing = IfMissing::fail);
  // Whether the directory that holds the name's last component is there.
  std::optional<Fault> directory_fault(const DosName& name, bool careful = false);

 private:
  std::optional<std::string> drives_text_;
  std::optional<DriveMap> drive_map_;
  std::optional<Here> here_;
};

// Opens the entry that a target's last component names, by the spellings and then by
// reading the directory; the descriptor, or -1 with errno set (ENOENT when nothing
// answers). `path` receives the host path opened.
int open_entry(const Target& target, int flags, std::string& path);

}  // namespace dos::posix
