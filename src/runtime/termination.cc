/*
 * Carries one run from start-up to the DOS exit and keeps the state of the error trap. run_program
 * calls the main sequence; a RunError that leaves it is reported, a BreakRequest is not, and both
 * then go through run_ending. That closes the channels, may wait for a key, gives back what
 * start-up took and yields the exit code. A normal end takes the same path through end_program.
 * The functions share rt.errors, so the order in which its fields are set matters.
 */
#include "runtime/termination.h"

#include <cstdlib>
#include <new>

#include "runtime/channels.h"
#include "runtime/dos_access.h"
#include "runtime/print.h"
#include "runtime/runtime.h"
#include "runtime/startup.h"

namespace runtime {
namespace {

// The runtime's own steps, for a program whose main sequence returns or runs out of memory
// outside its statements: fixed, as the program's own are.
constexpr uint16_t own_segment = 0x2B25;
constexpr Where after_main_sequence({own_segment, 0x0069});
constexpr Where out_of_memory_outside_statements({own_segment, 0x006B});

void tell_observer(Runtime& rt, uint16_t code, const Where& where, bool trapped) {
  if (rt.observer) rt.observer->error_met(code, where.address(), trapped);
}

}  // namespace

void set_error_trap(Runtime& rt) {
  rt.errors.trap_on = true;
  rt.errors.error_code = 0;
}

void clear_error_trap(Runtime& rt) {
  rt.errors.trap_on = false;
  rt.errors.error_code = 0;
}

// The code is stored even when the answer is false. With the trap on, error 5 is caught; an error
// 6 raised while that one is still being handled is not.
bool trap_error(Runtime& rt, const RunError& error) {
  rt.errors.error_code = error.code;
  reset_print_target(rt);
  if (error.code < 1 || error.code > 255 || !rt.errors.trap_on || rt.errors.handling_trapped_error)
    return false;
  rt.errors.handling_trapped_error = true;
  tell_observer(rt, error.code, error.where, true);
  return true;
}

namespace {

// Function 4Ch; a back end's exit never comes back.
[[noreturn]] void exit_to_dos(Runtime& rt, int code) {
  dos_of(rt).exit(static_cast<uint8_t>(code));
  // Keeps the noreturn promise should exit come back after all.
  std::abort();
}

}  // namespace

void end_program(Runtime& rt, const Where& where) {
  exit_to_dos(rt, run_ending(rt, EndingFrom::normal_end, where));
}

void report_error(Runtime& rt, uint16_t code, const Where& where) {
  rt.errors.error_code = code;
  rt.errors.exit_code = 255;
  reset_print_target(rt);
  tell_observer(rt, code, where, false);
  std::string report = error_report(code, where);
  dos_of(rt).console_out(report);
  dos_of(rt).notify_sysop(dos::Notice::failure, report);
}

void warn_sysop(Runtime& rt, std::string_view what) {
  dos_of(rt).notify_sysop(dos::Notice::warning, what);
}

namespace {

// A fixed busy pause before the key prompt.
void pause_before_prompt() {
  // volatile keeps the compiler from dropping the 200,000 steps.
  volatile int steps = 0;
  for (int outer = 0; outer < 200; ++outer)
    for (int inner = 0; inner < 1000; ++inner) steps = steps + 1;
}

}  // namespace

int run_ending(Runtime& rt, EndingFrom from, const Where& began) {
  if (from == EndingFrom::normal_end) rt.errors.error_code = 0;
  // A failed close is reported and closing starts again, so even a normal end can finish with a
  // nonzero error code, the key prompt and exit code 255.
  for (;;) {
    rt.errors.trap_on = false;
    try {
      close_all_channels(rt, began);
      break;
    } catch (const RunError& failure) {
      report_error(rt, failure.code, began);
    }
  }
  uint16_t code = rt.errors.error_code;
  if (code != 0 && code < 0x9800 && !rt.input_redirected && !rt.output_redirected) {
    dos_of(rt).console_out("\r\n");
    dos_of(rt).console_out(error_message(piece_hit_any_key));
    pause_before_prompt();
    // Keys typed ahead must not answer the prompt.
    dos_of(rt).flush_keys();
    dos_of(rt).read_key();
    dos_of(rt).flush_keys();
    dos_of(rt).console_out("\r\n");
  }
  give_back_startup(rt);
  return rt.errors.exit_code;
}

void run_program(Runtime& rt, void (*main_sequence)(Runtime&)) {
  if (auto failed = start_up(rt)) exit_to_dos(rt, *failed);
  int code = 0;
  try {
    // The inner try lets an error raised in the bad_alloc handler reach the RunError handler
    // below; handlers of one try do not catch for each other.
    try {
      main_sequence(rt);
      end_program(rt, after_main_sequence);
    } catch (const std::bad_alloc&) {
      raise_error(error_out_of_memory, out_of_memory_outside_statements);
    }
  } catch (const RunError& error) {
    report_error(rt, error.code, error.where);
    code = run_ending(rt, EndingFrom::report_or_break, error.where);
  } catch (const BreakRequest& request) {
    code = run_ending(rt, EndingFrom::report_or_break, request.where);
  }
  exit_to_dos(rt, code);
}

}  // namespace runtime
