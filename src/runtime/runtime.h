// The state of one run of the program, owned by the run and passed down to every step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "dos/services.h"
#include "runtime/channels.h"
#include "runtime/errors.h"
#include "runtime/observer.h"

namespace runtime {

// The error trap and the codes of the run.
struct ErrorState {
  uint16_t error_code = 0;
  uint8_t exit_code = 0;
  bool trap_on = false;
  bool handling_trapped_error = false;
};

// What print output goes to when no PRINT # names a file: file numbers start at 1.
inline constexpr int print_to_screen = 0;

// The screen as print output sees it.
struct ScreenState {
  bool geometry_known = false;
  int width = 80;
  int cursor_column = 1;      // from 1; width + 1 while a wrap is pending
  int redirected_column = 1;  // from 1, while standard output is redirected
  bool printer_open = false;
  bool printer_failed = false;
  dos::Handle printer = 0;
};

struct Runtime {
  explicit Runtime(dos::Services& services) : dos_(services) {}

  ErrorState errors;
  bool input_redirected = false;
  bool output_redirected = false;
  bool printer_echo = false;
  bool keys_taken = false;
  bool keys_watched = false;
  ChannelTable channels;
  // The file number that PRINT # writes to until its statement ends, looked up on use: a
  // failed write may release its channel.
  int print_file = print_to_screen;
  ScreenState screen;
  RunObserver* observer = nullptr;  // none in a normal run

 private:
  // The DOS services: reached by the runtime's own code alone, through dos_of.
  friend dos::Services& dos_of(Runtime& rt);
  dos::Services& dos_;
};

}  // namespace runtime
