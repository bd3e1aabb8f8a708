// The step a test names when it calls the runtime on its own: a fixed address, as the
// program's steps have.
#pragma once

#include "runtime/errors.h"

namespace testing_support {

inline constexpr runtime::Where test_step({0x7E57, 0x0001});

}  // namespace testing_support
