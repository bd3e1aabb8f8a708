#include "errors.h"

#include <cerrno>

namespace dos::posix {

Fault open_fault(int error, bool writing) {
  switch (error) {
    case ENOENT: return Fault::error(error_file_not_found);
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return Fault::error(error_path_not_found);
    case EMFILE:
    case ENFILE: return Fault::error(error_too_many_open_files);
    case ETXTBSY:
    case EBUSY: return Fault::error(error_access_denied, extended_sharing_violation);
    case ENOSPC:
    case EDQUOT: return Fault::error(error_access_denied, extended_directory_full);
    case EROFS:
      return writing ? Fault::severe(critical_write_protected, false)
                     : Fault::error(error_access_denied);
    case EIO: return Fault::severe(critical_general_failure, false);
    default: return Fault::error(error_access_denied);  // EACCES, EPERM, EISDIR
  }
}

Fault disk_open_fault(int error, bool writing) {
  // A FIFO without a reader, a device without its driver, a busy device.
  if (error == ENXIO || error == ENODEV || error == EBUSY) return device_fault(error);
  return open_fault(error, writing);
}

// A directory on the way could not be looked up.
Fault lookup_fault(int error) {
  switch (error) {
    case EACCES:
    case EPERM: return Fault::error(error_access_denied);
    case EMFILE:
    case ENFILE: return Fault::error(error_too_many_open_files);
    case EIO: return Fault::severe(critical_read_fault, false);
    default: return Fault::error(error_path_not_found);  // ENOENT, ENOTDIR, ENAMETOOLONG, ELOOP
  }
}

// A device that does not answer is "not ready", as a printer without paper or power is.
Fault device_fault(int error) {
  switch (error) {
    case EACCES:
    case EPERM: return Fault::error(error_access_denied);
    case EMFILE:
    case ENFILE: return Fault::error(error_too_many_open_files);
    case ENOSPC: return Fault::severe(critical_out_of_paper, true);  // lp's answer
    default: return Fault::severe(critical_not_ready, true);  // ENXIO, ENODEV, EBUSY, EIO, ENOENT
  }
}

Fault read_fault(int error, bool on_device) {
  if (error == EIO) return Fault::severe(critical_read_fault, on_device);
  // Nothing came within the bound: a device, a terminal or a FIFO that does not answer.
  if (error == ETIMEDOUT) return Fault::severe(critical_not_ready, true);
  return Fault::error(error_access_denied);  // EBADF: a write handle
}

bool is_short_write(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

Fault write_fault(int error, bool on_device) {
  if (error == EIO) return Fault::severe(critical_write_fault, on_device);
  // No room came within the bound: a FIFO whose reader takes nothing.
  if (error == ETIMEDOUT) return Fault::severe(critical_not_ready, true);
  return Fault::error(error_access_denied);  // EBADF: a read handle
}

Fault close_fault(int error) {
  if (error == EIO) return Fault::severe(critical_write_fault, false);
  if (error == EBADF) return Fault::error(error_invalid_handle);
  return Fault::error(error_access_denied);
}

Fault seek_fault(int error) {
  if (error == EBADF) return Fault::error(error_invalid_handle);
  return Fault::error(error_seek);
}

}  // namespace dos::posix
