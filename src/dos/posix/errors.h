// Host errors as DOS answers, one function for each kind of call, so that every errno a
// call can meet is answered in one place.
#pragma once

#include "dos/fault.h"

namespace dos::posix {

Fault open_fault(int error, bool writing);       // open(2) of a disk file, or its lock
Fault disk_open_fault(int error, bool writing);  // and where a device may stand under the name
Fault lookup_fault(int error);                   // a directory on the way
Fault device_fault(int error);                   // open(2) of a DOS device
Fault read_fault(int error, bool on_device);
Fault write_fault(int error, bool on_device);
bool is_short_write(int error);                  // the disk is full: fewer bytes written
Fault close_fault(int error);
Fault seek_fault(int error);

}  // namespace dos::posix
