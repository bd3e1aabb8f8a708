// File name expansion: a name as the program built it becomes its full DOS name, with
// drive, path from the root, upper case and the 8-and-3 limits.
#pragma once

#include <string>

#include "runtime/errors.h"

namespace runtime {

struct Runtime;

inline constexpr size_t max_full_name_length = 128;

std::string expand_file_name(Runtime& rt, const std::string& name,
                             const Where& where);

}  // namespace runtime
