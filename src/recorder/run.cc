/*
 * Carries out one recording: takes the words of the command line, reads two directories from the
 * configuration file, looks up the node and its caller, and appends one line to quibrel.log. Each
 * stage needs the one before it: the first directory leads to the node number, and that number
 * with the second directory leads to the caller. Without a configuration name, or when its file
 * cannot be opened, the run ends in the usage screen and the log is never opened. The error trap
 * covers the opening of the configuration file only; run catches no error after that.
 */
#include <new>
#include <string>

#include "recorder/recorder.h"
#include "recorder/steps.h"
#include "runtime/channels.h"
#include "runtime/print.h"
#include "runtime/reading.h"
#include "runtime/startup.h"
#include "runtime/termination.h"
#include "runtime/text.h"

namespace recorder {

using namespace runtime;

namespace {

// Configuration lines end in a backslash: one is appended where the last character is not.
const std::string& close_with_backslash(std::string& line, const Where& where) {
  // The caller's own string is changed, and the reference returned is to that string, so the value
  // noted is the one later joined to file names. "C:\BBS" becomes "C:\BBS\", while "C:\BBS\" stays
  // as it is. An empty line becomes "\", the root of the current drive.
  return right_text(line, 1, where) == "\\" ? line : (line = join(line, "\\", where));
}

}  // namespace

// Callers have no return after this call and rely on end_program to stop the run here. Each
// printed piece has its own place in at::, and each statement its own check before it.
void usage_screen(Runtime& rt) {
  statement_check(rt, at::usage_check_1);
  print_text(rt, "", Separator::end_of_statement, at::usage_print_1);
  statement_check(rt, at::usage_check_2);
  // The semicolon keeps the line open, so that the version number follows on it.
  print_text(rt, "Quibrel.EXE  version ", Separator::semicolon, at::usage_print_2);
  print_integer(rt, version_number, Separator::end_of_statement, at::usage_print_version);
  statement_check(rt, at::usage_check_3);
  print_text(rt, "Copyright (C) The quibrel developers. All rights reserved.",
             Separator::end_of_statement, at::usage_print_3);
  statement_check(rt, at::usage_check_4);
  print_text(rt, "", Separator::end_of_statement, at::usage_print_4);
  statement_check(rt, at::usage_check_5);
  print_text(rt, "", Separator::end_of_statement, at::usage_print_5);
  statement_check(rt, at::usage_check_6);
  print_text(rt, "Usage:", Separator::end_of_statement, at::usage_print_6);
  statement_check(rt, at::usage_check_7);
  print_text(rt, "", Separator::end_of_statement, at::usage_print_7);
  statement_check(rt, at::usage_check_8);
  print_text(rt, "quibrel config_filename upload_filename", Separator::end_of_statement, at::usage_print_8);
  statement_check(rt, at::usage_check_9);
  print_text(rt, "", Separator::end_of_statement, at::usage_print_9);
  statement_check(rt, at::usage_check_10);
  print_text(rt, "     config_filename is the name of the configuration file.",
             Separator::end_of_statement, at::usage_print_10);
  statement_check(rt, at::usage_check_11);
  print_text(rt, "     upload_filename is the name of the uploaded file.",
             Separator::end_of_statement, at::usage_print_11);
  statement_check(rt, at::usage_check_12);
  print_text(rt, "", Separator::end_of_statement, at::usage_print_12);
  statement_check(rt, at::usage_check_end);
  end_program(rt, at::usage_end);
}

void run(Runtime& rt) {
  WordList word_list;
  int16_t word_count = 0;
  statement_check(rt, at::before_split_words);
  split_words(rt, command_text(rt), word_count, word_list, max_words);
  statement_check(rt, at::before_usage_test);
  // The slots start out empty, so an empty slot 1 means that no word was given. Slot 2 is not
  // tested: without an upload name the run goes on, and the base name in the log line is empty.
  if (noted_words(rt, word_list)[1].empty()) usage_screen(rt);
  statement_check(rt, at::before_config_name);
  std::string config_filename = word_list[1];

  statement_check(rt, at::before_error_trap);
  set_error_trap(rt);
  // Declared outside the try block because the reads and the close below still need the number.
  int16_t file_number = 0;
  try {
    statement_check(rt, at::before_config_number);
    file_number = next_free_file_number(rt);
    statement_check(rt, at::before_config_open);
    open_channel(rt, config_filename, file_number, record_length_not_given, OpenMode::input,
                 AccessMode::not_given, SharingMode::not_given, at::config_open);
  } catch (const RunError& error) {
    // When the trap does not take the error, the bare throw passes the same one on to the caller
    // of run.
    if (!trap_error(rt, error)) throw;
    usage_screen_for_unopened(rt, error.code);
  } catch (const std::bad_alloc&) {
    // Running out of memory is recast as a RunError, so that the trap can judge it like any other
    // error and a refusal leaves run as a RunError, not as bad_alloc. This way to the usage screen
    // gives no warning to the sysop.
    RunError error{error_out_of_memory, at::config_open_out_of_memory};
    if (!trap_error(rt, error)) throw error;
    usage_screen(rt);
  }
  statement_check(rt, at::before_trap_cleared);
  clear_error_trap(rt);

  statement_check(rt, at::before_config_line_1);
  // Both reads use one channel, so their order decides which line is which directory. The values
  // are noted as read, before a backslash is added.
  std::string node_dir =
      noted(rt, Step::node_dir_as_read, read_line(rt, file_number, at::config_line_1));
  statement_check(rt, at::before_config_line_2);
  std::string work_root =
      noted(rt, Step::work_root_as_read, read_line(rt, file_number, at::config_line_2));
  statement_check(rt, at::before_node_dir_closed);
  note(rt, Step::node_dir, close_with_backslash(node_dir, at::node_dir_closed));
  statement_check(rt, at::before_work_root_closed);
  note(rt, Step::work_root, close_with_backslash(work_root, at::work_root_closed));
  statement_check(rt, at::before_config_close);
  close_channel(rt, file_number, at::config_close);

  int16_t node_number = noted(rt, Step::node_number, node_lookup(rt, node_dir));
  statement_check(rt, at::before_upload_name);
  std::string upload_filename = word_list[2];
  std::string who_is_on_line = caller_lookup(rt, work_root, node_number);

  statement_check(rt, at::before_log_number);
  int16_t log_number = next_free_file_number(rt);
  statement_check(rt, at::before_log_open);
  // Opened only after both lookups, so an error in either leaves the log untouched. The name has
  // no directory, so the file lies in the working directory, and append mode keeps the lines
  // already there.
  open_channel(rt, "quibrel.log", log_number, log_record_length, OpenMode::append,
               AccessMode::not_given, SharingMode::not_given, at::log_open);
  statement_check(rt, at::before_caller_name);
  std::string caller_name = noted(rt, Step::caller_name, caller_name_of(who_is_on_line));
  std::string base_name = base_name_of(rt, upload_filename);
  statement_check(rt, at::before_log_line);
  std::string log_line = noted(rt, Step::log_line, compose_log_line(rt, caller_name, base_name));
  // print_text takes no channel, so this call is what sends the line to the log and not to where
  // the usage screen goes.
  select_print_channel(rt, log_number, at::log_selected);
  print_text(rt, log_line, Separator::end_of_statement, at::log_print);
  statement_check(rt, at::before_end);
  end_program(rt, at::run_end);
}

// Below the statements, so that none of their addresses moves.
void usage_screen_for_unopened(Runtime& rt, uint16_t code) {
  // The warning has to come first, since usage_screen does not return.
  warn_sysop(rt, "the usage screen, and no line logged: the configuration file cannot be "
                 "opened (" + std::string(error_message(code)) + ")");
  usage_screen(rt);
}

}  // namespace recorder
