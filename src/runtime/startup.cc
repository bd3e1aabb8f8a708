/*
 * Prepares a run, acts on key requests between statements and undoes the preparation at the end.
 * The steps are tied together by flags in Runtime: start_up takes the keys and sets their flag,
 * the first statement_check installs the watch, and give_back_startup releases what the flags say
 * is held and clears them, so that a second call releases nothing twice.
 */
#include "runtime/startup.h"

#include "runtime/dos_access.h"
#include "runtime/runtime.h"
#include "runtime/termination.h"

namespace runtime {
namespace {

bool is_console(Runtime& rt, dos::Handle handle) {
  auto info = dos_of(rt).device_info(handle);
  // A character device without a console bit counts as a redirection, and so does a handle whose
  // query fails.
  return info.ok() && (info.value & dos::device_character) &&
         (info.value & (dos::device_console_input | dos::device_console_output));
}

}  // namespace

std::optional<int> start_up(Runtime& rt) {
  dos::Version version = dos_of(rt).version();
  // Below 2.0 the run ends silently with code 0; 2.00 to 2.09 get the message and 255.
  if (version.major < 2) return 0;
  if (version.major == 2 && version.minor < 10) {
    dos_of(rt).console_out(std::string(error_message(piece_run_time_error)) +
                       std::string(error_message(code_dos_version)));
    return 255;
  }
  // The keys of the watch are taken now: they do nothing until the first statement check
  // installs the watch.
  dos_of(rt).take_keys(true);
  rt.keys_taken = true;
  rt.input_redirected = !is_console(rt, dos::standard_input);
  rt.output_redirected = !is_console(rt, dos::standard_output);
  return std::nullopt;
}

void give_back_startup(Runtime& rt) {
  if (rt.keys_taken) dos_of(rt).take_keys(false);  // the watch with them
  rt.keys_taken = false;
  rt.keys_watched = false;
  if (rt.screen.printer_open) dos_of(rt).close(rt.screen.printer);
  rt.screen.printer_open = false;
}

void statement_check(Runtime& rt, const Where& where) {
  if (!rt.keys_watched) {
    dos_of(rt).watch_keys(true);
    rt.keys_watched = true;
  }
  dos::KeyRequests requests = dos_of(rt).take_key_requests();
  if (requests.printer_toggle) rt.printer_echo = !rt.printer_echo;
  if (requests.pause_request) dos_of(rt).hold_until_key();
  // Handled last, because the throw leaves the function: a toggle or pause taken in the same call
  // has been carried out by now.
  if (requests.break_request) {
    dos_of(rt).flush_keys();
    dos_of(rt).console_out(error_message(code_break));
    rt.errors.error_code = code_break;
    throw BreakRequest{where};
  }
}

}  // namespace runtime
