// DOS's handles: the files open in this process, by handle. The standard handles 0 to 2
// stand for what the process inherited, from the start; a file opened gets the first free
// handle from 5 on, as DOS gives them (3 and 4 are DOS's auxiliary and printer handles).
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>

#include "dos/host.h"

namespace dos {

// What DOS keeps of an open file besides the host's.
struct OpenFile {
  std::unique_ptr<HostFile> host;
  std::optional<Device> device;  // opened under a DOS device name
  char drive = 0;                // the drive its name named
  // The open byte's access; nothing for a standard handle, which has what it inherited.
  std::optional<uint8_t> access;
  bool keeps_writers_out = false;  // a disk file opened for writing in compatibility mode
  bool raw = false;                // bit 5 set through IOCTL 4401h

  bool may_read() const { return access != open_write; }
  bool may_write() const { return access != open_read; }
};

class HandleTable {
 public:
  explicit HandleTable(Host& host) : host_(host) {}

  // The file of a handle; nullptr for a handle that is not open (a standard one closed).
  OpenFile* find(Handle handle);
  // The handle of a file just opened; nothing when every handle is taken.
  std::optional<Handle> add(OpenFile file);
  // Takes the file out of the table, for its close.
  std::optional<OpenFile> take(Handle handle);

  template <class Visit>
  void each(Visit&& visit) {
    for (auto& [handle, file] : files_) visit(file);
  }
  // Every file closed as the process ends, given back what they hold.
  void clear() { files_.clear(); }

 private:
  static constexpr Handle standard_handles = 3;
  static constexpr Handle first_free_handle = 5;
  static constexpr Handle no_handle = 0xFFFF;

  Host& host_;
  std::map<Handle, OpenFile> files_;
  std::array<bool, standard_handles> standard_closed_{};
};

}  // namespace dos
