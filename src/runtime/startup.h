// Start-up and the keyboard watch between statements.
#pragma once

#include <optional>

#include "runtime/errors.h"

namespace runtime {

struct Runtime;

// Checks DOS, takes the keys of the watch over and notes the redirections; an exit code
// when the program cannot start.
std::optional<int> start_up(Runtime& rt);

// Gives back what start-up took over; part of the ending.
void give_back_startup(Runtime& rt);

// Called before every statement of the program's own code: acts on break, pause and the
// printer switch recorded by the keyboard watch.
void statement_check(Runtime& rt, const Where& where);

}  // namespace runtime
