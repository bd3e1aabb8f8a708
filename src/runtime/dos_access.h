// The runtime's way to its DOS services; included by the runtime's own units only, so that
// the program above the runtime speaks to the runtime alone.
#pragma once

#include "dos/services.h"
#include "runtime/runtime.h"

namespace runtime {

inline dos::Services& dos_of(Runtime& rt) { return rt.dos_; }

}  // namespace runtime
