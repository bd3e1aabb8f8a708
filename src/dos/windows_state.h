// What the Win32 back end keeps between calls; shared by its translation units only.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX  // std::min and std::max, not the macros
#endif
#include <windows.h>

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "dos/dos_names.h"
#include "dos/fault.h"
#include "dos/open_rules.h"
#include "dos/host_services.h"

namespace dos {

// Win32 errors as DOS answers (windows_errors.cc). Windows kept DOS's numbers: most codes
// below 59h are the DOS error itself, 13h to 1Fh the critical errors.
Fault open_fault(DWORD error);
Fault device_fault(DWORD error);  // opening a DOS device
Fault read_fault(DWORD error, bool on_device);
Fault write_fault(DWORD error, bool on_device);
bool is_short_write(DWORD error);  // the disk is full: fewer bytes written
Fault seek_fault(DWORD error);

struct OpenFile {
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool owned = true;              // false for a standard handle this process inherited
  std::optional<Device> device;   // opened under a DOS device name
  char drive = 0;                 // disk files: the drive they were opened on
  bool raw = false;               // bit 5 set through IOCTL 4401h
  std::optional<DWORD> console_mode_before;  // a console input this handle made raw
  bool disk_file = false;         // a file on a disk
  bool keeps_writers_out = false; // opened for writing in compatibility mode (the log)
  bool guarded = false;           // and locked for its writes, until its close
  bool written = false;           // guarded, and written to
};

struct HostServices::State {
  explicit State(HostOptions options) : options(std::move(options)) {}

  HostOptions options;
  std::map<Handle, OpenFile> files;
  bool standard_closed[3] = {};
  uint16_t extended = 0;
  LastSharingRefusal last_refusal;
  bool keys_taken = false;
  bool watching = false;

  OpenFile* file(Handle handle);  // nullptr for an invalid handle
  Answer<Handle> add(OpenFile file);

  // Where the working directory lies: its drive, and the DOS text of the directory below
  // the drive's root in its 8.3 form, or nothing for a working directory on no drive.
  struct Here {
    char drive = 'C';
    std::optional<std::string> directory;
  };
  const Here& here();  // taken once: the process never changes its working directory

  // A guarded file being written holds back the ending of the process that a closed
  // console window or a shutdown brings (windows_console.cc).
  void guard(OpenFile& file);
  void unguard(OpenFile& file);

  void make_raw(OpenFile& file);
  void release_raw(OpenFile& file);

  template <class T>
  Answer<T> fail(const Fault& fault) {
    return failure<T>(fault, extended);
  }

 private:
  std::optional<Here> here_;
};

// The console's input handle when standard input is the console, else nothing.
std::optional<HANDLE> console_input();

}  // namespace dos
