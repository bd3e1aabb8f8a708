// The runtime's way to its DOS services; included by the runtime's own units only, so that
// the program above the runtime speaks to the runtime alone.
#pragma once

#include "dos/services.h"
#include "runtime/runtime.h"

namespace runtime {

inline dos::Services& dos_of(Runtime& rt) { return rt.dos_; }

// DOS 3 brought the open byte's access and sharing, and the extended error (59h).
inline bool dos_3_or_later(Runtime& rt) { return dos_of(rt).version().major >= 3; }

}  // namespace runtime
