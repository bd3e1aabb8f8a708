// Win32 errors turned into DOS answers: one function for each kind of call, so that every
// error a call can meet is answered in one place.
#include "host.h"

namespace dos::windows {

namespace {

constexpr DWORD first_critical = ERROR_WRITE_PROTECT;  // 13h: critical error 0
constexpr DWORD last_critical = ERROR_GEN_FAILURE;     // 1Fh: critical error 0Ch

// ERROR_NO_SUCH_DEVICE, which MinGW-w64's headers do not name.
constexpr DWORD no_such_device = 433;

bool is_critical(DWORD error) { return error >= first_critical && error <= last_critical; }

Fault critical_of(DWORD error, bool on_device) {
  return Fault::severe(static_cast<uint8_t>(error - first_critical), on_device);
}

}  // namespace

Fault open_fault(DWORD error) {
  if (is_critical(error)) return critical_of(error, false);
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_INVALID_NAME:  // a "*" or "?": no file has that name
      return Fault::error(error_file_not_found);
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_DIRECTORY:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BAD_PATHNAME:
    case ERROR_CANT_RESOLVE_FILENAME:  // links in a loop: no file at the end of the name
      return Fault::error(error_path_not_found);
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_NO_SYSTEM_RESOURCES: return Fault::error(error_too_many_open_files);
    case ERROR_INVALID_DRIVE: return Fault::error(error_invalid_drive);
    case ERROR_SHARING_VIOLATION: return sharing_refusal();
    case ERROR_LOCK_VIOLATION: return Fault::error(error_access_denied, extended_lock_violation);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return Fault::error(error_access_denied, extended_directory_full);
    case ERROR_NOT_READY:
    case ERROR_DEV_NOT_EXIST: return Fault::severe(critical_not_ready, false);
    // What no file can be opened as: a socket under Wine. Nobody at its other end, as a
    // FIFO without a reader: not ready.
    case no_such_device: return Fault::severe(critical_not_ready, true);
    default: return Fault::error(error_access_denied);  // a directory, the read-only attribute
  }
}

// A device that does not answer is "not ready", as a printer without paper or power is.
Fault device_fault(DWORD error) {
  if (is_critical(error)) return critical_of(error, true);
  switch (error) {
    case ERROR_ACCESS_DENIED: return Fault::error(error_access_denied);
    case ERROR_SHARING_VIOLATION: return sharing_refusal();
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NOT_ENOUGH_MEMORY: return Fault::error(error_too_many_open_files);
    default: return Fault::severe(critical_not_ready, true);  // no such port, no driver
  }
}

Fault read_fault(DWORD error, bool on_device) {
  if (is_critical(error)) return critical_of(error, on_device);
  if (error == ERROR_LOCK_VIOLATION)
    return Fault::error(error_access_denied, extended_lock_violation);
  if (error == ERROR_INVALID_HANDLE) return Fault::error(error_invalid_handle);
  return Fault::error(error_access_denied);  // a write-only handle
}

bool is_short_write(DWORD error) {
  return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ||
         error == ERROR_FILE_TOO_LARGE;
}

Fault write_fault(DWORD error, bool on_device) {
  if (is_critical(error)) return critical_of(error, on_device);
  if (error == ERROR_LOCK_VIOLATION)
    return Fault::error(error_access_denied, extended_lock_violation);
  if (error == ERROR_INVALID_HANDLE) return Fault::error(error_invalid_handle);
  return Fault::error(error_access_denied);  // a read-only handle
}

Fault seek_fault(DWORD error) {
  if (error == ERROR_INVALID_HANDLE) return Fault::error(error_invalid_handle);
  return Fault::error(error_seek);  // ERROR_NEGATIVE_SEEK
}

}  // namespace dos::windows
