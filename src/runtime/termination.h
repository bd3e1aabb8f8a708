// The error trap, the error report and the end of the program.
#pragma once

#include "runtime/errors.h"

namespace runtime {

struct Runtime;

// Thrown by statement_check on a break from the keyboard.
struct BreakRequest {
  Where where;
};

void set_error_trap(Runtime& rt);
void clear_error_trap(Runtime& rt);
// Takes a raised error to the trap target when the trap catches it; false when it must be
// reported.
bool trap_error(Runtime& rt, const RunError& error);

[[noreturn]] void end_program(Runtime& rt, const Where& where);

// The ending after a normal end (from its first step), or after a report or a break.
enum class EndingFrom { normal_end, report_or_break };
int run_ending(Runtime& rt, EndingFrom from, const Where& began);

// Writes the report of an untrapped error and sets the exit code; the sysop hears of it
// too (the system log).
void report_error(Runtime& rt, uint16_t code, const Where& where);
// Tells the sysop of what the program goes on past, beside the screen.
void warn_sysop(Runtime& rt, std::string_view what);

// Runs the program's main sequence from start-up to the exit.
[[noreturn]] void run_program(Runtime& rt, void (*main_sequence)(Runtime&));

}  // namespace runtime
