// A dry run's questions on Win32 (HostLook, dos/host.h): what the back end's calls would
// answer, found by looking. Nothing is made, written or changed: an open is tried with the
// access and share modes of the open byte and closed at once, a create is judged by the
// file that stands there and the directory's right to take a new one, and the log's lock
// by a try of the byte-range lock that is let go at once (Win32 has no call that only asks).
#pragma once

#include <optional>
#include <string>

#include "host.h"

namespace dos::windows {

class WindowsLook final : public HostLook {
 public:
  WindowsLook(WindowsHost& host, const HostOptions& options) : host_(host), options_(options) {}

  std::optional<std::string> path_of(const DosName& name, IfMissing if_missing) override;
  std::optional<std::string> device_path(Device device) override;
  Result<Opened> open_to_look(const DosName& name, const OpenRequest& request) override;
  Result<Opened> create_to_look(const DosName& name) override;
  std::optional<Fault> write_outlook(const DosName& name, WriteOutlook& outlook) override;

 private:
  // What an open of the file at `path` with this access and sharing would answer, the
  // file opened to read alone.
  Result<Opened> look_at_disk(const std::string& path, uint8_t access, uint8_t sharing);

  WindowsHost& host_;
  const HostOptions& options_;
};

}  // namespace dos::windows
