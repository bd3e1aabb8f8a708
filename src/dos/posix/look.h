// A dry run's questions on a POSIX host (HostLook, dos/host.h): what the back end's calls
// would answer, found by looking alone. No file is opened for writing or made, no lock is
// taken, nothing is changed: a write open is judged by the permissions (faccessat), a
// FIFO's reader by /proc, a create by the directory and its file system's room, and the
// log's lock as the lock judges it (look_lock.cc).
#pragma once

#include <optional>
#include <string>

#include "dos/host.h"
#include "lookup.h"

namespace dos::posix {

class PosixHost;
class LogGuard;

// How the first write of the file at `path` (or of the one that a create would make there)
// would be guarded, in `outlook`; what its lock would meet now, or nothing.
std::optional<Fault> lock_outlook(const LogGuard& guard, const std::string& path,
                                  WriteOutlook& outlook);

class PosixLook final : public HostLook {
 public:
  PosixLook(PosixHost& host, Lookup& lookup, const HostOptions& options)
      : host_(host), lookup_(lookup), options_(options) {}

  std::optional<std::string> path_of(const DosName& name, IfMissing if_missing) override;
  std::optional<std::string> device_path(Device device) override;
  Result<Opened> open_to_look(const DosName& name, const OpenRequest& request) override;
  Result<Opened> create_to_look(const DosName& name) override;
  std::optional<Fault> write_outlook(const DosName& name, WriteOutlook& outlook) override;

 private:
  // Opens for reading what an open with `flags` would open, answering as that open would.
  Result<Opened> look_at_disk(const Target& target, int flags);

  PosixHost& host_;
  Lookup& lookup_;
  const HostOptions& options_;
};

}  // namespace dos::posix
