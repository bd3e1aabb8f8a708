// The run-time errors that DOS's failures raise on a channel: the access error of a disk
// file, error 57 of a device, and the critical-error table behind either. The open, the
// reads and the writes of every channel raise them through these alone.
#pragma once

#include <optional>

#include "dos/services.h"
#include "runtime/errors.h"
#include "runtime/runtime.h"

namespace runtime {

// The failure of a channel operation: the critical error behind it, if any, else error 57
// on a device and the access error on a disk file.
[[noreturn]] void raise_dos_failure(Runtime& rt, const std::optional<dos::Critical>& critical,
                                    bool on_device, const Where& where);
// A disk file refused: "Permission denied" when another process holds it (DOS 3 tells by
// the extended error), else "Path/File access error".
[[noreturn]] void raise_access_error(Runtime& rt, const Where& where);
// The run-time error of a critical error, struck on a device or on a disk.
[[noreturn]] void raise_critical(Runtime& rt, const dos::Critical& critical, bool on_device,
                                 const Where& where);

}  // namespace runtime
